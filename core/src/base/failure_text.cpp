/*
 * Turns exceptions from the engine and its libraries into German text for the user. failure_text
 * dispatches on the exception's type: the program's own errors keep their display text, and qpdf
 * exceptions are matched first by their message detail and then by qpdf's error code. System
 * errors become OS error text, and other exceptions are matched by their what() text against the
 * kKnown table. The qpdf, system and table-matched failures are logged in their original wording
 * under one target before translation, and text that matches nothing passes through unchanged.
 */
#include "folvane/base/failure_text.h"

#include <qpdf/Constants.h>

#include <charconv>
#include <new>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFSystemError.hh>
#include <system_error>

#include "folvane/base/error.h"
#include "folvane/base/log.h"

namespace folvane {
namespace {

constexpr std::string_view kLogTarget = "folvane_core::failure";

// Known failures, by a piece of the library's text (compared without
// regard to ASCII case). The first entry that fits wins: the more special
// ones stand first.
struct Known {
  // A lookup given a source tries only the entries of that source, so "unsupported" translates
  // differently for qpdf and for OpenSSL.
  FailureSource source;
  // Matched anywhere in the text; with no source known, only pieces that hold a space are tried.
  std::string_view piece;
  const char* german;
};
// Order matters within a source: "startxref" stands before "xref", because a text naming startxref
// also holds xref and would otherwise get the less specific translation.
constexpr Known kKnown[] = {
    // qpdf
    {FailureSource::Pdf, "unable to find trailer dictionary",
     "kein Trailer gefunden, die beschädigte Datei ist nicht "
     "wiederherstellbar"},
    {FailureSource::Pdf, "excessively deeply nested",
     "zu tief verschachtelte Datenstruktur"},
    {FailureSource::Pdf, "can't find PDF header", "keine PDF-Datei"},
    {FailureSource::Pdf, "unable to find /Root", "kein Dokumentkatalog"},
    {FailureSource::Pdf, "invalid password", "falsches Passwort"},
    {FailureSource::Pdf, "too many warnings",
     "zu viele Fehler, die Datei ist zu stark beschädigt"},
    {FailureSource::Pdf, "loop detected", "Schleife in der Dateistruktur"},
    {FailureSource::Pdf, "object stream", "Objektstrom nicht lesbar"},
    {FailureSource::Pdf, "startxref", "Querverweistabelle nicht gefunden"},
    {FailureSource::Pdf, "xref", "Querverweistabelle nicht lesbar"},
    {FailureSource::Pdf, "EOF", "die Datei endet unerwartet"},
    {FailureSource::Pdf, "decod", "Datenstrom nicht dekodierbar"},
    {FailureSource::Pdf, "unsupported", "nicht unterstützte PDF-Funktion"},
    {FailureSource::Pdf, "unexpected", "unerwartetes Zeichen an dieser Stelle"},
    // OpenSSL
    {FailureSource::Crypto, "mac verify failure",
     "falsches Passwort (die Prüfsumme der Datei stimmt nicht)"},
    {FailureSource::Crypto, "bad decrypt",
     "Entschlüsselung fehlgeschlagen (falsches Passwort?)"},
    {FailureSource::Crypto, "unsupported", "nicht unterstütztes Verfahren"},
    {FailureSource::Crypto, "asn1", "ungültige ASN.1-Kodierung"},
    {FailureSource::Crypto, "wrong tag", "ungültige ASN.1-Kodierung"},
    {FailureSource::Crypto, "header too long", "ungültige ASN.1-Kodierung"},
    {FailureSource::Crypto, "not enough data", "Daten unvollständig"},
    {FailureSource::Crypto, "decode error", "Dekodierung fehlgeschlagen"},
    // The JSON reader
    {FailureSource::Json, "surrogate",
     "Text mit einem unvollständigen UTF-16-Ersatzzeichenpaar (Surrogat)"},
    {FailureSource::Json, "invalid literal",
     "ungültiger Wert (JSON kennt kein NaN, kein Infinity)"},
    {FailureSource::Json, "invalid number", "ungültige Zahl"},
    {FailureSource::Json, "unexpected end of input",
     "die Angabe endet unerwartet"},
    {FailureSource::Json, "type must be", "Wert hat den falschen Typ"},
    {FailureSource::Json, "invalid UTF-8", "kein gültiges UTF-8"},
    // libspng, libjpeg-turbo
    {FailureSource::Image, "not a jpeg", "keine JPEG-Datei"},
    {FailureSource::Image, "premature end", "die Bilddaten enden unerwartet"},
    {FailureSource::Image, "truncated", "die Bilddaten enden unerwartet"},
    {FailureSource::Image, "signature", "keine PNG-Datei"},
    {FailureSource::Image, "crc", "Prüfsumme der Bilddaten falsch"},
    {FailureSource::Image, "too large", "Bild zu groß"},
};

// Used when no table entry fits. System, and any value outside the enumerators, gives
// "Systemfehler".
const char* fallback(FailureSource source) {
  switch (source) {
    case FailureSource::Pdf:
      return "die PDF-Datei ist beschädigt oder nicht lesbar";
    case FailureSource::Crypto:
      return "Kryptografiefehler";
    case FailureSource::Json:
      return "kein gültiges JSON";
    case FailureSource::Image:
      return "Bilddaten beschädigt oder in einem nicht unterstützten Format";
    case FailureSource::System:
      break;
  }
  return "Systemfehler";
}

// Labels the log line that translated_failure writes before translating.
const char* source_name(FailureSource source) {
  switch (source) {
    case FailureSource::Pdf:
      return "PDF-Bibliothek";
    case FailureSource::Crypto:
      return "OpenSSL";
    case FailureSource::Json:
      return "JSON";
    case FailureSource::Image:
      return "Bild-Codec";
    case FailureSource::System:
      break;
  }
  return "System";
}

// Only ASCII letters are folded; bytes of UTF-8 sequences must match exactly. An empty piece
// matches any text, an empty one included.
bool contains_nocase(std::string_view text, std::string_view piece) {
  auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (piece.size() > text.size()) return false;
  for (std::size_t i = 0; i + piece.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < piece.size() && lower(text[i + k]) == lower(piece[k])) ++k;
    if (k == piece.size()) return true;
  }
  return false;
}

// With no source known, only pieces of several English words count: a
// single word such as "EOF" may stand in a German text of the engine too.
const Known* known(std::string_view text, const FailureSource* only = nullptr) {
  // Example: with no source, "unexpected end of input" can match, but "EOF", "xref" or
  // "unsupported" cannot, because they hold no space.
  for (const Known& k : kKnown)
    if ((only != nullptr ? k.source == *only
                         : k.piece.find(' ') != std::string_view::npos) &&
        contains_nocase(text, k.piece))
      return &k;
  return nullptr;
}

// The JSON reader names where it stopped: "at line 1, column 9".
std::string json_position(std::string_view text) {
  const auto at = text.find("at line ");
  if (at == std::string_view::npos) return {};
  unsigned line = 0, column = 0;
  const char* p = text.data() + at + 8;
  const char* end = text.data() + text.size();
  auto [q, ec] = std::from_chars(p, end, line);
  const std::string_view sep = ", column ";
  if (ec != std::errc() ||
      std::string_view(q, static_cast<std::size_t>(end - q)).rfind(sep, 0) != 0)
    return {};
  if (std::from_chars(q + sep.size(), end, column).ec != std::errc()) return {};
  return " (Zeile " + std::to_string(line) + ", Spalte " +
         std::to_string(column) + ")";
}

std::string qpdf_text(const QPDFExc& e) {
  const FailureSource pdf = FailureSource::Pdf;
  log::warn(kLogTarget, std::string("PDF-Bibliothek: ") + e.what());
  // The table is matched against the message detail alone; when no Pdf entry fits, qpdf's error
  // code picks a coarser text, and an unknown code falls back to the general PDF text.
  if (const Known* k = known(e.getMessageDetail(), &pdf)) return k->german;
  switch (e.getErrorCode()) {
    case qpdf_e_password:
      return "falsches oder fehlendes Passwort";
    case qpdf_e_damaged_pdf:
      return "die PDF-Datei ist beschädigt";
    case qpdf_e_pages:
      return "der Seitenbaum ist fehlerhaft";
    case qpdf_e_object:
      return "ein Objekt hat einen unerwarteten Typ";
    case qpdf_e_unsupported:
      return "nicht unterstützte PDF-Funktion";
    case qpdf_e_system:
      return "Systemfehler beim Lesen der Datei";
    default:
      return fallback(pdf);
  }
}

}  // namespace

