// Files whose readers part ways on what page 1 draws
// (kit/reader_disagreement.h), each in both forms producers write: the page
// check reads what PDFium draws, or every candidate, and a bomb in what PDFium
// draws is refused in German before PDFium decodes it.
#include "kit/reader_disagreement.h"

#include <gtest/gtest.h>

#include <string>

#include "folvane/base/error.h"
#include "folvane/engine/engine.h"
#include "kit/bombs.h"
#include "kit/check.h"
#include "objects/decode_limits.h"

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

}  // namespace
}  // namespace folvane
