// The incremental-update writer and the incremental save built on it, on
// the file layouts people really have: classic tables, cross-reference
// streams, object streams, linearized files and files already updated.
#include "objects/incremental_update.h"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include "base/qpdf_memory.h"
#include "folvane/engine/engine.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "objects/xref_table.h"

namespace folvane {
namespace {

using testkit::expect_strict_check;
using testkit::PdfBuilder;

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A document written by qpdf in the given layout.
Bytes rewritten(const Bytes& pdf, bool object_streams, bool linearize) {
  QPDF q;
  q.processMemoryFile("in", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  QPDFWriter w(q);
  if (object_streams) w.setObjectStreamMode(qpdf_o_generate);
  w.setLinearization(linearize);
  return write_to_bytes(w);
}

// Two pages and a cross-reference stream, with no object streams and no
// end of line after %%EOF, as some producers write them.
Bytes xref_stream_pdf() {
  std::string s = "%PDF-1.5\n";
  std::vector<std::size_t> at(5);
  auto obj = [&](int n, const std::string& body) {
    at[n] = s.size();
    s += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
  obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] >>");
  obj(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 310 410] >>");
  const std::size_t xref = s.size();
  std::string data;
  auto entry = [&](int type, std::size_t f2, int f3) {
    data += static_cast<char>(type);
    data += static_cast<char>((f2 >> 8) & 0xFF);
    data += static_cast<char>(f2 & 0xFF);
    data += static_cast<char>(f3);
  };
  entry(0, 0, 255);
  for (int n = 1; n <= 4; ++n) entry(1, at[n], 0);
  entry(1, xref, 0);
  s += "5 0 obj\n<< /Type /XRef /Size 6 /W [1 2 1] /Root 1 0 R /Length " +
       std::to_string(data.size()) + " >>\nstream\n" + data +
       "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF";
  return to_bytes(s);
}

std::vector<std::string> page_boxes(const Bytes& pdf) {
  QPDF q;
  q.processMemoryFile("p", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  std::vector<std::string> out;
  for (QPDFObjectHandle page : q.getAllPages())
    out.push_back(page.getKey("/MediaBox").unparse() + " " +
                  page.getKey("/Rotate").unparse());
  return out;
}

struct Layout {
  const char* name;
  Bytes pdf;
  bool xref_stream;  // whether the file's last section is a stream
};

class IncrementalUpdateTest : public ::testing::Test {
 protected:
  static std::vector<Layout> all_layouts() {
    const Bytes classic = PdfBuilder()
                              .numbered_pages(3)
                              .outline({"Kapitel", 1, {}})
                              .info("/Title", "Handbuch")
                              .build();
    return {
        {"classic table", classic, false},
        {"cross-reference stream", xref_stream_pdf(), true},
        {"object streams", rewritten(classic, true, false), true},
        {"linearized with object streams", rewritten(classic, true, true),
         true},
        {"already updated", testkit::engine().save_bytes_incremental(classic),
         false},
    };
  }
};

TEST_F(IncrementalUpdateTest, EditAppendsSoundSectionOfTheFilesKind) {
  for (const Layout& l : all_layouts()) {
    SCOPED_TRACE(l.name);
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("d", reinterpret_cast<const char*>(l.pdf.data()),
                        l.pdf.size());
    // An edit: a page turned, a new object referenced from the catalog.
    QPDFObjectHandle page = q.getAllPages().at(1);
    page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
    QPDFObjectHandle note =
        q.makeIndirectObject(QPDFObjectHandle::newStream(&q, "BT ET"));
    QPDFObjectHandle root = q.getRoot();
    root.replaceKey("/FolvaneNote", note);
    const auto expected_pages = page_boxes(l.pdf).size();

    IncrementalUpdate u = append_incremental_update(
        l.pdf, q, {page.getObjGen(), root.getObjGen()});

    ASSERT_GT(u.bytes.size(), l.pdf.size());
    EXPECT_TRUE(std::equal(l.pdf.begin(), l.pdf.end(), u.bytes.begin()));
    expect_strict_check(u.bytes);
    const auto boxes = page_boxes(u.bytes);
    ASSERT_EQ(boxes.size(), expected_pages);
    EXPECT_NE(boxes[1].find(" 90"), std::string::npos) << boxes[1];
    EXPECT_EQ(testkit::engine().page_count(u.bytes), expected_pages);
    // Each written object stands where the record says.
    for (auto og : {page.getObjGen(), root.getObjGen(), note.getObjGen()}) {
      const auto& where = u.objects.at(og);
      const std::string head = std::to_string(og.getObj()) + " " +
                               std::to_string(og.getGen()) + " obj\n";
      EXPECT_EQ(std::string(u.bytes.begin() + where.offset,
                            u.bytes.begin() + where.body_offset),
                head);
    }
    // The section is of the kind the file's last one is.
    const std::string at_xref(u.bytes.begin() + u.xref_offset,
                              u.bytes.begin() + u.xref_offset + 4);
    EXPECT_EQ(u.xref_stream, l.xref_stream);
    EXPECT_EQ(at_xref == "xref", !u.xref_stream);
  }
}

TEST_F(IncrementalUpdateTest, SaveKeepsEveryLayoutSound) {
  for (const Layout& l : all_layouts()) {
    SCOPED_TRACE(l.name);
    const Bytes once = testkit::engine().save_bytes_incremental(l.pdf);
    const Bytes twice = testkit::engine().save_bytes_incremental(once);
    for (const Bytes* saved : {&once, &twice}) {
      ASSERT_GT(saved->size(), l.pdf.size());
      EXPECT_TRUE(std::equal(l.pdf.begin(), l.pdf.end(), saved->begin()));
      expect_strict_check(*saved);
      EXPECT_EQ(page_boxes(*saved), page_boxes(l.pdf));
    }
  }
}

TEST_F(IncrementalUpdateTest, VerbatimBodiesAndRefusals) {
  const Bytes pdf = rewritten(testkit::simple_pdf(1), true, false);
  QPDF q;
  q.processMemoryFile("d", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  // A signer reserves an object and writes its body itself, to patch it
  // later at a known offset.
  QPDFObjectHandle sig =
      q.makeIndirectObject(QPDFObjectHandle::newDictionary());
  QPDFObjectHandle root = q.getRoot();
  root.replaceKey("/FolvaneSig", sig);
  const std::string body =
      "<< /Type /Sig /ByteRange [0 0000000000 0000000000 0000000000] "
      "/Contents <" +
      std::string(64, '0') + "> >>";
  IncrementalUpdate u = append_incremental_update(pdf, q, {root.getObjGen()},
                                                  {{sig.getObjGen(), body}});
  const AppendedObject& where = u.objects.at(sig.getObjGen());
  EXPECT_EQ(std::string(u.bytes.begin() + where.body_offset,
                        u.bytes.begin() + where.body_offset + where.body_size),
            body);
  expect_strict_check(u.bytes);

  const Bytes locked =
      PdfBuilder().numbered_pages(1).build(testkit::EncryptSpec{});
  // An encrypted file takes an update encrypted with its key: the string
  // written reads back decrypted, and the file stays encrypted.
  QPDF enc;
  enc.processMemoryFile("e", reinterpret_cast<const char*>(locked.data()),
                        locked.size());
  QPDFObjectHandle enc_root = enc.getRoot();
  enc_root.replaceKey("/Lang", QPDFObjectHandle::newString("de-DE"));
  const Bytes updated =
      append_incremental_update(locked, enc, {enc_root.getObjGen()}).bytes;
  QPDF back;
  back.processMemoryFile("b", reinterpret_cast<const char*>(updated.data()),
                         updated.size());
  EXPECT_TRUE(back.isEncrypted());
  EXPECT_EQ(back.getRoot().getKey("/Lang").getStringValue(), "de-DE");
  EXPECT_EQ(std::string(updated.begin() + static_cast<long>(locked.size()),
                        updated.end())
                .find("de-DE"),
            std::string::npos);

  Bytes cut = pdf;
  cut.resize(cut.size() - 30);  // startxref gone
  EXPECT_THROW(append_incremental_update(cut, q, {}), std::exception);
}

// The writer appends after the section the one reader of cross-reference
// data finds last, and refuses where that reader finds none: the two
// readings of "startxref" can never part ways on a file.
TEST_F(IncrementalUpdateTest, TheLastSectionIsFoundAsTheReaderFindsIt) {
  const Bytes pdf = PdfBuilder().numbered_pages(2).build();
  const std::string good(pdf.begin(), pdf.end());
  const std::size_t at = good.rfind("startxref");
  const std::string head = good.substr(0, at);
  const std::string offset =
      good.substr(at + 10, good.find_first_of("\r\n", at + 10) - at - 10);
  const struct {
    const char* label;
    std::string bytes;
    bool found;
  } cases[] = {
      {"as written", good, true},
      // Readers look for "startxref" in the last kilobyte only.
      {"blanks after %%EOF", good + std::string(900, ' '), true},
      {"more than a kilobyte after %%EOF", good + std::string(1100, ' '),
       false},
      {"a NUL before the offset",
       head + "startxref" + '\0' + offset + "\n%%EOF\n", true},
      {"no offset", head + "startxref\n%%EOF\n", false},
      {"an offset past the end", head + "startxref\n99999999\n%%EOF\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto start = XrefTable::last_start(c.bytes);
    EXPECT_EQ(start && start->offset < c.bytes.size(), c.found);
    EXPECT_EQ(XrefTable::read(c.bytes).has_value(), c.found);
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("f", c.bytes.data(), c.bytes.size());
    const Bytes file = to_bytes(c.bytes);
    Bytes written;
    try {
      written = append_incremental_update(file, q, {}).bytes;
    } catch (const std::exception&) {
    }
    EXPECT_EQ(!written.empty(), c.found);
    if (!written.empty()) {
      // The update names the section the reader found as its /Prev.
      const auto table = XrefTable::read(std::string_view(
          reinterpret_cast<const char*>(written.data()), written.size()));
      ASSERT_TRUE(table);
      ASSERT_EQ(table->sections().size(), 2u);
      EXPECT_EQ(table->sections()[1].offset, start->offset);
    }
  }
}

}  // namespace
}  // namespace folvane
