// Creating form fields on the object level: PDFium can fill and flatten
// fields but cannot add one, so a new field is written into the document's
// objects with qpdf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "folvane/objects/document.h"

namespace folvane::forms {

// The field to create.
struct FormFieldSpec {
  std::string name;  // partial name /T (UTF-8)
  std::size_t page_index = 0;
  // Lower-left corner and size of the widget in user space, points.
  double x = 0, y = 0, width = 0, height = 0;
  bool is_checkbox = false;  // else a single-line text field
  // Degrees (0, 90, 180, 270) the widget turns counterclockwise against the
  // page (/MK /R): a page shown turned gets fields that read upright.
  int rotation = 0;
};

// Throws what add_form_field throws for the request itself (an empty name,
// a size of zero or less), before any document is read.
void check_request(const FormFieldSpec& spec);

// Adds one merged field and widget annotation (text field or unchecked check
// box, no appearance stream: /NeedAppearances asks viewers to draw it) to
// the page and to the catalog's /AcroForm, creating the /AcroForm with a
// Helvetica resource when the document has none. Throws FolvaneError: Edit
// for an empty name, a size of zero or less, a name that a top-level field
// already has, unreadable bytes or a damaged catalog or page; PageOutOfRange
// for a page that does not exist.
Bytes add_form_field(std::span<const std::uint8_t> doc,
                     const FormFieldSpec& spec);

// The maximum lengths (/MaxLen) that widgets of page `page_index` (0-based,
// as PDFium numbers pages) take from a field ancestor, by annotation index:
// only widgets that do not set one themselves and whose field tree does.
// Empty when the bytes or the page cannot be read.
std::map<std::size_t, std::uint32_t> inherited_max_lengths(
    std::span<const std::uint8_t> doc, std::size_t page_index);

// A field's type (/FT) is inherited like its other attributes, but PDFium
// looks for it only on the field itself and its parent: a field whose type
// a node further up sets is no field there (listed as a widget alone, not
// to be filled). `doc` with the type written on every such field, as the
// value it inherits, appended as an update; nullopt when there is none or
// the bytes cannot be read.
std::optional<Bytes> with_field_types_in_reach(
    std::span<const std::uint8_t> doc);

// Check boxes and radio buttons whose appearance state (/AS) or value (/V)
// a form-filling step wrote as a string, where both must be names (readers
// refuse the document otherwise), on the pages `pages` (0-based): `doc`
// with them written as names (a /V string that is no state of the field
// becomes the state of its checked widget), appended as an update; nullopt
// when there is none or the bytes cannot be read. PDFium writes the states
// of the widgets it turns off so, also when it draws the appearances of a
// page's widgets while filling another field.
std::optional<Bytes> with_button_states_as_names(
    std::span<const std::uint8_t> doc, std::span<const std::uint64_t> pages);

}  // namespace folvane::forms
