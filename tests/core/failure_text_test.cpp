// What another library reports in English reaches the user in German: the
// object model's reader, the JSON reader, OpenSSL and the system, each
// through the one translation, with the engine's own texts left alone.
#include "folvane/base/failure_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <qpdf/QPDFExc.hh>
#include <stdexcept>
#include <string>
#include <system_error>

#include "folvane/base/error.h"
#include "folvane/objects/forms.h"
#include "folvane/objects/pdfa.h"
#include "folvane/objects/protect.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "objects/content_stream.h"

namespace folvane {
namespace {

using testkit::bytes_of;

// Words of the libraries' own English texts.
void expect_german(const std::string& text) {
  // Each word is looked for as a case-sensitive substring, so a German text containing one of
  // these letter runs would fail too, while a capitalised "Error" would pass.
  for (const char* english :
       {"unable", "while", "ignoring", "dictionary", "nested", "damaged",
        "recovering", "failure", "error", "parse", "literal", "surrogate",
        "expected", "must"})
    EXPECT_EQ(text.find(english), std::string::npos)
        << "\"" << english << "\" in " << text;
}

// Each case is rethrown and caught as std::exception, so failure_text sees the thrown object
// through a base reference, the way a caller's catch block does, and its text must match exactly.
TEST(FailureTextTest, LibraryFailuresAreToldInGerman) {
  // Holding each failure as an exception_ptr lets exceptions of unrelated types share one array.
  // The label only names the case in failure output.
  const struct {
    const char* label;
    std::exception_ptr failure;
    std::string german;
  } cases[] = {
      {"qpdf: no trailer",
       std::make_exception_ptr(
           QPDFExc(qpdf_e_damaged_pdf, "dokument.pdf", "", 0,
                   "unable to find trailer dictionary while recovering damaged "
                   "file")),
       "kein Trailer gefunden, die beschädigte Datei ist nicht "
       "wiederherstellbar"},
      {"qpdf: nested too deep",
       std::make_exception_ptr(
           QPDFExc(qpdf_e_damaged_pdf, "dokument.pdf", "object 4 0", 17,
                   "ignoring excessively deeply nested data structure")),
       "zu tief verschachtelte Datenstruktur"},
      {"qpdf: a failure of its kind only",
       std::make_exception_ptr(QPDFExc(qpdf_e_pages, "dokument.pdf", "", 0,
                                       "something qpdf says about pages")),
       "der Seitenbaum ist fehlerhaft"},
      {"the JSON reader: NaN",
       std::make_exception_ptr(std::invalid_argument(
           "[json.exception.parse_error.101] parse error at line 1, column "
           "9: syntax error while parsing value - invalid literal; last "
           "read: '{\"a\":N'")),
       "ungültiger Wert (JSON kennt kein NaN, kein Infinity) (Zeile 1, "
       "Spalte 9)"},
      {"the JSON reader: a lone surrogate",
       std::make_exception_ptr(std::invalid_argument(
           "[json.exception.parse_error.101] parse error at line 2, column "
           "14: syntax error while parsing value - invalid string: "
           "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; "
           "last read: '\"\\uD800\"'")),
       "Text mit einem unvollständigen UTF-16-Ersatzzeichenpaar (Surrogat) "
       "(Zeile 2, Spalte 14)"},
      {"the system",
       std::make_exception_ptr(
           std::system_error(ENOENT, std::generic_category(), "open")),
       os_error_text(ENOENT)},
      {"memory", std::make_exception_ptr(std::bad_alloc()),
       "nicht genügend Arbeitsspeicher"},
      // Ours stay as they are.
      {"the engine's own text",
       std::make_exception_ptr(std::runtime_error("Seite nicht im Seitenbaum")),
       "Seite nicht im Seitenbaum"},
      {"a FolvaneError", std::make_exception_ptr(FolvaneError::edit("kaputt")),
       FolvaneError::edit("kaputt").display()},
  };
  // The loop runs every case even after one fails, because EXPECT_EQ does not stop the test.
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the label to any failed expectation inside this iteration.
    SCOPED_TRACE(c.label);
    try {
      // Rethrowing restores the original dynamic type, so failure_text can tell a QPDFExc from a
      // plain invalid_argument.
      std::rethrow_exception(c.failure);
    } catch (const std::exception& e) {
      EXPECT_EQ(failure_text(e), c.german);
    }
  }
  // OpenSSL failures come as text with no exception around them, so the crypto path is called
  // directly with its source named.
  EXPECT_EQ(
      translated_failure(FailureSource::Crypto,
                         "error:11800071:PKCS12 routines::mac verify failure"),
      "falsches Passwort (die Prüfsumme der Datei stimmt nicht)");
}

// The operations themselves, on what the object model's reader refuses: a
// file whose objects stand without a trailer, a content nested past the
// reader's depth. (A key file opened with the wrong password: the signing
// tests' expect_wrong_password_error.)
TEST(FailureTextTest, OperationsOnBrokenInputSayWhatHappenedInGerman) {
  // The three objects and %%EOF are present, but there is no xref table and no trailer, so the
  // reader has to try recovery and fails with the qpdf text tested above.
  const Bytes no_trailer = bytes_of(
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >>\n"
      "endobj\n%%EOF\n");
  // Only FolvaneError is caught; any other exception escapes and fails the test. "kein Fehler"
  // lacks the expected text, so an operation that succeeds also fails the check below.
  auto message = [](auto&& operation) {
    try {
      operation();
    } catch (const FolvaneError& e) {
      return std::string(e.what());
    }
    return std::string("kein Fehler");
  };
  // The same German text as the qpdf no-trailer case, so each operation must pass the reader's
  // failure through the one translation.
  const std::string trailer_text =
      "kein Trailer gefunden, die beschädigte Datei ist nicht "
      "wiederherstellbar";
  for (const std::string& text : {
           message([&] {
             protect::encrypt_document(no_trailer, "a", "b", true, {});
           }),
           message([&] { pdfa::convert_to_pdfa(no_trailer, "Titel"); }),
           message([&] {
             forms::FormFieldSpec spec;
             spec.name = "feld";
             // Name and size are valid, so the request checks that come before parsing pass and
             // the failure comes from reading the bytes.
             spec.width = spec.height = 20;
             forms::add_form_field(no_trailer, spec);
           }),
       }) {
    // find rather than equality, because an operation's message may wrap the translated text in a
    // prefix of its own.
    EXPECT_NE(text.find(trailer_text), std::string::npos) << text;
    expect_german(text);
  }

  // 600 opening brackets followed by 600 closing ones keep the content balanced, so nesting depth
  // is the only thing the reader can object to.
  const std::string deep =
      std::string(600, '[') + std::string(600, ']') + " pop";
  const std::string nested = message([&] { editor::parse_content(deep); });
  EXPECT_NE(nested.find("zu tief verschachtelte Datenstruktur"),
            std::string::npos)
      << nested;
  // The depth failure must also contain none of the library's English words.
  expect_german(nested);
}

}  // namespace
}  // namespace folvane
