/*
 * Builds the program's error values: each named factory passes a kind and its text (for some kinds
 * a regex message or page numbers instead) to one constructor. That constructor composes the
 * German display text once, at construction, through display_for. Operating-system errors become
 * text with an English description and the errno number appended. The two save helpers wrap their
 * text as edit errors.
 */
#include "folvane/base/error.h"

#include <locale.h>
#include <string.h>

#include <cstring>

#include "folvane/base/utf.h"

namespace folvane {

namespace {

// Each kind puts its own German label before `text`. PasswordRequired and WrongPassword ignore
// `text`, PageOutOfRange uses only the page numbers, and InvalidRegex is the only kind that also
// shows `message`. Limit and Attachment show their text unchanged.
std::string display_for(FolvaneError::Kind kind, const std::string& text,
                        const std::string& message, std::size_t page,
                        std::size_t total) {
  using K = FolvaneError::Kind;
  switch (kind) {
    case K::FileNotFound:
      // A path may hold bytes that are not UTF-8; the text the user reads
      // (and the JSON reply that carries it) must not.
      return "Datei nicht gefunden: " + utf::replace_invalid_utf8(text);
    case K::InvalidPdf:
      return "Ungültiges PDF-Format: " + text;
    case K::PasswordRequired:
      return "Passwort erforderlich";
    case K::WrongPassword:
      return "Falsches Passwort";
    case K::PageOutOfRange:
      return "Seite " + std::to_string(page) +
             " nicht vorhanden (Dokument hat " + std::to_string(total) +
             " Seiten)";
    case K::Render:
      return "Rendering-Fehler: " + text;
    case K::Search:
      return "Suchfehler: " + text;
    case K::InvalidRegex:
      return "Ungültiger Regex-Ausdruck '" + text + "': " + message;
    case K::Edit:
      return "Bearbeitungsfehler: " + text;
    case K::Compression:
      return "Komprimierungsfehler: " + text;
    case K::MergeSplit:
      return "Merge/Split-Fehler: " + text;
    case K::Redaction:
      return "Schwärzungsfehler: " + text;
    case K::Signature:
      return "Signaturfehler: " + text;
    case K::Ocr:
      return "OCR-Fehler: " + text;
    case K::Io:
      return "IO-Fehler: " + text;
    case K::FeatureUnavailable:
      return "Feature nicht verfügbar: " + text;
    case K::Encryption:
      return "Verschlüsselungsfehler: " + text;
    case K::Limit:
    case K::Attachment:
      return text;
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return text;
}

}  // namespace

// display_ is composed from the stored members rather than from the parameters, which have been
// moved from by then; it relies on those members being declared before display_.
FolvaneError::FolvaneError(Kind kind, std::string text, std::string message,
                           std::size_t page, std::size_t total)
    : kind_(kind),
      text_(std::move(text)),
      message_(std::move(message)),
      page_(page),
      total_(total),
      display_(display_for(kind_, text_, message_, page_, total_)) {}

FolvaneError FolvaneError::file_not_found(std::string path) {
  return {Kind::FileNotFound, std::move(path)};
}
FolvaneError FolvaneError::invalid_pdf(std::string text) {
  return {Kind::InvalidPdf, std::move(text)};
}
FolvaneError FolvaneError::password_required() {
  return {Kind::PasswordRequired, {}};
}
FolvaneError FolvaneError::wrong_password() {
  return {Kind::WrongPassword, {}};
}
FolvaneError FolvaneError::page_out_of_range(std::size_t page,
                                             std::size_t total) {
  return {Kind::PageOutOfRange, {}, {}, page, total};
}
FolvaneError FolvaneError::page_index_out_of_range(std::size_t index,
                                                   std::size_t total) {
  // Turns a zero-based index into a page number, so index 4 reports page 5. The all-ones value is
  // passed through unchanged, since adding one to it would wrap to page 0.
  const std::size_t page =
      index == static_cast<std::size_t>(-1) ? index : index + 1;
  return page_out_of_range(page, total);
}
FolvaneError FolvaneError::render(std::string text) {
  return {Kind::Render, std::move(text)};
}
FolvaneError FolvaneError::search(std::string text) {
  return {Kind::Search, std::move(text)};
}
FolvaneError FolvaneError::invalid_regex(std::string pattern,
                                         std::string message) {
  return {Kind::InvalidRegex, std::move(pattern), std::move(message)};
}
FolvaneError FolvaneError::edit(std::string text) {
  return {Kind::Edit, std::move(text)};
}
FolvaneError FolvaneError::compression(std::string text) {
  return {Kind::Compression, std::move(text)};
}
FolvaneError FolvaneError::merge_split(std::string text) {
  return {Kind::MergeSplit, std::move(text)};
}
FolvaneError FolvaneError::redaction(std::string text) {
  return {Kind::Redaction, std::move(text)};
}
FolvaneError FolvaneError::signature(std::string text) {
  return {Kind::Signature, std::move(text)};
}
FolvaneError FolvaneError::ocr(std::string text) {
  return {Kind::Ocr, std::move(text)};
}
// The code becomes text through os_error_text, so system and generic codes carry an English
// description and their number.
FolvaneError FolvaneError::io(const std::error_code& ec) {
  return {Kind::Io, os_error_text(ec)};
}
FolvaneError FolvaneError::feature_unavailable(std::string feature) {
  return {Kind::FeatureUnavailable, std::move(feature)};
}
FolvaneError FolvaneError::encryption(std::string text) {
  return {Kind::Encryption, std::move(text)};
}
FolvaneError FolvaneError::limit(std::string text) {
  return {Kind::Limit, std::move(text)};
}
FolvaneError FolvaneError::attachment(std::string text) {
  return {Kind::Attachment, std::move(text)};
}

std::string os_error_text(int errno_value) {
  // The description is always the English one: the shell sets LC_MESSAGES
  // from the environment (for GTK's own texts), and strerror would then
  // answer in the user's language. strerror_l with the C locale does not.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // If the C locale could not be created, strerror_r into a local buffer stands in, and its text
  // may then come in the user's language.
  std::string desc;
  if (c_locale) {
    desc = strerror_l(errno_value, c_locale);
  } else {
    char buf[256];
    desc = strerror_r(errno_value, buf, sizeof buf);
  }
  // Example: errno 2 gives "No such file or directory (os error 2)".
  return desc + " (os error " + std::to_string(errno_value) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // Only system and generic codes hold errno values; codes of any other category use their
  // category's own message.
  if (ec.category() == std::system_category() ||
      ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

// Both wrappers make Edit errors, so the user reads "Bearbeitungsfehler: Dokument speichern
// fehlgeschlagen: " followed by the given text.
FolvaneError save_failed_error(const std::string& binding_error) {
  return FolvaneError::edit("Dokument speichern fehlgeschlagen: " +
                            binding_error);
}

FolvaneError pdf_save_error(const std::string& io_error) {
  return FolvaneError::edit("PDF speichern fehlgeschlagen: " + io_error);
}

}  // namespace folvane
