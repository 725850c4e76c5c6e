// A file's own objects read from its bytes without qpdf's object model: its
// cross-reference data as qpdf reads it, its pages numbered as PDFium
// numbers them, and, for one page, every object a check of the page reads,
// handed to qpdf without the rest of the file.
#include "objects/stored_objects.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/qpdf_memory.h"
#include "engine/page_guard.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "objects/incremental_update.h"
#include "objects/kept_versions.h"
#include "objects/object_syntax.h"
#include "objects/page_lookup.h"
#include "objects/page_reach.h"
#include "objects/partial_read.h"
#include "objects/stored_pages.h"
#include "objects/stream_walk.h"
#include "objects/xref_table.h"

namespace folvane {
namespace {

namespace fs = std::filesystem;
using testkit::PdfBuilder;

std::string_view text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Bytes with_object_streams(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  QPDFWriter w(q);
  w.setObjectStreamMode(qpdf_o_generate);
  return write_to_bytes(w);
}

// A document's stored objects, its pages and its catalog, as the page
// checks read them; null where its cross-reference data cannot be read.
struct StoredDocument {
  StoredDocument(XrefTable t, const Bytes& pdf)
      : table(std::move(t)),
        objects(table, pdf),
        tree(objects, table.trailer()),
        root(page_reach::catalog(objects, table.trailer())) {}
  XrefTable table;
  StoredObjects objects;
  StoredPageTree tree;
  QPDFObjGen root;
};
std::unique_ptr<StoredDocument> stored_document(const Bytes& pdf) {
  auto table = XrefTable::read(text(pdf));
  if (!table) return nullptr;
  return std::make_unique<StoredDocument>(std::move(*table), pdf);
}

// `pdf` with every page's resources moved up to the root of its page tree,
// which the pages then inherit.
Bytes with_inherited_resources(const Bytes& pdf) {
  QPDF q;
  read_bytes(q, pdf);
  auto pages = q.getAllPages();
  q.getRoot().getKey("/Pages").replaceKey("/Resources",
                                          pages.at(0).getKey("/Resources"));
  for (auto& page : pages) page.removeKey("/Resources");
  QPDFWriter w(q);
  auto out = write_to_bytes(w);
  return out;
}

// `pdf` with an update appended by qpdf's model: `change` edits `q`, the
// objects it names are written anew.
Bytes updated(const Bytes& pdf,
              const std::function<std::vector<QPDFObjGen>(QPDF&)>& change) {
  QPDF q;
  read_bytes(q, pdf);
  const auto changed = change(q);
  return append_incremental_update(pdf, q, changed).bytes;
}

// `pdf` (a classic table) with a section appended that frees the last
// object it lists: the older entry no longer counts.
Bytes with_freed(const Bytes& pdf) {
  const std::string s(text(pdf));
  const auto table = XrefTable::read(s);
  EXPECT_TRUE(table);
  const std::size_t at = s.rfind("startxref");
  const std::string prev = s.substr(at + 10, s.find('\n', at + 10) - at - 10);
  const std::size_t last = table->size() - 1;
  const std::string root(
      *object_syntax::dictionary_entry(table->trailer(), "Root"));
  std::string out = s + "xref\n0 1\n0000000000 65535 f\r\n" +
                    std::to_string(last) + " 1\n0000000000 00001 f\r\n" +
                    "trailer\n<< /Size " + std::to_string(last + 1) +
                    " /Root " + root + " /Prev " + prev + " >>\n";
  out = out + "startxref\n" + std::to_string(s.size()) + "\n%%EOF\n";
  return Bytes(out.begin(), out.end());
}

// `pdf` (a classic table of one subsection) with its tenth entry written in
// 19 bytes, its end of line a single byte: the entries are then read token
// by token from the start of the subsection.
Bytes with_short_entry(const Bytes& pdf) {
  std::string s(text(pdf));
  const std::size_t at = s.rfind("startxref");
  std::size_t p = std::stoul(s.substr(at + 10));
  EXPECT_EQ(s.compare(p, 4, "xref"), 0);
  p = s.find('\n', s.find_first_of("0123456789", p)) + 1;  // "0 N"
  const std::size_t eol = p + 10 * 20 - 2;
  EXPECT_TRUE(s[eol] == ' ' || s[eol] == '\r');
  s.erase(eol, 1);
  return Bytes(s.begin(), s.end());
}

// Files of every kind of cross-reference data: Debian's LaTeX manuals
// (pdfTeX, object streams and cross-reference streams), and files of the
// test kit with classic tables, written anew with object streams, with
// updates appended of either kind, and with an object freed by an update.
std::vector<std::pair<std::string, Bytes>> documents() {
  std::vector<std::pair<std::string, Bytes>> docs;
  std::vector<fs::path> manuals;
  for (const auto& e :
       fs::directory_iterator("/usr/share/doc/texlive-doc/latex/base"))
    if (e.path().extension() == ".pdf") manuals.push_back(e.path());
  std::sort(manuals.begin(), manuals.end());
  EXPECT_GE(manuals.size(), 10u) << "texlive-latex-base-doc";
  for (const fs::path& p : manuals)
    docs.emplace_back(p.filename().string(), testkit::read_file(p));
  PdfBuilder b;
  b.numbered_pages(30);
  const Bytes classic = b.build();
  const Bytes streams = with_object_streams(classic);
  auto more_text = [](QPDF& q) {
    QPDFObjectHandle page = q.getAllPages().at(1);
    page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
    return std::vector<QPDFObjGen>{page.getObjGen()};
  };
  docs.emplace_back("classic table", classic);
  docs.emplace_back("an entry of 19 bytes", with_short_entry(classic));
  // A flat tree whose root is long (its kids take kilobytes) and holds the
  // resources every page inherits.
  PdfBuilder flat;
  flat.numbered_pages(600);
  docs.emplace_back("a flat tree of 600 pages",
                    with_inherited_resources(flat.build()));
  docs.emplace_back("object streams", streams);
  docs.emplace_back("classic with an update", updated(classic, more_text));
  docs.emplace_back("streams with an update", updated(streams, more_text));
  docs.emplace_back("an update that frees an object",
                    with_freed(updated(classic, more_text)));
  return docs;
}

// Every object qpdf lists under one generation is listed the same way:
// where it is, in the file or in which object stream at which place.
TEST(StoredObjectsTest, OwnCrossReferenceDataIsWhatQpdfReads) {
  for (const auto& [label, pdf] : documents()) {
    SCOPED_TRACE(label);
    const auto table = XrefTable::read(text(pdf));
    ASSERT_TRUE(table);
    QPDF q;
    read_bytes(q, pdf);
    ASSERT_FALSE(q.anyWarnings());
    std::map<int, std::vector<std::pair<QPDFObjGen, QPDFXRefEntry>>> by_number;
    for (const auto& [og, e] : q.getXRefTable())
      by_number[og.getObj()].emplace_back(og, e);
    std::size_t compared = 0;
    for (const auto& [n, entries] : by_number) {
      const XrefTable::Entry* mine = table->entry(n);
      if (entries.size() != 1) continue;
      const auto& [og, e] = entries.front();
      ASSERT_TRUE(mine) << n;
      ASSERT_EQ(mine->kind == XrefTable::Entry::Kind::InFile ? 1 : 2,
                e.getType())
          << n;
      if (e.getType() == 1) {
        EXPECT_EQ(mine->where, static_cast<std::uint64_t>(e.getOffset()));
        EXPECT_EQ(mine->generation, og.getGen());
      } else {
        EXPECT_EQ(mine->where,
                  static_cast<std::uint64_t>(e.getObjStreamNumber()));
        EXPECT_EQ(mine->index,
                  static_cast<std::uint32_t>(e.getObjStreamIndex()));
      }
      ++compared;
    }
    EXPECT_GT(compared, 10u);
    // Nothing is listed that qpdf does not list.
    for (std::size_t n = 1; n < table->size(); ++n) {
      if (table->entry(static_cast<long long>(n))) {
        EXPECT_TRUE(by_number.contains(static_cast<int>(n))) << n;
      }
    }
  }
}

// An object stream whose decoded data was let go is decoded again when one
// of its members is asked for, and reads as before.
// The cross-reference data of a version kept for a command's steps is
// read while another step borrows the version's model: a PDFium load of
// the version (which reads them) does not wait for a pass on the model
// running beside it.
TEST(StoredObjectsTest, CrossReferenceDataIsReadWhileTheModelIsBorrowed) {
  const Bytes pdf = PdfBuilder().page(testkit::PageSpec{}).build();
  const kept_versions::Keep keep(pdf);
  std::promise<void> borrowed, read;
  auto borrower = std::async(std::launch::async, [&] {
    kept_versions::Model model(pdf);
    borrowed.set_value();
    read.get_future().wait();
  });
  borrowed.get_future().wait();
  auto reading = std::async(std::launch::async,
                            [&] { return XrefTable::read(text(pdf)); });
  // Bounded only so that a reading that waits for the model fails here
  // rather than never ending.
  const bool done =
      reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  read.set_value();
  borrower.get();
  EXPECT_TRUE(done);
  EXPECT_TRUE(reading.get().has_value());
}

TEST(StoredObjectsTest, AStreamLetGoIsDecodedAgainWhenAskedFor) {
  PdfBuilder b;
  b.numbered_pages(30);
  const Bytes pdf = with_object_streams(b.build());
  QPDF q;
  read_bytes(q, pdf);
  StoredObjects objects(q, pdf);
  std::map<int, std::vector<std::pair<QPDFObjGen, std::string>>> by_stream;
  for (const auto& [og, e] : q.getXRefTable()) {
    if (e.getType() != 2) continue;
    std::vector<QPDFObjGen> refs;
    bool missing = false;
    const auto f = objects.find(og, refs, missing);
    ASSERT_TRUE(f) << og.unparse();
    by_stream[f->stream].emplace_back(og, std::string(objects.value(*f)));
  }
  ASSERT_FALSE(by_stream.empty());
  for (const auto& [s, members] : by_stream) {
    objects.let_go_of_data(s);
    EXPECT_TRUE(objects.object_streams().at(s).data.empty());
    for (const auto& [og, was] : members) {
      std::vector<QPDFObjGen> refs;
      bool missing = false;
      const auto f = objects.find(og, refs, missing);
      ASSERT_TRUE(f) << og.unparse();
      EXPECT_EQ(objects.value(*f), was) << og.unparse();
    }
  }
}

// What is not read for certain is left to qpdf: a damaged offset, a loop of
// sections, bytes before the header; and for reading pages from the stored
// objects, an encrypted file.
TEST(StoredObjectsTest, DataNotReadForCertainIsRefused) {
  const Bytes good = PdfBuilder().numbered_pages(2).build();
  ASSERT_TRUE(XrefTable::read(text(good)));
  std::string s(text(good));
  const std::size_t at = s.rfind("startxref");
  const std::string offset = s.substr(at + 10, s.find('\n', at + 10) - at - 10);
  auto with_startxref = [&](const std::string& v) {
    return s.substr(0, at) + "startxref\n" + v + "\n%%EOF\n";
  };
  testkit::EncryptSpec aes;
  aes.user = "";
  const Bytes encrypted = PdfBuilder().numbered_pages(2).build(aes);
  // A section whose /Prev names itself.
  std::string loop = s;
  const std::size_t trailer = loop.rfind("trailer");
  loop.insert(loop.find("<<", trailer) + 2, " /Prev " + offset + " ");
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"startxref past the end", with_startxref("99999999")},
      {"startxref inside an object", with_startxref("20")},
      {"bytes before the header", "junk\n" + s},
      {"a section that is its own /Prev", loop},
  };
  for (const auto& c : cases) EXPECT_FALSE(XrefTable::read(c.bytes)) << c.label;
  // The sections of an encrypted file are read (a signature's revisions
  // are compared on them), its objects are not.
  EXPECT_TRUE(XrefTable::read(text(encrypted)));
  EXPECT_FALSE(page_guard::StoredReading::read(encrypted));
  EXPECT_TRUE(page_guard::StoredReading::read(good));
}

