// Bookmark titles and destination names read from the objects' stored
// text are what qpdf's object model reads, on real manuals, on hand-written
// files that spell strings every way the syntax allows, and on files the
// stored text cannot be read for certain from (the model reads those).
#include "folvane/objects/outline_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/qpdf_memory.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "object_fixtures.h"
#include "objects/object_syntax.h"

namespace folvane {
namespace {

namespace fs = std::filesystem;

// The titles and names qpdf's model reads, each list sorted: the outline
// through its /First and /Next links (each item once), the name tree
// through qpdf's own helper, the older dictionary by its keys.
outline_text::OutlineTexts model_reading(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  outline_text::OutlineTexts out;
  QPDFObjectHandle outlines = q.getRoot().getKey("/Outlines");
  std::set<QPDFObjGen> seen;
  std::vector<QPDFObjectHandle> todo;
  if (outlines.isDictionary()) todo.push_back(outlines.getKey("/First"));
  while (!todo.empty()) {
    QPDFObjectHandle item = todo.back();
    todo.pop_back();
    if (!item.isDictionary()) continue;
    if (item.isIndirect() && !seen.insert(item.getObjGen()).second) continue;
    if (QPDFObjectHandle t = item.getKey("/Title"); t.isString())
      out.titles.push_back(t.getUTF8Value());
    todo.push_back(item.getKey("/Next"));
    todo.push_back(item.getKey("/First"));
  }
  QPDFObjectHandle names = q.getRoot().getKey("/Names");
  if (names.isDictionary() && names.getKey("/Dests").isDictionary())
    for (const auto& [key, value] :
         QPDFNameTreeObjectHelper(names.getKey("/Dests"), q))
      out.names.push_back(QPDFObjectHandle::newString(key).getUTF8Value());
  if (QPDFObjectHandle dests = q.getRoot().getKey("/Dests");
      dests.isDictionary())
    for (const std::string& key : dests.getKeys())
      out.names.push_back(key.substr(1));
  std::sort(out.titles.begin(), out.titles.end());
  std::sort(out.names.begin(), out.names.end());
  return out;
}

void expect_read_as_the_model_reads(const Bytes& pdf) {
  outline_text::OutlineTexts read = outline_text::read(pdf);
  std::sort(read.titles.begin(), read.titles.end());
  std::sort(read.names.begin(), read.names.end());
  const outline_text::OutlineTexts model = model_reading(pdf);
  EXPECT_EQ(read.titles, model.titles);
  EXPECT_EQ(read.names, model.names);
}

TEST(OutlineTextTest, StringsAreReadAsQpdfReadsThem) {
  // Every spelling the syntax allows, and generated ones mixing them.
  std::vector<std::string> spellings = {"(plain)",
                                        "()",
                                        "(a\\nb\\rc\\td\\be\\ff)",
                                        "(\\(\\)\\\\)",
                                        "(nested (one (two)) end)",
                                        "(\\101\\0601\\7)",
                                        "(\\0000\\1234)",
                                        "(\\400\\777)",
                                        "(line\\\nnext)",
                                        "(line\\\r\nnext)",
                                        "(line\\\rnext)",
                                        "(cr\rlf\r\nlf\n)",
                                        "(\\q\\z)",
                                        "<>",
                                        "<48656C6C6F>",
                                        "<48 65\n6c 6C 6>",
                                        "<FEFF00E4>",
                                        "(\xfe\xff\\000\\344)"};
  std::mt19937 random(76);
  const std::string pieces[] = {"a",    "\\n",  "\\(",  "\\)",    "()",
                                "\\\\", "\\12", "\\1",  "\\3777", "\r",
                                "\r\n", "\n",   "\\\r", "\\\r\n", "\\\n",
                                "\t",   "\\x",  "\xe4", "\\0",    "7"};
  for (int i = 0; i < 300; ++i) {
    std::string s = "(";
    const int n = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < n; ++k) s += pieces[random() % std::size(pieces)];
    spellings.push_back(s + ")");
  }
  for (const std::string& text : spellings) {
    SCOPED_TRACE(testing::PrintToString(text));
    const auto mine = object_syntax::string_bytes(text);
    ASSERT_TRUE(mine);
    EXPECT_EQ(*mine, QPDFObjectHandle::parse(text).getStringValue());
  }
  for (const char* text :
       {"/Name", "12", "[(a)]", "(a) (b)", "(open", "<4G>", "", "null"})
    EXPECT_FALSE(object_syntax::string_bytes(text)) << text;
}

TEST(OutlineTextTest, TitlesAndNamesAreWhatTheModelReads) {
  // Texinfo's manual (names in a tree of kids), LaTeX's with hyperref.
  testkit::TempDir dir;
  const fs::path gnucobol = dir.path() / "gnucobol.pdf";
  ASSERT_EQ(testkit::run("zcat /usr/share/doc/gnucobol3/gnucobol.pdf.gz > '" +
                         gnucobol.string() + "'")
                .exit_code,
            0);
  std::vector<fs::path> manuals = {
      gnucobol, "/usr/share/doc/texlive-doc/latex/base/source2e.pdf",
      "/usr/share/doc/texlive-doc/latex/base/clsguide.pdf",
      "/usr/share/doc/texlive-doc/latex/hyperref/hyperref-doc.pdf"};
  for (const fs::path& p : manuals) {
    SCOPED_TRACE(p.string());
    ASSERT_TRUE(fs::exists(p));
    const Bytes pdf = testkit::read_file(p);
    expect_read_as_the_model_reads(pdf);
    // After a rewrite of some titles and names, appended as an update.
    const auto marked = [](const std::string& t) {
      return t.size() % 3 == 0 ? t + " (neu)" : t;
    };
    expect_read_as_the_model_reads(
        outline_text::with_texts(pdf, marked, marked));
  }

  // Items and nodes given by reference and written inside their parents,
  // titles and keys spelled every way, a key given by reference, a loop of
  // items, a name with an escape in the older dictionary.
  const std::string tree_kids =
      "<< /Kids [6 0 R << /Names [(inner) [3 0 R /Fit]] >>] >>";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /Outlines 4 0 R /Names << /Dests " +
          tree_kids + " >> /Dests 8 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
      "<< /Type /Outlines /First 5 0 R >>",
      "<< /Title (Kapitel \\(1\\)\\\r\n eins) /Next 7 0 R /First << /Title "
      "<FEFF004B00E4> >> >>",
      "<< /Names [(a\\051b) 9 0 R 10 0 R null <6E616D65> [3 0 R /Fit]] >>",
      "<< /Title 10 0 R /Next 5 0 R >>",
      "<< /alt [3 0 R /Fit] /sec#20tion [3 0 R /Fit] >>",
      "[3 0 R /Fit]",
      "(Titel als Objekt)"};
  for (const bool modern : {false, true}) {
    SCOPED_TRACE(modern ? "object streams" : "classic table");
    expect_read_as_the_model_reads(testkit::raw_pdf(objects, modern));
  }

  // Where an object a reading needs is not where its data says (a wrong
  // offset), the model reads the file, repairing it as it does.
  Bytes shifted = testkit::raw_pdf(objects, false);
  const std::string text(shifted.begin(), shifted.end());
  const std::size_t at = text.find("7 0 obj");
  ASSERT_NE(at, std::string::npos);
  shifted.insert(shifted.begin() + static_cast<std::ptrdiff_t>(at), ' ');
  const outline_text::OutlineTexts read = outline_text::read(shifted);
  EXPECT_EQ(read.titles.size(), model_reading(shifted).titles.size());
}

}  // namespace
}  // namespace folvane
