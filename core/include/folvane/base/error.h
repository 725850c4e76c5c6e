// The error of every engine operation and of the signature, protection and
// patch modules. Its German display text is what the user finally reads:
// every command turns a failure into its reply text through what().
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <system_error>

namespace folvane {

class FolvaneError : public std::exception {
 public:
  // In declaration order; the numeric value is stable.
  enum class Kind {
    FileNotFound = 0,
    InvalidPdf,
    PasswordRequired,
    WrongPassword,
    PageOutOfRange,
    Render,
    Search,
    InvalidRegex,
    Edit,
    Compression,
    MergeSplit,
    Redaction,
    Signature,
    Ocr,
    Io,
    FeatureUnavailable,
    Encryption,
    // A decode limit of the document's data (decode_limits.h) was reached.
    Limit,
    // An embedded file could not be listed, read, added or removed; the
    // text names the attachment.
    Attachment,
  };

  // Variants carrying one text.
  static FolvaneError file_not_found(std::string path);
  static FolvaneError invalid_pdf(std::string text);
  static FolvaneError password_required();
  static FolvaneError wrong_password();
  static FolvaneError page_out_of_range(std::size_t page, std::size_t total);
  // The same from a 0-based index: the page number is index + 1, held at the
  // largest value for the largest index instead of wrapping to 0.
  static FolvaneError page_index_out_of_range(std::size_t index,
                                              std::size_t total);
  static FolvaneError render(std::string text);
  static FolvaneError search(std::string text);
  static FolvaneError invalid_regex(std::string pattern, std::string message);
  static FolvaneError edit(std::string text);
  static FolvaneError compression(std::string text);
  static FolvaneError merge_split(std::string text);
  static FolvaneError redaction(std::string text);
  static FolvaneError signature(std::string text);
  static FolvaneError ocr(std::string text);
  // The operating system's error, shown as "{description} (os error {n})".
  static FolvaneError io(const std::error_code& ec);
  static FolvaneError feature_unavailable(std::string feature);
  static FolvaneError encryption(std::string text);
  // The text is shown as it stands.
  static FolvaneError limit(std::string text);
  // The text is shown as it stands ("Anhang „a.txt“ ist bereits vorhanden").
  static FolvaneError attachment(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The variant's own payload: the text, the path, or for InvalidRegex the
  // pattern. Empty for the two password variants.
  const std::string& text() const noexcept { return text_; }
  // InvalidRegex only: the regular-expression engine's message.
  const std::string& message() const noexcept { return message_; }
  // PageOutOfRange only.
  std::size_t page() const noexcept { return page_; }
  std::size_t total() const noexcept { return total_; }

  // The German display text.
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  FolvaneError(Kind kind, std::string text, std::string message = {},
               std::size_t page = 0, std::size_t total = 0);

  Kind kind_;
  std::string text_;
  std::string message_;
  std::size_t page_ = 0;
  std::size_t total_ = 0;
  std::string display_;
};

// "{description} (os error {n})" with the English description of errno n.
std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& ec);

// Edit "Dokument speichern fehlgeschlagen: {}" from a PDFium error text.
FolvaneError save_failed_error(const std::string& binding_error);
// Edit "PDF speichern fehlgeschlagen: {}" from an I/O error message.
FolvaneError pdf_save_error(const std::string& io_error);

}  // namespace folvane