// `pdf` with one more section of `rows` ("number offset gen n|f"): a
// classic table, or a table naming by /XRefStm a stream of `hidden` rows
// (type, field 2, field 3) as hybrid files do.
struct Row {
  long long number;
  std::uint64_t f2;
  unsigned f3;
  char kind;  // 'n', 'f', or '2' (in an object stream, stream rows only)
};
Bytes with_section(const Bytes& pdf, const std::vector<Row>& rows,
                   const std::vector<Row>& hidden = {}) {
  std::string s(text(pdf));
  const std::size_t at = s.rfind("startxref");
  const std::string prev = s.substr(at + 10, s.find('\n', at + 10) - at - 10);
  const auto table = XrefTable::read(s);
  EXPECT_TRUE(table);
  const std::string root(
      *object_syntax::dictionary_entry(table->trailer(), "Root"));
  const std::size_t size = table->size() + 10;
  std::string more;
  if (!hidden.empty()) {
    std::string data, index;
    for (const Row& r : hidden) {
      index += std::to_string(r.number) + " 1 ";
      data += static_cast<char>(r.kind == 'n' ? 1 : r.kind == '2' ? 2 : 0);
      for (int b = 3; b >= 0; --b)
        data += static_cast<char>((r.f2 >> (8 * b)) & 0xff);
      data += static_cast<char>((r.f3 >> 8) & 0xff);
      data += static_cast<char>(r.f3 & 0xff);
    }
    more = " /XRefStm " + std::to_string(s.size());
    s += std::to_string(size - 1) + " 0 obj\n<< /Type /XRef /Size " +
         std::to_string(size) + " /W [1 4 2] /Index [" + index + "] /Length " +
         std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream\nendobj\n";
  }
  const std::size_t xref = s.size();
  s += "xref\n";
  for (const Row& r : rows) {
    char line[32];
    std::snprintf(line, sizeof line, "%lld 1\n%010llu %05u %c\r\n", r.number,
                  static_cast<unsigned long long>(r.f2), r.f3, r.kind);
    s += line;
  }
  s += "trailer\n<< /Size " + std::to_string(size) + " /Root " + root +
       " /Prev " + prev + more + " >>\nstartxref\n" + std::to_string(xref) +
       "\n%%EOF\n";
  return Bytes(s.begin(), s.end());
}

