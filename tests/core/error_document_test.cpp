/*
 * Checks the exact German display texts of FolvaneError and its helper constructors, and how they
 * treat non-UTF-8 paths and a German message locale. Also checks the lightweight PdfDocument built
 * from raw bytes: its header check, its page-count estimate and the size_human formatter. Each
 * case table runs through a single loop that compares texts or values exactly.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "folvane/base/error.h"
#include "folvane/objects/document.h"
#include "kit/check.h"

namespace folvane {
namespace {

using testkit::bytes_of;

TEST(FolvaneErrorTest, DisplayTextsAreExact) {
  struct Case {
    FolvaneError error;
    const char* text;
  } cases[] = {
      {FolvaneError::file_not_found("/x/a.pdf"),
       "Datei nicht gefunden: /x/a.pdf"},
      {FolvaneError::invalid_pdf("kaputt"), "Ungültiges PDF-Format: kaputt"},
      {FolvaneError::password_required(), "Passwort erforderlich"},
      {FolvaneError::wrong_password(), "Falsches Passwort"},
      {FolvaneError::page_out_of_range(5, 4),
       "Seite 5 nicht vorhanden (Dokument hat 4 Seiten)"},
      {FolvaneError::render("r"), "Rendering-Fehler: r"},
      {FolvaneError::search("s"), "Suchfehler: s"},
      {FolvaneError::invalid_regex("a(", "missing )"),
       "Ungültiger Regex-Ausdruck 'a(': missing )"},
      {FolvaneError::edit("e"), "Bearbeitungsfehler: e"},
      {FolvaneError::compression("c"), "Komprimierungsfehler: c"},
      {FolvaneError::merge_split("m"), "Merge/Split-Fehler: m"},
      {FolvaneError::redaction("x"), "Schwärzungsfehler: x"},
      {FolvaneError::signature("g"), "Signaturfehler: g"},
      {FolvaneError::ocr("o"), "OCR-Fehler: o"},
      {FolvaneError::io(std::error_code(2, std::system_category())),
       "IO-Fehler: No such file or directory (os error 2)"},
      {FolvaneError::feature_unavailable("ocr"),
       "Feature nicht verfügbar: ocr"},
      {FolvaneError::encryption("v"), "Verschlüsselungsfehler: v"},
      {save_failed_error("d"),
       "Bearbeitungsfehler: Dokument speichern fehlgeschlagen: d"},
      {pdf_save_error("w"),
       "Bearbeitungsfehler: PDF speichern fehlgeschlagen: w"},
  };
  // what() must equal the full text, prefix and detail included.
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

TEST(FolvaneErrorTest, TextsStayReadable) {
  // A path that is not UTF-8 is shown with replacement characters.
  EXPECT_STREQ(FolvaneError::file_not_found("/x/a\xff.pdf").what(),
               "Datei nicht gefunden: /x/a\uFFFD.pdf");
  // The operating system's description is the English one, also when the
  // program runs with a German message locale.
  // The locale is compiled for the test when the system has none.
  testkit::TempDir dir;
  // localedef compiles a German UTF-8 locale into the temporary directory; LOCPATH then makes
  // setlocale look there.
  const auto made = testkit::run("localedef -i de_DE -f UTF-8 " +
                                 (dir.path() / "de_DE.UTF-8").string());
  const char* previous = std::setlocale(LC_MESSAGES, nullptr);
  // The previous locale name is copied because the next setlocale call may overwrite the returned
  // string; "C" is used when none is reported.
  const std::string saved = previous ? previous : "C";
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  const bool german = std::setlocale(LC_MESSAGES, "de_DE.UTF-8") != nullptr;
  const std::string text = os_error_text(2);
  const std::string io =
      FolvaneError::io(std::error_code(2, std::system_category())).what();
  // Locale and LOCPATH are restored before any assertion or skip, so later tests run with the
  // original settings.
  std::setlocale(LC_MESSAGES, saved.c_str());
  ::unsetenv("LOCPATH");
  // Without the German locale the check proves nothing, so the test is skipped and shows
  // localedef's output.
  if (!german) GTEST_SKIP() << "no German locale: " << made.output;
  EXPECT_EQ(text, "No such file or directory (os error 2)");
  EXPECT_EQ(io, "IO-Fehler: No such file or directory (os error 2)");
}

TEST(PdfDocumentTest, HeaderCheck) {
  // Exactly the four bytes "%PDF" are enough: they pass the header check, and the estimate reports
  // one page.
  EXPECT_EQ(PdfDocument::from_bytes_with_path(bytes_of("%PDF"), "a").page_count,
            1u);
  struct Case {
    const char* data;
    const char* message;
  } bad[] = {
      {"", "Ungültiges PDF-Format: Datei zu klein für ein gültiges PDF"},
      {"%PD", "Ungültiges PDF-Format: Datei zu klein für ein gültiges PDF"},
      {"%pdf-1.7",
       "Ungültiges PDF-Format: Kein gültiger PDF-Header (%PDF) gefunden"},
      {" %PDF-1.7",
       "Ungültiges PDF-Format: Kein gültiger PDF-Header (%PDF) gefunden"},
  };
  // Inputs shorter than four bytes fail as too small; a lowercase header or one after a space
  // fails the header check, so the marker must sit at offset 0 with exact case.
  for (const auto& c : bad) {
    try {
      PdfDocument::from_bytes_with_path(bytes_of(c.data), "x");
      ADD_FAILURE() << "accepted " << c.data;
    } catch (const FolvaneError& e) {
      EXPECT_EQ(e.kind(), FolvaneError::Kind::InvalidPdf);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A match counts when "/Type /Page" is followed by a space, a newline or the end, which gives 3
// for the first body. "/Pages", "/PageS", "/Pagesx" and the spaceless "/Type/Page" do not count,
// and the estimate never falls below one page.
TEST(PdfDocumentTest, PageEstimate) {
  struct Case {
    const char* body;
    std::size_t count;
  } cases[] = {
      {"%PDF /Type /Pages /Type /Page /Type /Page\n/Type /Page", 3},
      {"%PDF /Type /Pages", 1},
      {"%PDF /Type /Pagesx /Type /PageS", 1},
      {"%PDF /Type /Page\n", 1},
      {"%PDF /Type/Page /Type/Page", 1},
      {"%PDF /Type /Page /Type /Page", 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        PdfDocument::from_bytes_with_path(bytes_of(c.body), "p").page_count,
        c.count)
        << c.body;
}

// Below 1024 bytes the count is shown as is; KB and MB use one decimal and GB two. The unit
// changes only at the exact power of 1024, so 1048575 is still 1024.0 KB.
TEST(PdfDocumentTest, SizeHuman) {
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {{0, "0 B"},
               {512, "512 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"},
               {3355443, "3.2 MB"},
               {1073741824, "1.00 GB"},
               {1149239296, "1.07 GB"}};
  // 3355443 / 1048576 ≈ 3.19999 rounds to 3.2 MB, and 1149239296 / 1073741824 ≈ 1.0703 rounds to
  // 1.07 GB.
  for (const auto& c : cases) EXPECT_EQ(size_human(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace folvane
