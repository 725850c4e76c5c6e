// Shared test helpers: the one engine of the test process, temporary files,
// running external tools, and the soundness check for produced documents.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "folvane/engine/engine.h"
#include "folvane/objects/document.h"

namespace folvane::testkit {

// The engine, created once from the project's PDFium folder.
const PdfEngine& engine();

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and error together
};
CommandResult run(const std::string& shell_command);

// A fresh folder removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const Bytes& data) const;

 private:
  std::filesystem::path path_;
};

Bytes read_file(const std::filesystem::path& p);

// Whether the kernel grants this process a read lease on a file in `dir`
// (a local file system that keeps leases, and the right to take one): where
// it does not, open files are read whole and never mapped, and tests of
// mapped files have nothing to test.
bool file_leases_granted(const std::filesystem::path& dir);
// The whole file as text.
std::string text_of(const std::filesystem::path& p);

// The bytes of a text.
Bytes bytes_of(std::string_view text);

// The text of a document as `pdftotext` (poppler) extracts it, and as
// `mutool draw -F txt` (MuPDF) does.
std::string pdftotext(const Bytes& pdf);
std::string mutool_text(const Bytes& pdf);
// Every page's label as pikepdf (Debian's python3-pikepdf) reads it, in
// page order: "iv", "A-2", "17" (the page number where the document has no
// labels).
std::vector<std::string> page_labels(const Bytes& pdf);
// The lines of `mutool draw` (MuPDF rendering every page) that report an
// error; empty when MuPDF reads and draws the document without one.
std::string mutool_errors(const Bytes& pdf);

// What a strict reader finds wrong in the content streams of the document
// (every page, and every form, pattern, glyph procedure and appearance
// they reach), one line each: a token qpdf's tokenizer cannot read, a word
// that is no content operator (such as "Tf93.1", two tokens run
// together), and every warning `mutool draw` gives on the pages. Empty
// when every reader parses the content as written.
std::string content_syntax_problems(const Bytes& pdf);

// Documents printed by the producers people use: an HTML page printed by
// headless Chromium, and a flat OpenDocument text (.fodt) converted by
// LibreOffice. Both fail the test when the producer fails.
Bytes chromium_pdf(const std::string& html);
Bytes libreoffice_pdf(const std::string& fodt);
// Flat OpenDocument files (text .fodt, spreadsheet .fods, presentation
// .fodp: the extension of each name says which) converted by LibreOffice
// Writer, Calc and Impress in one run, in the order given.
std::vector<Bytes> libreoffice_pdfs(
    const std::vector<std::pair<std::string, std::string>>& named_documents);

// Reopens in PDFium, renders every page (at most the first 5) and runs
// `qpdf --check`; reports failures through GoogleTest.
void expect_sound_pdf(const Bytes& pdf, const std::string& label = "");

// `qpdf --check` passes without a single warning (stricter than
// expect_sound_pdf, which lets warnings through).
void expect_strict_check(const Bytes& pdf);

// The German text of the FolvaneError that `f` throws, or "(kein Fehler)".
std::string error_of(const std::function<void()>& f);

// The FolvaneError that `f` throws; a test failure when it throws none.
FolvaneError thrown_error(const std::function<void()>& f);

// For documents made with PdfBuilder::numbered_pages: the original 0-based
// page numbers in their current order, read from the page widths.
std::vector<int> order(const Bytes& pdf);

// Pixel (x, y) of an RGBA PNG.
struct Rgb {
  int r, g, b;
};
Rgb png_pixel(const Bytes& png, std::uint32_t x, std::uint32_t y);

// The colour at user point (x, y) of the first page, an unrotated 612 x 792
// page rendered at one pixel per point.
Rgb page_pixel(const Bytes& pdf, double x, double y);
bool is_red(Rgb c);
bool is_blue(Rgb c);
bool is_white(Rgb c);

}  // namespace folvane::testkit