// Each number takes the newest section's entry whatever its generation; a
// number freed later is listed as freed, not as never listed; a hybrid
// file's stream defines what its table frees; where one section's entries
// for a number disagree, the number is unclear, and a check of the stored
// objects reads every definition (readers part ways on the file).
TEST(StoredObjectsTest, SectionsAreReadAsTheRendererReadsThem) {
  using Kind = XrefTable::Entry::Kind;
  const Bytes base = PdfBuilder().numbered_pages(2).build();
  const auto before = XrefTable::read(text(base));
  ASSERT_TRUE(before);
  const long long n = 3;  // an object the base file defines
  ASSERT_EQ(before->listed(n).kind, Kind::InFile);
  const std::uint64_t unused = before->size() + 2;
  const struct {
    const char* label;
    Bytes pdf;
    XrefTable::Entry want;
  } cases[] = {
      {"generation raised",
       with_section(base, {{n, 100, 1, 'n'}}),
       {Kind::InFile, 1, 0, 100}},
      {"generation lowered",
       with_section(base, {{n, 100, 0, 'n'}}),
       {Kind::InFile, 0, 0, 100}},
      {"freed", with_section(base, {{n, 0, 1, 'f'}}), {Kind::Free}},
      {"listed twice the same way",
       with_section(base, {{n, 100, 1, 'n'}, {n, 100, 1, 'n'}}),
       {Kind::InFile, 1, 0, 100}},
      {"listed twice differently",
       with_section(base, {{n, 100, 1, 'n'}, {n, 200, 1, 'n'}}),
       {Kind::Unclear}},
      {"hybrid: the table frees, the stream defines",
       with_section(base, {{n, 0, 1, 'f'}}, {{n, unused, 4, '2'}}),
       {Kind::InStream, 0, 4, unused}},
      {"hybrid: the table leaves out, the stream defines",
       with_section(base, {}, {{n, unused, 4, '2'}}),
       {Kind::InStream, 0, 4, unused}},
      {"hybrid: both define it the same way",
       with_section(base, {{n, 100, 0, 'n'}}, {{n, 100, 0, 'n'}}),
       {Kind::InFile, 0, 0, 100}},
      {"hybrid: both define it differently",
       with_section(base, {{n, 100, 0, 'n'}}, {{n, unused, 4, '2'}}),
       {Kind::Unclear}},
      {"hybrid: the stream frees what the table defines",
       with_section(base, {{n, 100, 0, 'n'}}, {{n, 0, 0, 'f'}}),
       {Kind::Unclear}},
      {"hybrid: the stream lists it twice differently",
       with_section(base, {}, {{n, unused, 4, '2'}, {n, unused, 5, '2'}}),
       {Kind::Unclear}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto table = XrefTable::read(text(c.pdf));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->listed(n), c.want);
    EXPECT_EQ(table->entry(n) != nullptr, c.want.live());
    EXPECT_EQ(table->any_unclear(), c.want.kind == Kind::Unclear);
    const auto reading = page_guard::StoredReading::read(c.pdf);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->doubtful, c.want.kind == Kind::Unclear);
    // Every other number keeps what the older section says.
    for (std::size_t m = 1; m < before->size(); ++m) {
      const auto k = static_cast<long long>(m);
      if (k != n) {
        EXPECT_EQ(table->listed(k), before->listed(k)) << m;
      }
    }
    EXPECT_EQ(table->listed(static_cast<long long>(unused)).kind, Kind::None);
  }
}