// The log keeps the untranslated text. Only entries of the given source are tried, and JSON
// failures also get the reader's line and column appended when the text names them.
std::string translated_failure(FailureSource source, std::string_view text) {
  log::warn(kLogTarget,
            std::string(source_name(source)) + ": " + std::string(text));
  const Known* k = known(text, &source);
  std::string german = k ? k->german : fallback(source);
  if (source == FailureSource::Json) german += json_position(text);
  return german;
}

std::string failure_text(const std::exception& e) {
  // The program's own errors are German already and are neither logged nor translated again.
  if (const auto* ours = dynamic_cast<const FolvaneError*>(&e))
    return ours->display();
  if (const auto* q = dynamic_cast<const QPDFExc*>(&e)) return qpdf_text(*q);
  // Tested before std::system_error and the what()-based paths, so qpdf's system failures report
  // their errno in the usual OS error form.
  if (const auto* s = dynamic_cast<const QPDFSystemError*>(&e)) {
    log::warn(kLogTarget, std::string("PDF-Bibliothek: ") + e.what());
    return os_error_text(s->getErrno());
  }
  if (const auto* s = dynamic_cast<const std::system_error*>(&e)) {
    log::warn(kLogTarget, std::string("System: ") + e.what());
    return os_error_text(s->code());
  }
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
    return "nicht genügend Arbeitsspeicher";
  // From here on the exception is known only by its what() text.
  const std::string_view text = e.what();
  // The JSON reader's exceptions name themselves: "[json.exception.…]".
  if (text.rfind("[json.exception.", 0) == 0)
    return translated_failure(FailureSource::Json, text);
  // qpdf also throws plain standard exceptions; the engine's own texts,
  // German already, pass as they are.
  if (const Known* k = known(text)) return translated_failure(k->source, text);
  // Reached when no multi-word piece fits: a text that starts with the library's name is still
  // treated as a PDF failure. It gets a single-word Pdf entry if one fits, otherwise the general
  // PDF text.
  if (text.rfind("QPDF", 0) == 0 || text.rfind("qpdf", 0) == 0)
    return translated_failure(FailureSource::Pdf, text);
  // Anything else, such as the engine's own German texts, is shown as it stands and is not logged.
  return std::string(text);
}

}  // namespace folvane
