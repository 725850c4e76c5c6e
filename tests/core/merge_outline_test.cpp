// Merging, and the outline that merging with bookmarks writes with the
// merge, checked with PDFium, qpdf and mutool.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include "folvane/engine/engine.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::expect_strict_check;
using testkit::PdfBuilder;
using testkit::thrown_error;

using testkit::order;

// Pages of width 200 + 10 * (first + i).
Bytes pages_from(int first, int count) {
  PdfBuilder b;
  for (int i = first; i < first + count; ++i) {
    testkit::PageSpec p;
    p.width = 200 + 10 * i;
    p.height = 300;
    p.texts.push_back({20, 20, 12, "Seite " + std::to_string(i + 1)});
    b.page(p);
  }
  return b.build();
}

std::string trailer_key(const Bytes& pdf, const char* key) {
  QPDF q;
  q.processMemoryFile("t", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  auto v = q.getTrailer().getKey(key);
  return v.isNull() ? "" : v.unparse();
}

TEST(MergeTest, SelectionsAndCounts) {
  auto a = pages_from(0, 3), b = pages_from(3, 2);
  auto r = engine().merge_pdf_buffers({{a, {}}, {b, {}}});
  EXPECT_EQ(order(r.bytes), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(r.page_counts, (std::vector<std::size_t>{3, 2}));
  testkit::expect_sound_pdf(r.bytes);

  r = engine().merge_pdf_buffers({{a, {2, 0}}, {b, {1, 1}}});
  EXPECT_EQ(order(r.bytes), (std::vector<int>{2, 0, 4, 4}));
  EXPECT_EQ(r.page_counts, (std::vector<std::size_t>{2, 2}));

  // Only pages travel: the inputs' outline and attachments stay behind.
  auto rich = PdfBuilder()
                  .numbered_pages(2)
                  .outline({"O", 0, {}})
                  .attachment("x", "y")
                  .build();
  auto m = engine().merge_documents({{rich, {}}});
  EXPECT_TRUE(engine().get_bookmarks(m).empty());
  EXPECT_TRUE(engine().list_attachments(m).empty());
}

TEST(MergeTest, Errors) {
  auto a = pages_from(0, 2);
  EXPECT_STREQ(
      thrown_error([&] {
        engine().merge_documents({{a, {0, 2}}});
      }).what(),
      "Merge/Split-Fehler: Seite 2 konnte nicht kopiert werden: Seite nicht "
      "gefunden oder fehlerhaft");
  const std::string junk = "%PDF-1.7 nothing";
  EXPECT_EQ(thrown_error([&] {
              engine().merge_documents(
                  {{a, {}}, {Bytes(junk.begin(), junk.end()), {}}});
            }).kind(),
            FolvaneError::Kind::InvalidPdf);
  auto locked =
      PdfBuilder().numbered_pages(1).build(testkit::EncryptSpec{{}, "geheim"});
  EXPECT_EQ(thrown_error([&] {
              engine().merge_documents({{locked, {}}});
            }).kind(),
            FolvaneError::Kind::PasswordRequired);
  // Nothing to merge is said, not written as a document without pages.
  EXPECT_EQ(thrown_error([&] { engine().merge_documents({}); }).kind(),
            FolvaneError::Kind::MergeSplit);
  EXPECT_EQ(
      thrown_error([&] { engine().merge_documents_with_bookmarks({}); }).kind(),
      FolvaneError::Kind::MergeSplit);
}

// Pages with internal links, so that merging has links to give back.
Bytes linked_pages(int count, int tag) {
  PdfBuilder b;
  for (int i = 0; i < count; ++i) {
    testkit::PageSpec p;
    p.texts.push_back(
        {56, 700, 11,
         "Teil " + std::to_string(tag) + ", Seite " + std::to_string(i + 1)});
    p.links.push_back({56, 740, 80, 12, "", (i + 1) % count});
    b.page(std::move(p));
  }
  return b.build();
}

TEST(MergeTest, WritingIsReportedAndStopsAtEveryStep) {
  const Bytes a = linked_pages(40, 1), b = linked_pages(30, 2);
  const std::vector<TitledMergeInput> inputs{{a, {}, "A"}, {b, {}, "B"}};
  std::vector<double> shares;
  int asked = 0;
  MergeControl watch;
  watch.writing = [&](double s) { shares.push_back(s); };
  watch.stop = [&] { return ++asked < 0; };
  const Bytes whole =
      engine().merge_documents_with_bookmarks(inputs, {}, watch);
  EXPECT_EQ(engine().page_count(whole), 70u);
  ASSERT_GE(shares.size(), 3u);
  EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
  EXPECT_GT(shares.front(), 0.0);
  EXPECT_EQ(shares.back(), 1.0);
  // The writing is heard while it goes, not only once it is done.
  EXPECT_TRUE(std::any_of(shares.begin(), shares.end(),
                          [](double s) { return s > 0 && s <= 0.5; }));
  ASSERT_GE(asked, 4);

  // A stop asked at any of those moments ends the merge with nothing.
  for (const int at : {1, 2, asked / 2, asked - 1, asked}) {
    int n = 0;
    MergeControl stop;
    stop.stop = [&] { return ++n >= at; };
    EXPECT_THROW(engine().merge_documents_with_bookmarks(inputs, {}, stop),
                 MergeStopped)
        << at << " of " << asked;
  }
  int plain = 0;
  MergeControl count;
  count.stop = [&] { return ++plain < 0; };
  engine().merge_documents({{a, {}}, {b, {}}}, {}, count);
  for (const int at : {1, plain / 2, plain}) {
    int n = 0;
    MergeControl stop;
    stop.stop = [&] { return ++n >= at; };
    EXPECT_THROW(engine().merge_documents({{a, {}}, {b, {}}}, {}, stop),
                 MergeStopped)
        << at << " of " << plain;
  }
}

// A page tree that lists one page twice: qpdf's page list makes the second
// entry a page of its own, where PDFium sees the one page twice. Such an
// input is merged through PDFium, its pages as PDFium counts them.
TEST(MergeTest, PageTreeThatQpdfReadsOtherwiseMergesThroughPdfium) {
  const Bytes plain = pages_from(0, 2);
  QPDF q;
  q.processMemoryFile("p", reinterpret_cast<const char*>(plain.data()),
                      plain.size());
  QPDFObjectHandle pages = q.getRoot().getKey("/Pages");
  QPDFObjectHandle first = pages.getKey("/Kids").getArrayItem(0);
  pages.getKey("/Kids").appendItem(first);
  pages.replaceKey("/Count", QPDFObjectHandle::newInteger(3));
  QPDFWriter w(q);
  w.setOutputMemory();
  w.write();
  std::unique_ptr<Buffer> buf(w.getBuffer());
  const Bytes twice(buf->getBuffer(), buf->getBuffer() + buf->getSize());
  const std::size_t counted = engine().page_count(twice);

  const auto merged = engine().merge_pdf_buffers({{twice, {}}, {plain, {}}});
  EXPECT_EQ(merged.page_counts, (std::vector<std::size_t>{counted, 2}));
  EXPECT_EQ(engine().page_count(merged.bytes), counted + 2);
  expect_strict_check(merged.bytes);
  const Bytes marked = engine().merge_documents_with_bookmarks(
      {{twice, {}, "A"}, {plain, {}, "B"}});
  const auto marks = engine().get_bookmarks(marked);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[1].page_index, counted);
}

TEST(MergeOutlineTest, OutlineIsWrittenAndReadable) {
  auto a = pages_from(0, 3), b = pages_from(3, 2), c = pages_from(5, 1);
  const std::string t1 = "a(b)\\c", t2 = "Übersicht – Zweite", t3 = "日本.pdf";
  auto merged = engine().merge_documents_with_bookmarks(
      {{a, {}, t1}, {b, {}, t2}, {c, {}, t3}});
  EXPECT_EQ(order(merged), (std::vector<int>{0, 1, 2, 3, 4, 5}));

  auto marks = engine().get_bookmarks(merged);
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0].title, t1);
  EXPECT_EQ(marks[0].page_index, 0u);
  EXPECT_EQ(marks[1].title, t2);
  EXPECT_EQ(marks[1].page_index, 3u);
  EXPECT_EQ(marks[2].title, t3);
  EXPECT_EQ(marks[2].page_index, 5u);
  for (const auto& m : marks) EXPECT_EQ(m.level, 0u);
  expect_strict_check(merged);
  testkit::expect_sound_pdf(merged);

  // Another reader sees the same titles.
  testkit::TempDir dir;
  auto file = dir.write("m.pdf", merged);
  auto r = testkit::run("mutool show '" + file.string() + "' outline");
  EXPECT_NE(r.output.find(t2), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(t3), std::string::npos) << r.output;

  // The title written escaped, the file ending with its one end marker.
  const std::string text(merged.begin(), merged.end());
  EXPECT_NE(text.find("/Title (a\\(b\\)\\\\c)"), std::string::npos);
  EXPECT_EQ(text.rfind("%%EOF\n"), text.size() - 6);
}