// PDFium reads a classic table by its columns, 20 bytes an entry, and
// rebuilds the data where a section is written otherwise; MuPDF repairs a
// header padded with blanks. Such a section is read all the same, but said
// not to be exact.
TEST(StoredObjectsTest, SectionsTellWhetherTheyAreWrittenAsPdfiumReadsThem) {
  const Bytes base = PdfBuilder().numbered_pages(2).build();
  const std::string s(text(base));
  const auto before = XrefTable::read(s);
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->exact());
  const std::size_t at = s.rfind("startxref");
  const std::string prev = s.substr(at + 10, s.find('\n', at + 10) - at - 10);
  const XrefTable::Entry& three = before->listed(3);
  char offset[16];
  std::snprintf(offset, sizeof offset, "%010llu",
                static_cast<unsigned long long>(three.where));
  const struct {
    const char* label;
    std::string section;  // from "xref" to the trailer
    bool exact;
    std::uint32_t generation;
  } cases[] = {
      {"CR LF", "xref\n3 1\n" + std::string(offset) + " 00000 n\r\n", true, 0},
      {"blank and LF", "xref\r\n3 1\r\n" + std::string(offset) + " 00000 n \n",
       true, 0},
      {"blank and CR", "xref\r3 1\r" + std::string(offset) + " 00000 n \r",
       true, 0},
      {"one blank after the header",
       "xref\n3 1 \n" + std::string(offset) + " 00000 n\r\n", true, 0},
      {"entries of 19 bytes",
       "xref\n3 1\n" + std::string(offset) + " 00000 n\n", false, 0},
      {"two blanks inside the header",
       "xref\n3  1\n" + std::string(offset) + " 00000 n\r\n", false, 0},
      {"a blank before the header",
       "xref\n 3 1\n" + std::string(offset) + " 00000 n\r\n", false, 0},
      {"two blanks after the header",
       "xref\n3 1  \r\n" + std::string(offset) + " 00000 n\r\n", false, 0},
      {"a blank after xref",
       "xref \n3 1\n" + std::string(offset) + " 00000 n\r\n", false, 0},
      {"a generation past 65535",
       "xref\n3 1\n" + std::string(offset) + " 65536 n\r\n", false, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = s + c.section + "trailer\n<< /Size " +
                             std::to_string(before->size()) + " /Root 1 0 R " +
                             "/Prev " + prev + " >>\nstartxref\n" +
                             std::to_string(s.size()) + "\n%%EOF\n";
    const auto table = XrefTable::read(file);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->exact(), c.exact);
    ASSERT_EQ(table->sections().size(), 2u);
    EXPECT_EQ(table->sections()[0].offset, s.size());
    EXPECT_EQ(table->sections()[0].exact, c.exact);
    EXPECT_TRUE(table->sections()[1].exact);
    EXPECT_EQ(table->listed(3).where, three.where);
    EXPECT_EQ(table->listed(3).generation, c.generation);
    // Where PDFium rebuilds, the page check reads every definition.
    EXPECT_EQ(
        page_guard::StoredReading::read(testkit::bytes_of(file))->doubtful,
        !c.exact);
  }
}

