// Files whose readers part ways on what page 1 draws
// (kit/reader_disagreement.h), each in both forms producers write: the page
// check reads what PDFium draws, or every candidate, and a bomb in what PDFium
// draws is refused in German before PDFium decodes it.
#include "kit/reader_disagreement.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <vector>

#include "folvane/base/error.h"
#include "folvane/engine/engine.h"
#include "kit/bombs.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "objects/decode_limits.h"
#include "objects/xref_table.h"

namespace folvane {
namespace {

using testkit::engine;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

struct Base {
  const char* label;
  Bytes bytes;
};

std::vector<Base> bases() {
  return {{"classic", testkit::disagreement_base("Seite eins", false)},
          {"object streams", testkit::disagreement_base("Seite eins", true)}};
}

Bytes construct(const testkit::Disagreement& d, const Bytes& base,
                const std::string& payload) {
  return d.make(d.prepare(base, payload), payload);
}

// The generator's files part the readers as it says: PDFium draws the
// payload exactly where the construction expects it, and the page check
// lets a harmless payload through wherever PDFium draws it.
TEST(ReaderDisagreementTest, PdfiumDrawsThePayloadWhereTheGeneratorSays) {
  const std::string payload = testkit::text_payload("NUTZLAST");
  for (const Base& base : bases()) {
    for (const testkit::Disagreement& d : testkit::disagreements()) {
      SCOPED_TRACE(base.label + std::string(": ") + d.name);
      const Bytes file = construct(d, base.bytes, payload);
      std::string text;
      EXPECT_NO_THROW(text = engine().extract_page_text(file, 0));
      EXPECT_EQ(text.find("NUTZLAST") != std::string::npos, d.pdfium_draws)
          << text;
      EXPECT_EQ(engine().page_count(file), 1u);
    }
  }
  // The padded header is MuPDF's: it repairs the file and draws the
  // payload that PDFium and qpdf never read.
  for (const testkit::Disagreement& d : testkit::disagreements())
    if (d.name == "a subsection header padded with blanks") {
      const Bytes file = construct(d, bases()[0].bytes, payload);
      EXPECT_NE(testkit::mutool_text(file).find("NUTZLAST"), std::string::npos);
    }
}

// A bomb where PDFium draws the payload is refused for the page before
// PDFium decodes it, to be shown and for its text alike, naming the page;
// a page that cannot be judged as PDFium reads it is refused as well. Where
// PDFium does not draw the payload, the page answers either way.
TEST(ReaderDisagreementTest, BombsPdfiumWouldDrawAreRefused) {
  const limits::ScopedBounds small({.content_bytes = 8 * kMiB,
                                    .image_pixels = 4'000'000,
                                    .metadata_bytes = 1 * kMiB,
                                    .font_program_bytes = 4 * kMiB,
                                    .embedded_file_bytes = 8 * kMiB,
                                    .data_bytes = 1 * kMiB});
  const std::string bomb = testkit::stream_object(
      testkit::zlib_blanks(256 * kMiB), "/Filter /FlateDecode");
  for (const Base& base : bases()) {
    for (const testkit::Disagreement& d : testkit::disagreements()) {
      SCOPED_TRACE(base.label + std::string(": ") + d.name);
      const Bytes file = construct(d, base.bytes, bomb);
      const std::string shown =
          testkit::error_of([&] { engine().render_page_to_png(file, 0, 72); });
      const std::string read =
          testkit::error_of([&] { engine().extract_page_text(file, 0); });
      for (const std::string& e : {shown, read}) {
        if (d.pdfium_draws || e != "(kein Fehler)") {
          EXPECT_EQ(e.rfind("Seite 1: ", 0), 0u) << e;
          EXPECT_TRUE(e.find("Entpackter Inhalt größer als 8 MiB") !=
                          std::string::npos ||
                      e.find("lässt sich nicht eindeutig lesen") !=
                          std::string::npos)
              << e;
        }
      }
    }
  }
}

// The last section spelled every way (kit/reader_disagreement.h), a bomb
// under the content's number that no section lists: wherever PDFium, given
// a harmless payload instead, draws it, the bomb is refused before PDFium
// decodes it; whatever the page check refuses, it refuses in German,
// naming the page.
TEST(ReaderDisagreementTest, EverySpellingOfASectionIsReadAsPdfiumReadsIt) {
  const limits::ScopedBounds small({.content_bytes = 8 * kMiB});
  const std::string harmless = testkit::text_payload("NUTZLAST");
  const std::string bomb = testkit::stream_object(
      testkit::zlib_blanks(256 * kMiB), "/Filter /FlateDecode");
  for (const Base& base : bases()) {
    for (const testkit::Spelling& s : testkit::section_spellings()) {
      SCOPED_TRACE(base.label + std::string(": ") + s.name);
      std::string text;
      try {
        text = engine().extract_page_text(s.make(base.bytes, harmless), 0);
      } catch (const FolvaneError&) {
        // Not drawn at all.
      }
      const bool drawn = text.find("NUTZLAST") != std::string::npos;
      const Bytes file = s.make(base.bytes, bomb);
      for (const std::string& e :
           {testkit::error_of(
                [&] { engine().render_page_to_png(file, 0, 72); }),
            testkit::error_of([&] { engine().extract_page_text(file, 0); })}) {
        if (!drawn && e == "(kein Fehler)") continue;
        EXPECT_EQ(e.rfind("Seite 1: ", 0), 0u) << e;
        EXPECT_TRUE(
            e.find("Entpackter Inhalt größer als 8 MiB") != std::string::npos ||
            e.find("lässt sich nicht eindeutig lesen") != std::string::npos)
            << e;
      }
    }
  }
}

// AES-256-CBC with a fresh IV in front, PKCS#7 padding: how a file of
// security handler revision 6 keeps a stream, whatever its number.
std::string aes256(const std::string& key, const std::string& data) {
  std::string out(16 + data.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  RAND_bytes(o, 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), o);
  EVP_EncryptUpdate(ctx, o + 16, &n,
                    reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, o + 16 + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(16 + n + tail));
  return out;
}

// An encrypted file is checked on qpdf's model of the whole file, which
// reads a reference by its generation: there too the check follows a
// number as PDFium does, to the content and to the page.
TEST(ReaderDisagreementTest, EncryptedFilesAreReadByNumberToo) {
  const limits::ScopedBounds small({.content_bytes = 8 * kMiB});
  testkit::EncryptSpec spec;
  spec.user = "";
  testkit::PageSpec page;
  page.texts.push_back({72, 700, 12, "Seite eins"});
  const Bytes base = testkit::PdfBuilder().page(page).build(spec);
  QPDF q;
  q.processMemoryFile("base", reinterpret_cast<const char*>(base.data()),
                      base.size());
  const std::string key = q.getEncryptionKey();
  QPDFObjectHandle first = q.getAllPages().at(0);
  const int content = first.getKey("/Contents").getObjGen().getObj();
  const int size =
      static_cast<int>(q.getTrailer().getKey("/Size").getIntValue());
  const std::string trailer_rest =
      " /Root " + q.getTrailer().getKey("/Root").unparse() + " /Encrypt " +
      q.getTrailer().getKey("/Encrypt").unparse() + " /ID " +
      q.getTrailer().getKey("/ID").unparse();
  const std::string text(base.begin(), base.end());
  const std::string prev = std::to_string(XrefTable::last_start(text)->offset);
  // `data` encrypted as a stream object `number gen`, the page pointed at
  // it where `page_too`: the page is then written anew under generation 1.
  // The section lists the content under generation 1 too, or (`listed_0`)
  // under the 0 the page's reference names.
  const auto with = [&](const std::string& data, const std::string& filter,
                        bool page_too, bool listed_0) {
    std::string s = text + "\n";
    const int number = page_too ? size : content;
    const int gen = page_too ? 0 : 1;
    const std::string sealed = aes256(key, data);
    std::vector<std::pair<int, std::pair<std::size_t, int>>> rows;
    rows.push_back({number, {s.size(), listed_0 ? 0 : gen}});
    s += std::to_string(number) + " " + std::to_string(gen) + " obj\n<< " +
         filter + "/Length " + std::to_string(sealed.size()) + " >>\nstream\n" +
         sealed + "\nendstream\nendobj\n";
    if (page_too) {
      QPDFObjectHandle copy = first.shallowCopy();
      copy.replaceKey("/Contents", QPDFObjectHandle::newName("/Neu"));
      std::string dict = copy.unparse();
      dict.replace(dict.find("/Neu"), 4, std::to_string(number) + " 0 R");
      rows.push_back({first.getObjGen().getObj(), {s.size(), 1}});
      s += std::to_string(first.getObjGen().getObj()) + " 1 obj\n" + dict +
           "\nendobj\n";
    }
    const std::size_t xref = s.size();
    s += "xref\n";
    for (const auto& [n, where] : rows) {
      char entry[32];
      std::snprintf(entry, sizeof entry, "%010zu %05d n\r\n", where.first,
                    where.second);
      s += std::to_string(n) + " 1\n" + entry;
    }
    s += "trailer\n<< /Size " + std::to_string(size + 1) + trailer_rest +
         " /Prev " + prev + " >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
    return Bytes(s.begin(), s.end());
  };
  const std::string marker = "BT /F1 24 Tf 72 600 Td (NUTZLAST) Tj ET";
  for (const auto& [page_too, listed_0] :
       {std::pair{false, false}, std::pair{true, false},
        std::pair{false, true}}) {
    SCOPED_TRACE(page_too   ? "the page under generation 1"
                 : listed_0 ? "the content under generation 1, listed as 0"
                            : "the content under generation 1");
    // A definition its entry names under another generation cannot be
    // judged on qpdf's model, which reads it as nothing: the page is
    // refused, whatever it holds.
    const std::string unreadable =
        "Seite 1: Der Aufbau der Datei lässt sich nicht eindeutig lesen; die "
        "Seite wird nicht geladen";
    const Bytes harmless = with(marker, "", page_too, listed_0);
    if (listed_0) {
      EXPECT_EQ(
          testkit::error_of([&] { engine().extract_page_text(harmless, 0); }),
          unreadable);
    } else {
      EXPECT_NE(engine().extract_page_text(harmless, 0).find("NUTZLAST"),
                std::string::npos);
    }
    const Bytes bomb = with(testkit::zlib_blanks(256 * kMiB),
                            "/Filter /FlateDecode ", page_too, listed_0);
    EXPECT_EQ(
        testkit::error_of([&] { engine().render_page_to_png(bomb, 0, 72); }),
        listed_0 ? unreadable
                 : "Seite 1: Entpackter Inhalt größer als 8 MiB (Grenze für "
                   "entpackte Content-Streams)");
  }
}

}  // namespace
}  // namespace folvane
