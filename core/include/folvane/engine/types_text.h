// Engine records: page text, character layout, links, match rectangles, text
// comparison, invisible text layers and text search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folvane {

// Which text of a page is read: what the page shows, or what its hidden
// layers hold (optional content that is off when the document is opened),
// read on its own: a hidden glyph that stands where a shown one stands
// would otherwise be taken for a copy of it. Reading, searching and
// copying follow what is shown; removing a term for good (redaction)
// reaches the hidden layers too.
enum class TextLayers { Shown, Hidden };

// Why a whole-document edit or check (redaction, replacement, the check of
// a redaction) refuses: page `page` (0-based) cannot be read, and an edit
// that passed over it would report as done what it never looked at.
inline std::string unreadable_page_text(std::size_t page) {
  return "Seite " + std::to_string(page + 1) +
         " kann nicht gelesen werden; ohne sie bliebe die Bearbeitung "
         "unvollständig, das Dokument bleibt unverändert";
}

// Why the same refuses a page (0-based) that draws forms nested deeper
// than the viewer draws them: what they hold is read by other readers,
// but neither read nor changed here.
inline std::string deep_forms_page_text(std::size_t page) {
  return "Seite " + std::to_string(page + 1) +
         " zeichnet Formularobjekte, die tiefer verschachtelt sind, als der "
         "Betrachter sie liest; ihr Inhalt bliebe unbearbeitet, das Dokument "
         "bleibt unverändert";
}

// One kept character of a page (reply of get_page_text_layout).
struct TextChar {
  std::size_t index = 0;  // PDFium character index; skipped ones leave gaps
  std::string ch;         // one Unicode character as UTF-8
  double x = 0, y = 0;    // lower-left corner, view coordinates
  double width = 0, height = 0;
  std::size_t line = 0;  // 0-based line number
};

struct TextLayout {
  std::vector<TextChar> chars;
  std::size_t line_count = 0;  // last line number + 1; 0 without characters
  bool has_text = false;       // some kept character is not white space
};

// A character box (reply of get_page_char_rects, written as the array
// [index, ch, x, y, width, height]).
struct CharRect {
  std::size_t index = 0;
  std::string ch;
  double x = 0, y = 0;
  double width = 0, height = 0;
};

// A link area of a page. Exactly one of page_dest and uri is set.
struct PageLink {
  double x = 0, y = 0, width = 0, height = 0;  // view coordinates
  std::optional<std::size_t> page_dest;        // 0-based target page
  std::optional<std::string> uri;
  // A link into another file (a remote go-to, a launch, a go-to into an
  // embedded file): the file as the link names it (may be empty). Such a
  // link has neither a page nor an address of this document.
  std::optional<std::string> file;
};

// A stretch of a page text in UTF-8 bytes (as search hits report it).
struct TextMatch {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// A rectangle covering part of a match, view coordinates (written as the
// array [left, bottom, right, top]).
struct TextRect {
  double left = 0, bottom = 0, right = 0, top = 0;
};

// One row of a page-by-page text comparison.
struct PageComparison {
  std::size_t page = 0;
  std::string status;  // "identisch", "geändert", "nur-a" or "nur-b"
  std::size_t lines_added = 0;
  std::size_t lines_removed = 0;
};

// Text to embed invisibly on a page.
struct OcrLayerPage {
  std::size_t page_index = 0;
  std::string text;
};

// Options of search::search_in_text.
struct SearchOptions {
  std::size_t max_results = 0;    // 0: no limit
  std::size_t context_bytes = 0;  // context on each side of a match
  bool case_sensitive = false;
  bool use_regex = false;
};

// One occurrence of a query in a page text. Offsets are UTF-8 byte offsets
// into the original page text.
struct SearchHit {
  std::uint64_t page = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string matched_text;
  std::string context;
};

struct SearchResults {
  std::string query;
  std::vector<SearchHit> hits;  // page order, then position
  std::size_t total = 0;
};

}  // namespace folvane