// A reader that rebuilds the data takes for each number the definition of
// the highest generation, of those the last in the bytes, a member of an
// object stream counting from where its stream stands; listed or not.
TEST(StoredObjectsTest, ARebuildingReaderTakesTheHighestGenerationThenTheLast) {
  std::string s = "%PDF-1.7\n";
  std::map<std::string, std::size_t> at;
  const auto obj = [&](const std::string& name, const std::string& head,
                       const std::string& body) {
    at[name] = s.size();
    s += head + " obj\n" + body + "\nendobj\n";
  };
  obj("catalog", "1 0", "<< /Type /Catalog /Pages 2 0 R >>");
  obj("pages", "2 0", "<< /Type /Pages /Kids [] /Count 0 >>");
  obj("4 gen 3", "4 3", "(drei)");
  obj("4 gen 1 later", "4 1", "(eins)");
  obj("5 first", "5 0", "(erst)");
  obj("5 last", "5 0", "(zuletzt)");
  obj("6 plain", "6 0", "(frei)");
  const std::string member = "(im Strom)";
  obj("objstm", "7 0",
      "<< /Type /ObjStm /N 1 /First 4 /Length " +
          std::to_string(4 + member.size()) + " >>\nstream\n6 0 " + member +
          "\nendstream");
  // Inside a stream's data: passed over, as PDFium passes it.
  const std::string hidden = "8 0 obj (versteckt) endobj";
  obj("data", "9 0",
      "<< /Length " + std::to_string(hidden.size()) + " >>\nstream\n" + hidden +
          "\nendstream");
  s += "trailer\n<< /Root 1 0 R >>\nstartxref\n0\n%%EOF\n";
  const auto scan = XrefTable::definitions(s);
  ASSERT_EQ(scan.trailers.size(), 1u);
  const auto table = XrefTable::rebuilt(s, scan);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->listed(4).where, at["4 gen 3"]);
  EXPECT_EQ(table->listed(4).generation, 3u);
  EXPECT_EQ(table->listed(5).where, at["5 last"]);
  EXPECT_EQ(table->listed(6).kind, XrefTable::Entry::Kind::InStream);
  EXPECT_EQ(table->listed(6).where, 7u);
  EXPECT_EQ(table->listed(8).kind, XrefTable::Entry::Kind::None);
  EXPECT_TRUE(table->objects_readable());
  EXPECT_FALSE(table->exact());
}