TEST(MergeOutlineTest, KeepsInfoAndId) {
  auto a = pages_from(0, 2), b = pages_from(2, 1);
  auto plain = engine().merge_documents({{a, {}}, {b, {}}});
  auto with =
      engine().merge_documents_with_bookmarks({{a, {}, "A"}, {b, {}, "B"}});
  // Same /Info object and an /ID whenever the merge wrote them.
  EXPECT_EQ(trailer_key(with, "/Info").empty(),
            trailer_key(plain, "/Info").empty());
  EXPECT_EQ(trailer_key(with, "/ID").empty(),
            trailer_key(plain, "/ID").empty());
  const std::string text(with.begin(), with.end());
  const auto last_trailer = text.rfind("trailer");
  ASSERT_NE(last_trailer, std::string::npos);
  if (!trailer_key(plain, "/ID").empty()) {
    EXPECT_NE(text.find("/ID", last_trailer), std::string::npos);
  }
  if (!trailer_key(plain, "/Info").empty()) {
    EXPECT_NE(text.find("/Info", last_trailer), std::string::npos);
  }
}

TEST(MergeOutlineTest, SingleInputAndEmptyInput) {
  auto a = pages_from(0, 2);
  auto one = engine().merge_documents_with_bookmarks({{a, {}, "Nur"}});
  {
    QPDF q;
    q.processMemoryFile("o", reinterpret_cast<const char*>(one.data()),
                        one.size());
    auto only = q.getRoot().getKey("/Outlines").getKey("/First");
    ASSERT_TRUE(only.isDictionary());
    EXPECT_FALSE(only.hasKey("/Prev")) << only.unparse();
    EXPECT_FALSE(only.hasKey("/Next")) << only.unparse();
  }
  auto marks = engine().get_bookmarks(one);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].page_index, 0u);
  expect_strict_check(one);

  // A selection of pages; the entry follows where its input's pages landed.
  auto b = pages_from(2, 3);
  auto sel = engine().merge_documents_with_bookmarks(
      {{a, {1}, "A"}, {b, {2, 0}, "B"}});
  EXPECT_EQ(order(sel), (std::vector<int>{1, 4, 2}));
  marks = engine().get_bookmarks(sel);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[1].page_index, 1u);

  // An input without pages points where the next input starts, or at the
  // last page when nothing follows.
  auto empty = PdfBuilder().build();
  ASSERT_EQ(engine().page_count(empty), 0u);
  auto gaps = engine().merge_documents_with_bookmarks(
      {{empty, {}, "E1"}, {a, {}, "A"}, {empty, {}, "E2"}});
  marks = engine().get_bookmarks(gaps);
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0].page_index, 0u);
  EXPECT_EQ(marks[1].page_index, 0u);
  EXPECT_EQ(marks[2].page_index, 1u);
  expect_strict_check(gaps);
  // Inputs that hold no page at all make no document.
  EXPECT_EQ(thrown_error([&] {
              engine().merge_documents({{empty, {}}});
            }).kind(),
            FolvaneError::Kind::MergeSplit);
}

