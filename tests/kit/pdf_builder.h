// Test fixture builder: writes small PDFs through qpdf so tests can state
// exactly what a document holds (offset boxes, /Rotate, text, images, links,
// outlines, attachments, form fields, encryption).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "folvane/objects/document.h"

namespace folvane::testkit {

struct TextSpec {
  double x = 72, y = 720;  // user space
  double size = 12;
  std::string text;  // UTF-8; Latin-1 characters are written in WinAnsi
};

struct ImageSpec {
  double x = 72, y = 72, w = 100, h = 100;  // placement in user space
  int px_w = 4, px_h = 4;                   // pixel size
  std::array<std::uint8_t, 3> rgb{255, 0, 0};
};

struct LinkSpec {
  double x = 72, y = 72, w = 100, h = 20;
  std::string uri{};   // URI action when non-empty
  int dest_page = -1;  // else an internal GoTo to this 0-based page
  // How the internal destination is written: an explicit /Dest array, a
  // /GoTo action, a name in the catalog's /Names /Dests tree, or a name in
  // the older /Dests dictionary of the catalog.
  enum class Kind { Dest, GoTo, NamedTree, NamedDict } kind = Kind::Dest;
};

// An extra simple font resource for raw content (extra_content), e.g. with a
// ToUnicode map that sends codes to characters beyond WinAnsi.
struct FontSpec {
  std::string name = "/F2";  // resource name
  std::string base_font = "Helvetica";
  std::string to_unicode;  // CMap source of a /ToUnicode stream, if any
  // Further entries of the font dictionary in PDF syntax, e.g.
  // "/FirstChar 65 /LastChar 90 /Widths [...]".
  std::string entries{};
};

struct PageSpec {
  double width = 612, height = 792;
  double x0 = 0, y0 = 0;                        // media box origin
  std::optional<std::array<double, 4>> crop{};  // llx lly urx ury
  int rotate = 0;
  std::vector<TextSpec> texts{};
  std::vector<ImageSpec> images{};
  std::vector<LinkSpec> links{};
  std::string extra_content{};    // appended raw content operators
  std::vector<FontSpec> fonts{};  // extra font resources
};

struct OutlineSpec {
  std::string title;
  int page = 0;
  std::vector<OutlineSpec> children{};
};

struct FieldSpec {
  enum class Kind { Text, Checkbox } kind = Kind::Text;
  std::string name;
  int page = 0;
  std::array<double, 4> rect{72, 600, 272, 620};
  std::string value;  // text value, or "Yes"/"Off" for a checkbox
};

struct EncryptSpec {
  enum class Method { Aes256, Aes128, Rc4_128 } method = Method::Aes256;
  std::string user;
  std::string owner = "owner";
};

class PdfBuilder {
 public:
  PdfBuilder& page(PageSpec spec);
  // n pages of distinct sizes: page i is (200 + 10 i) x (300 + 10 i) points
  // with the text "Seite {i+1}", so order is visible after edits.
  PdfBuilder& numbered_pages(int n);
  PdfBuilder& outline(OutlineSpec spec);
  // The first two top-level outline items point at each other as /Next.
  PdfBuilder& circular_outline();
  PdfBuilder& attachment(std::string name, std::string data);
  PdfBuilder& field(FieldSpec spec);
  PdfBuilder& info(std::string key, std::string value);  // e.g. "/Title"
  PdfBuilder& xmp(std::string xml);

  Bytes build(const std::optional<EncryptSpec>& encrypt = std::nullopt) const;

 private:
  std::vector<PageSpec> pages_;
  std::vector<OutlineSpec> outlines_;
  bool circular_ = false;
  std::vector<std::pair<std::string, std::string>> attachments_;
  std::vector<FieldSpec> fields_;
  std::vector<std::pair<std::string, std::string>> info_;
  std::string xmp_;
};

// One page of the given size with one line of text.
Bytes simple_pdf(int pages = 1, double width = 612, double height = 792);

// One real-looking A4 page: 45 lines of text with umlauts, an image and some
// vector graphics (what the benchmarks measure on).
Bytes report_page_pdf();

// Three pages of which the middle one cannot be loaded (its page-tree kid is
// a string); pages 0 and 2 measure 300 x 400 and 310 x 410 points and show
// "Hallo". Written by hand: qpdf would repair the page tree.
Bytes damaged_page_pdf();

// `pdf` with the /Contents of page `page` (0-based) made an array of its
// stream and a reference to an object the file does not hold, as a
// damaged file has it (written through qpdf's QDF form and fix-qdf).
Bytes with_missing_content_stream(const Bytes& pdf, int page);

// Small files that ask an edit for far more work than their size: one page
// whose content is `content` (compressed), its font /F1 given the entries
// of the dictionary `font_entries` ("<< /Widths [...] >>", each value an
// object of its own), object streams as most files have them.
Bytes with_page_content(const std::string& content,
                        const std::string& font_entries = "");
// A string of `letters` letters shown on the page after "the start".
Bytes long_string_pdf(std::size_t letters);
// A font with `count` /Widths entries showing one short line of text.
Bytes many_widths_pdf(int count);
// 15 lines "the cat and the dog and the bird" (45 times "the").
Bytes repeated_word_pdf();

}  // namespace folvane::testkit