// Page numbers from the stored text name the same objects as the walk on
// qpdf's model, which numbers pages as PDFium does, for every page.
TEST(StoredObjectsTest, PagesFromStoredTextAreThePagesOfTheModel) {
  for (const auto& [label, pdf] : documents()) {
    SCOPED_TRACE(label);
    const auto table = XrefTable::read(text(pdf));
    ASSERT_TRUE(table);
    StoredObjects objects(*table, pdf);
    StoredPageTree tree(objects, table->trailer());
    QPDF q;
    read_bytes(q, pdf);
    PageFinder finder(q, PageFinder::Document::AsRead);
    // The finder that goes by the stored text where it can, on the model.
    PageFinder from_bytes(q, pdf);
    std::uint64_t i = 0;
    for (;; ++i) {
      auto model = finder.leaf(i);
      const auto stored = tree.leaf(i);
      auto found = from_bytes.leaf(i);
      ASSERT_EQ(model.has_value(), stored.has_value()) << "page " << i;
      ASSERT_EQ(model.has_value(), found.has_value()) << "page " << i;
      if (!model) break;
      EXPECT_EQ(model->getObjGen(), *stored) << "page " << i;
      EXPECT_EQ(model->getObjGen(), found->getObjGen()) << "page " << i;
      EXPECT_EQ(model->isDictionary(), found->isDictionary()) << "page " << i;
    }
    EXPECT_EQ(i, q.getAllPages().size());
    EXPECT_EQ(tree.all().size(), i);
  }
}