TEST(MergeOutlineTest, SourceBookmarksFollowTheSelectedPages) {
  using testkit::OutlineSpec;
  const Bytes src =
      PdfBuilder()
          .numbered_pages(6)
          .outline({"Kapitel A", 0, {{"A.1", 1, {}}, {"A.2", 2, {}}}})
          .outline({"Kapitel B", 3, {{"B.1", 4, {}}}})
          .outline({"Kapitel C", 5, {}})
          .build();
  const Bytes small =
      PdfBuilder().numbered_pages(2).outline({"R1", 1, {}}).build();
  const Bytes merged = engine().merge_documents_with_bookmarks(
      {{src, {4, 1}, "Q"}, {small, {}, "R"}});
  ASSERT_EQ(order(merged), (std::vector<int>{4, 1, 0, 1}));

  // Only bookmarks whose page came along, pointing at its copy; a chapter
  // whose own page stayed behind keeps its surviving children under it and
  // leads to the first of them.
  struct Want {
    std::string title;
    std::size_t level, page;
  } want[] = {{"Q", 0, 0},         {"Kapitel A", 1, 1}, {"A.1", 2, 1},
              {"Kapitel B", 1, 0}, {"B.1", 2, 0},       {"R", 0, 2},
              {"R1", 1, 3}};
  const auto marks = engine().get_bookmarks(merged);
  ASSERT_EQ(marks.size(), std::size(want));
  for (std::size_t i = 0; i < marks.size(); ++i) {
    SCOPED_TRACE(want[i].title);
    EXPECT_EQ(marks[i].title, want[i].title);
    EXPECT_EQ(marks[i].level, want[i].level);
    EXPECT_EQ(marks[i].page_index, want[i].page);
  }
  expect_strict_check(merged);
}

TEST(TailMarkerTest, Cases) {
  auto b = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  struct Case {
    std::string text;
    std::optional<std::uint64_t> size;
  } cases[] = {
      {"trailer << /Size 12 /Root 1 0 R >>", 12},
      {"/Size\r\n 7", 7},
      {"/Size\t7", std::nullopt},       // a tab is no blank here
      {"/Size /Size 9", std::nullopt},  // the first occurrence decides
      {"/Size", std::nullopt},
      {"/Size 99999999999999999999999", std::nullopt},  // overflow
      {"/Siz", std::nullopt},
      {std::string(3000, 'x') + "/Size 5", 5},
      {"/Size 1" + std::string(2048, ' '), std::nullopt},  // outside the window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(PdfEngine::find_tail_marker(b(c.text), "/Size"), c.size);
  }
  EXPECT_EQ(PdfEngine::find_tail_marker(b("<< /Root 3 0 R >>"), "/Root"), 3u);
}

}  // namespace
}  // namespace folvane
