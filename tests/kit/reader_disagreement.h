// Files that readers read differently, written byte by byte: each puts a
// payload (the full text of a stream object, "<< ... >>\nstream ...
// endstream") where one reader takes it as page 1's content while another
// (qpdf, or the file's own cross-reference data read as written) takes the
// content the page had: generations that references do not name, a number
// listed twice, cross-reference data qpdf cannot read, sections PDFium
// cannot read as written (and rebuilds the data by scanning the file),
// definitions no section lists, and updates every reader reads alike.
//
// The payload is a decode bomb for the page checks, a forged content after
// a signed revision for the signature checks; which reader draws it is
// told by drawing a visible payload (PDFium's render is the oracle), not
// by the construction's name.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "folvane/objects/document.h"

namespace folvane::testkit {

struct Disagreement {
  std::string name;
  // Whether PDFium takes the payload (the generator's own expectation,
  // checked against PDFium's answers).
  bool pdfium_draws;
  // Applied to the document before it is signed (the payload placed inside
  // the revision that is signed later); most constructions leave it as it
  // is.
  std::function<Bytes(const Bytes& base, const std::string& payload)> prepare;
  // The file: `base` (as prepared, and signed) with what makes readers part
  // ways appended.
  std::function<Bytes(const Bytes& base, const std::string& payload)> make;
};

// Every construction.
const std::vector<Disagreement>& disagreements();

// Damage every reader repairs alike: offsets that all miss their
// objects, a last section that cannot be read where "startxref" says, or
// that is cut short (readers then take the revision before). Each is
// applied to a file whose page 1 content was defined anew in an update
// (the first definition still in the bytes), so that a reader that
// rebuilds the data must take the one the others take.
struct Damage {
  std::string name;
  // Whether qpdf repairs it in a file of cross-reference streams too (it
  // rebuilds its table only where it finds a classic trailer).
  bool in_streams;
  std::function<Bytes(const Bytes& updated)> make;
};
std::vector<Damage> damages();
// `base` with page 1's content defined anew as `payload` in an update of
// the file's own kind (a classic section, or a cross-reference stream).
Bytes content_updated(const Bytes& base, const std::string& payload);

// The last section written out of its parts ("xref" and its end of line, a
// subsection header, the ends of its entries), each spelled the ways
// writers and attackers spell them, alone and drawn together: it lists
// page 1's content where it stood, after a payload under the same number
// that no section lists. Whether PDFium reads such a section as written or
// rebuilds the data (and takes the payload) is for PDFium to tell.
struct Spelling {
  std::string name;
  std::function<Bytes(const Bytes& base, const std::string& payload)> make;
};
std::vector<Spelling> section_spellings();

// A stream object's text holding `data` as stored, with `entries` (PDF
// syntax) in its dictionary besides /Length.
std::string stream_object(const std::string& data,
                          const std::string& entries = "");

// A payload that draws `text` in Helvetica at 24 points (font /F1 of the
// page) where page 1 shows its text.
std::string text_payload(const std::string& text);

// One page showing `text`, written the two ways producers write: a
// classic table, or (`packed`) object streams and a cross-reference
// stream.
Bytes disagreement_base(const std::string& text, bool packed);

// Two pages saying "Geheim auf Seite eins" and "... zwei"; the
// cross-reference table lists objects 3 and 4 a second time in an
// overlapping subsection ("0 8", then "3 2") that sends object 3, page
// `unreadable` (0 or 1), to the offset of object 4. The viewer follows the
// later entry and cannot load that page; other readers follow the first
// and show it with its word.
Bytes overlapping_xref_pdf(std::size_t unreadable);

}  // namespace folvane::testkit