// A page's objects handed to qpdf alone hold everything a check of the page
// walks on the model of the whole file, each read as the whole file reads
// it.
TEST(StoredObjectsTest, APartialReadingHoldsAllThePageCheckReads) {
  for (const auto& [label, pdf] : documents()) {
    SCOPED_TRACE(label);
    const auto table = XrefTable::read(text(pdf));
    ASSERT_TRUE(table);
    StoredObjects objects(*table, pdf);
    StoredPageTree tree(objects, table->trailer());
    QPDF whole;
    read_bytes(whole, pdf);
    const auto pages = tree.all();
    // The first, the last and a few between.
    std::set<std::size_t> sample{0, pages.size() - 1};
    for (std::size_t i = 0; i < pages.size(); i += 1 + pages.size() / 4)
      sample.insert(i);
    for (const std::size_t i : sample) {
      SCOPED_TRACE("page " + std::to_string(i));
      const QPDFObjGen page = pages[i];
      const QPDFObjGen root = page_reach::catalog(objects, table->trailer());
      const auto listed =
          page_reach::objects_of(objects, std::span(&page, 1), root);
      std::set<QPDFObjGen> held;
      for (const auto& [n, object] : listed)
        for (const int g : object.generations) held.insert(QPDFObjGen(n, g));
      FreshNumbers fresh;
      auto partial = PartialRead::open(objects, listed, root, fresh);
      ASSERT_TRUE(partial);
      // What the walk enters on the whole file, and on the partial reading.
      auto entered = [](QPDF& q, QPDFObjGen og) {
        limits::StreamWalk walk(limits::WalkScope::Page,
                                [](const limits::FoundStream&) {});
        QPDFObjectHandle p = q.getObject(og);
        walk.walk(p);
        return walk.entered();
      };
      const auto on_whole = entered(whole, page);
      // A reference to nothing (a freed object) is entered as a null.
      for (const QPDFObjGen& og : on_whole) {
        if (!whole.getObject(og).isNull()) {
          EXPECT_TRUE(held.contains(og)) << og.unparse(' ');
        }
      }
      EXPECT_EQ(entered(partial->pdf(), page), on_whole);
      for (const QPDFObjGen& og : on_whole) {
        QPDFObjectHandle a = whole.getObject(og);
        QPDFObjectHandle b = partial->pdf().getObject(og);
        EXPECT_EQ(a.isStream() ? a.getDict().unparse() : a.unparse(),
                  b.isStream() ? b.getDict().unparse() : b.unparse());
      }
      // What the page inherits reads the same: each ancestor's resources.
      QPDFObjectHandle a = whole.getObject(page).getKey("/Parent");
      QPDFObjectHandle b = partial->pdf().getObject(page).getKey("/Parent");
      for (int depth = 0; a.isDictionary() && depth < 32; ++depth) {
        EXPECT_EQ(a.getKey("/Resources").unparseResolved(),
                  b.getKey("/Resources").unparseResolved());
        a = a.getKey("/Parent");
        b = b.getKey("/Parent");
      }
      EXPECT_FALSE(partial->pdf().anyWarnings());
    }
  }
}

