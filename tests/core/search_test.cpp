// The shared text facility (regular expressions, escaping, lower-casing) and
// search_in_text.
#include "folvane/search/search.h"

#include <gtest/gtest.h>

#include <functional>

#include "folvane/base/error.h"

namespace folvane::search {
namespace {

std::vector<std::size_t> offsets(const SearchResults& r) {
  std::vector<std::size_t> out;
  for (const auto& h : r.hits) out.push_back(h.offset);
  return out;
}

FolvaneError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const FolvaneError& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return FolvaneError::search("(kein Fehler)");
}

SearchOptions opts(bool regex, bool case_sensitive, std::size_t max = 0,
                   std::size_t context = 0) {
  SearchOptions o;
  o.use_regex = regex;
  o.case_sensitive = case_sensitive;
  o.max_results = max;
  o.context_bytes = context;
  return o;
}

TEST(SearchInTextTest, CasesOnOnePage) {
  struct Case {
    const char* name;
    std::string text;
    std::string query;
    SearchOptions options;
    std::vector<std::size_t> expected_offsets;
    std::vector<std::size_t> expected_lengths;
  } cases[] = {
      {"plain finds overlapping",
       "aaaa",
       "aa",
       opts(false, true),
       {0, 1, 2},
       {2, 2, 2}},
      {"regex does not overlap",
       "aaaa",
       "aa",
       opts(true, true),
       {0, 2},
       {2, 2}},
      {"umlaut folds",
       "über Über ÜBER uber",
       "Ü",
       opts(false, false),
       {0, 6, 12},
       {2, 2, 2}},
      {"non-ASCII start overlaps",
       "ÄÄÄ",
       "ää",
       opts(false, false),
       {0, 2},
       {4, 4}},
      {"case-sensitive umlaut", "über Über", "Ü", opts(false, true), {6}, {2}},
      // Σ, σ and the final ς are one letter without regard to case.
      {"capital sigma against final sigma",
       "ΟΣΟΙ λόγος",
       "ΟΣ",
       opts(false, false),
       {0, 15},
       {4, 4}},
      {"small sigma against final sigma",
       "ΛΟΓΟΣ",
       "σ",
       opts(false, false),
       {8},
       {2}},
      // ß folds to "ss": a match that ends inside it takes in all of it.
      {"sharp s",
       "Straße STRASSE",
       "strasse",
       opts(false, false),
       {0, 8},
       {7, 7}},
      {"inside sharp s", "Straße", "stras", opts(false, false), {0}, {6}},
      {"regex case-insensitive umlaut",
       "ärger ÄRGER",
       "ärger",
       opts(true, false),
       {0, 7},
       {6, 6}},
      {"inline (?i)",
       "Haus HAUS",
       "(?i)haus",
       opts(true, true),
       {0, 5},
       {4, 4}},
      {"whole word at text start",
       "Haus Hausboot Haus.",
       "\\bHaus\\b",
       opts(true, true),
       {0, 14},
       {4, 4}},
      {"unicode word boundary",
       "Äpfelmus Äpfel",
       "\\bÄpfel\\b",
       opts(true, true),
       {10},
       {6}},
      {"\\w knows letters",
       "x-größe-y",
       "\\w+",
       opts(true, true),
       {0, 2, 10},
       {1, 7, 1}},
      {"dot stops at line feed", "ab\ncd", "b.c", opts(true, true), {}, {}},
      {"literal metacharacters in plain mode",
       "a.c abc (x",
       "a.c",
       opts(false, true),
       {0},
       {3}},
      {"open parenthesis in plain mode",
       "f(x) (y",
       "(",
       opts(false, true),
       {1, 5},
       {1, 1}},
      {"empty matches", "baaa", "a*", opts(true, true), {0, 1, 4}, {0, 3, 0}},
      {"empty matches step whole characters",
       "äö",
       "x*",
       opts(true, true),
       {0, 2, 4},
       {0, 0, 0}},
      {"word boundaries only",
       "ab cd",
       "\\b\\b",
       opts(true, true),
       {0, 2, 3, 5},
       {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto r = search_in_text({c.text}, c.query, c.options);
    EXPECT_EQ(offsets(r), c.expected_offsets) << c.name;
    std::vector<std::size_t> lengths;
    for (const auto& h : r.hits) {
      lengths.push_back(h.length);
      EXPECT_EQ(h.matched_text, c.text.substr(h.offset, h.length)) << c.name;
    }
    EXPECT_EQ(lengths, c.expected_lengths) << c.name;
    EXPECT_EQ(r.total, r.hits.size()) << c.name;
    EXPECT_EQ(r.query, c.query) << c.name;
  }
}

// Lower-casing changes the byte length of İ (2 -> 3), ẞ (3 -> 2) and the
// Kelvin sign (3 -> 1). Offsets must still point at the found words in the
// text as given, so highlighting and redaction hit them.
TEST(SearchInTextTest, CaseFoldingOffsetsPointIntoOriginalText) {
  struct Case {
    std::string text, query, expected_match;
  } cases[] = {
      {"GROẞE Straße", "straße", "Straße"},
      {"GROẞE Straße", "große", "GROẞE"},
      {"İstanbul und Ankara", "ankara", "Ankara"},
      {"Bei 5 \u212A gemessen", "gemessen", "gemessen"},
      {"Bei 5 \u212A gemessen", "k", "\u212A"},
      {"ẞẞ x ẞẞ", "ßß", "ẞẞ"},
  };
  for (const auto& c : cases) {
    const auto r = search_in_text({c.text}, c.query, opts(false, false, 0, 3));
    ASSERT_FALSE(r.hits.empty()) << c.text << " / " << c.query;
    const auto& h = r.hits.front();
    EXPECT_EQ(c.text.substr(h.offset, h.length), c.expected_match) << c.text;
    EXPECT_EQ(h.matched_text, c.expected_match) << c.text;
    EXPECT_EQ(h.offset, c.text.find(c.expected_match)) << c.text;
  }
  // Every occurrence, each mapped on its own.
  const auto r = search_in_text({"ẞẞ x ẞẞ"}, "ßß", opts(false, false));
  EXPECT_EQ(offsets(r), (std::vector<std::size_t>{0, 9}));
}

// Canonically equivalent spellings find each other in every mode: "é" as
// one character and as e with a combining accent, also bound to whole
// words. The offsets are those of the text as given.
TEST(SearchInTextTest, CanonicallyEquivalentSpellingsFindEachOther) {
  const std::string decomposed = "cafe\u0301", composed = "caf\u00E9";
  const std::string text = "Ein " + decomposed + " und ein " + composed + ".";
  const std::vector<std::size_t> at = {4, 19};
  const std::size_t lengths[] = {decomposed.size(), composed.size()};
  struct Case {
    const char* name;
    std::string query;
    SearchOptions options;
  } cases[] = {
      {"plain, composed query", composed, opts(false, true)},
      {"plain, decomposed query", decomposed, opts(false, true)},
      {"folded", "CAF\u00C9", opts(false, false)},
      {"folded, decomposed query", "CAFE\u0301", opts(false, false)},
      {"whole word", "\\b" + composed + "\\b", opts(true, false)},
      {"whole word, decomposed query", "\\b" + decomposed + "\\b",
       opts(true, true)},
      {"expression", "caf.\\b", opts(true, true)},
  };
  for (const auto& c : cases) {
    const auto r = search_in_text({text}, c.query, c.options);
    ASSERT_EQ(offsets(r), at) << c.name;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(r.hits[i].length, lengths[i]) << c.name;
      EXPECT_EQ(r.hits[i].matched_text,
                text.substr(r.hits[i].offset, r.hits[i].length))
          << c.name;
    }
  }
  // What follows a composed stretch keeps its offset.
  const auto after = search_in_text({text}, "und", opts(false, false));
  EXPECT_EQ(offsets(after), (std::vector<std::size_t>{11}));
}

TEST(SearchInTextTest, LimitStopsAcrossPages) {
  const std::vector<std::string> pages(3, "ab ab ab ab");
  for (bool regex : {false, true}) {
    const auto r = search_in_text(pages, "ab", opts(regex, true, 5));
    ASSERT_EQ(r.total, 5u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.hits[i].page, 0u);
    EXPECT_EQ(r.hits[4].page, 1u);
    EXPECT_EQ(r.hits[4].offset, 0u);
  }
  EXPECT_EQ(search_in_text(pages, "ab", opts(false, true, 0)).total, 12u);
}

TEST(SearchInTextTest, Errors) {
  auto e = error_of([] { search_in_text({"x"}, "", opts(false, false)); });
  EXPECT_EQ(e.kind(), FolvaneError::Kind::Search);
  EXPECT_STREQ(e.what(), "Suchfehler: Suchbegriff darf nicht leer sein");

  // The pattern in the message is the query as given, also when the search
  // is case-insensitive.
  e = error_of([] { search_in_text({"x"}, "(ab", opts(true, false)); });
  EXPECT_EQ(e.kind(), FolvaneError::Kind::InvalidRegex);
  EXPECT_EQ(e.text(), "(ab");
  EXPECT_EQ(e.message(), "missing closing parenthesis at offset 3");
  EXPECT_STREQ(e.what(),
               "Ungültiger Regex-Ausdruck '(ab': missing closing parenthesis "
               "at offset 3");
  e = error_of([] { search_in_text({"x"}, "[", opts(true, true)); });
  EXPECT_EQ(e.kind(), FolvaneError::Kind::InvalidRegex);
  EXPECT_EQ(e.text(), "[");

  // No page texts: nothing to find, nothing to fail.
  EXPECT_EQ(search_in_text({}, "abc", opts(false, false)).total, 0u);
}

// Catastrophic backtracking must end as an error, never as "no match".
TEST(RegexTest, LimitHitIsAnError) {
  const std::string subject(40, 'a');
  for (const char* pattern : {"(a+)+$", "(a|aa)+(?!)", "(\\w+\\s?)+$"}) {
    const auto e = error_of(
        [&] { search_in_text({subject + "!"}, pattern, opts(true, true)); });
    EXPECT_EQ(e.kind(), FolvaneError::Kind::Search) << pattern;
    EXPECT_NE(std::string(e.what()).find("zu aufwendig"), std::string::npos)
        << pattern << ": " << e.what();
  }
}

TEST(RegexTest, EscapedLiteralMatchesItselfOnly) {
  const std::string literals[] = {
      "a.c",
      "(",
      "[x]",
      "\\d+",
      "$^|?*+{2}",
      "Straße (neu)",
      "C++",
      "a\\Eb",
      "#x y",
      "-]/",
      std::string("a\0b", 3),
      "\t\n",
      "\\Q",
      "😀.",
      "(?i)ab",
  };
  for (const auto& lit : literals) {
    const auto re = Regex::compile(escape_literal(lit));
    const std::string subject = "<" + lit + ">" + "axc";
    const auto all = re.find_all(subject);
    ASSERT_EQ(all.size(), 1u) << escape_literal(lit);
    EXPECT_EQ(all[0].start, 1u);
    EXPECT_EQ(all[0].end, 1 + lit.size());
  }
  EXPECT_EQ(escape_literal("Grüße"), "Grüße");
  EXPECT_EQ(escape_literal("a.b"), "a\\.b");
}

TEST(RegexTest, SubjectMustBeUtf8AndMatchesStayOnCharacters) {
  const auto re = Regex::compile("x*");
  const auto e = error_of([&] { re.find_all("a\xff"); });
  EXPECT_EQ(e.kind(), FolvaneError::Kind::Search);
  // Empty matches sit between characters, never inside one.
  for (const auto& m : re.find_all("😀é")) {
    EXPECT_TRUE(m.start == 0 || m.start == 4 || m.start == 6) << m.start;
  }
  EXPECT_TRUE(Regex::compile("B", true).is_match("abc"));
  EXPECT_FALSE(Regex::compile("B").is_match("abc"));
  EXPECT_EQ(Regex::compile("a").find_all("aaaa", 3).size(), 3u);
}

TEST(TextCaseTest, LowerCaseMappingAndFolding) {
  EXPECT_EQ(to_lower("ÄÖÜ ẞ"), "äöü ß");
  EXPECT_EQ(to_lower("İ"), "i\u0307");          // full mapping: two characters
  EXPECT_EQ(to_lower("ΟΔΟΣ ΣΟΣ"), "οδος σος");  // final sigma
  EXPECT_EQ(to_lower("\u212A"), "k");
  EXPECT_EQ(to_lower("I"), "i");  // root locale: no Turkish dotless i

  EXPECT_EQ(fold_case("ΟΔΟΣ ΣΟΣ σος"), "οδοσ σοσ σοσ");
  EXPECT_EQ(fold_case("Straße ẞ"), "strasse ss");

  const FoldedText t("aİbẞc\u212Ad");
  EXPECT_EQ(t.text(), "ai\u0307bssckd");
  EXPECT_FALSE(t.same_offsets());
  // Starts and ends inside the expanded İ move to its edges.
  EXPECT_EQ(t.original_start(1), 1u);
  EXPECT_EQ(t.original_start(2), 1u);
  EXPECT_EQ(t.original_end(2), 3u);
  EXPECT_EQ(t.original_start(4), 3u);  // b
  EXPECT_EQ(t.original_start(5), 4u);  // ss <- ẞ
  EXPECT_EQ(t.original_start(6), 4u);  // inside ss
  EXPECT_EQ(t.original_end(6), 7u);
  EXPECT_EQ(t.original_end(7), 7u);    // after ss
  EXPECT_EQ(t.original_start(8), 8u);  // k <- Kelvin
  EXPECT_EQ(t.original_end(9), 11u);   // after k
  EXPECT_EQ(t.original_end(10), 12u);  // end of text
  // ß into "ss" keeps the byte length but not the characters.
  const FoldedText sharp("aßb");
  EXPECT_EQ(sharp.original_end(2), 3u);
  EXPECT_TRUE(FoldedText("hallo welt").same_offsets());
}

TEST(ContextSnippetTest, CutsOnWholeCharacters) {
  const std::string text = "0123456789ABCDEFGHIJ";
  auto h = context_snippet(2, 12, 15, text, 5);
  EXPECT_EQ(h.page, 2u);
  EXPECT_EQ(h.offset, 12u);
  EXPECT_EQ(h.length, 3u);
  EXPECT_EQ(h.matched_text, "CDE");
  EXPECT_EQ(h.context, "789ABCDEFGHIJ");
  EXPECT_EQ(context_snippet(0, 1, 2, text, 10).context, "0123456789AB");
  EXPECT_EQ(context_snippet(0, 18, 20, text, 1000).context,
            "0123456789ABCDEFGHIJ");

  // "xx€yy€zz": a cut inside € moves outwards to take the whole character.
  const std::string euro = "xx\u20ACyy\u20ACzz";  // € is 3 bytes
  h = context_snippet(0, 5, 7, euro, 1);  // "yy", context would start in €
  EXPECT_EQ(h.context, "\u20ACyy\u20AC");
  EXPECT_EQ(h.matched_text, "yy");
  // A stretch that starts or ends inside a character widens to it.
  h = context_snippet(0, 3, 4, euro, 0);
  EXPECT_EQ(h.matched_text, "\u20AC");
  EXPECT_EQ(h.offset, 3u);
  EXPECT_EQ(h.length, 1u);
  // Beyond the text: empty texts, offsets kept.
  h = context_snippet(0, 50, 60, euro, 3);
  EXPECT_EQ(h.matched_text, "");
  EXPECT_EQ(h.context, "");
  EXPECT_EQ(h.offset, 50u);

  // Through the search: 40 bytes around a hit 10 bytes into 100 ASCII bytes.
  std::string page(100, '.');
  page.replace(10, 3, "abc");
  const auto r = search_in_text({page}, "abc", opts(false, true, 0, 40));
  ASSERT_EQ(r.total, 1u);
  EXPECT_EQ(r.hits[0].context, page.substr(0, 53));
}

}  // namespace
}  // namespace folvane::search