// The walks of a file's pages keep what they read of the page tree above
// the pages: each node is read once, not once for each page below it (the
// root of a flat tree lists every page), and every page is listed as
// without what was kept.
TEST(StoredObjectsTest, PageTreeNodesAreReadOnceForAllPages) {
  for (const auto& [label, pdf] : documents()) {
    SCOPED_TRACE(label);
    const auto d = stored_document(pdf);
    ASSERT_TRUE(d);
    auto& [table, objects, tree, root] = *d;
    page_reach::Ancestors kept;
    std::uint64_t read_alone = 0, read_kept = 0;
    for (const QPDFObjGen& page : tree.all()) {
      std::uint64_t before = page_reach::ancestor_reads();
      const auto alone =
          page_reach::objects_of(objects, std::span(&page, 1), root);
      read_alone += page_reach::ancestor_reads() - before;
      before = page_reach::ancestor_reads();
      const auto with_kept = page_reach::objects_of(
          objects, std::span(&page, 1), root, {}, false, &kept);
      read_kept += page_reach::ancestor_reads() - before;
      ASSERT_EQ(with_kept.size(), alone.size());
      for (const auto& [n, object] : alone) {
        ASSERT_TRUE(with_kept.contains(n)) << n;
        EXPECT_EQ(with_kept.at(n).places, object.places) << n;
        EXPECT_EQ(with_kept.at(n).generations, object.generations) << n;
        EXPECT_EQ(with_kept.at(n).written, object.written) << n;
      }
    }
    EXPECT_GE(read_alone, tree.all().size());
    EXPECT_EQ(read_kept, kept.size());
  }
}

// An object a check judged before is listed unread wherever the walk meets
// it, and read where the walk needs its text (an ancestor, the catalog, a
// page's contents): each is listed once, under the one place the data
// names, whichever comes first, so the reading holds no second copy of it.
TEST(StoredObjectsTest, ObjectsJudgedBeforeAreListedOnce) {
  auto docs = documents();
  {
    // A layer the page's marked content names and the catalog lists.
    PdfBuilder b;
    b.numbered_pages(2);
    const Bytes base = b.build();
    QPDF q;
    read_bytes(q, base);
    QPDFObjectHandle ocg = q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /OCG /Name (Ebene) >>"));
    QPDFObjectHandle properties = QPDFObjectHandle::newDictionary();
    properties.replaceKey("/L", ocg);
    QPDFObjectHandle first = q.getAllPages().front();
    first.getKey("/Resources").replaceKey("/Properties", properties);
    QPDFObjectHandle oc = QPDFObjectHandle::parse("<< /OCGs [] /D << >> >>");
    oc.getKey("/OCGs").appendItem(ocg);
    q.getRoot().replaceKey("/OCProperties", oc);
    QPDFWriter w(q);
    docs.emplace_back("a layer", write_to_bytes(w));
  }
  for (const auto& [label, pdf] : docs) {
    SCOPED_TRACE(label);
    const auto d = stored_document(pdf);
    ASSERT_TRUE(d);
    auto& [table, objects, tree, root] = *d;
    const QPDFObjGen page = tree.all().front();
    for (const auto& [n, unused] :
         page_reach::objects_of(objects, std::span(&page, 1), root)) {
      SCOPED_TRACE("known " + std::to_string(n));
      const auto listed = page_reach::objects_of(
          objects, std::span(&page, 1), root,
          [n](QPDFObjGen og) { return og.getObj() == n; });
      for (const auto& [m, object] : listed)
        EXPECT_EQ(object.places.size(), 1u) << m;
      FreshNumbers fresh;
      const auto partial = PartialRead::open(objects, listed, root, fresh);
      ASSERT_TRUE(partial);
      for (const auto& [m, object] : listed)
        EXPECT_TRUE(partial->alternates(m).empty()) << m;
    }
  }
}

}  // namespace
}  // namespace folvane
