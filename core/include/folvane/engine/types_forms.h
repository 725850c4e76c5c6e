// Engine records: interactive form fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace folvane {

// One widget annotation of a page with the form field it belongs to.
struct FormField {
  std::size_t page = 0;
  std::optional<std::string> name;  // null: a widget without a form field
  // "Text", "Checkbox", "RadioButton", "ComboBox", "ListBox", "PushButton",
  // "Signature", "Unknown"; "Widget" without a form field.
  std::string field_type;
  // Lower-left corner and size in view coordinates (points).
  float x = 0, y = 0, width = 0, height = 0;
  float page_width = 0, page_height = 0;  // the page as displayed
  // Text field: its value (null when empty); combo and list box: the first
  // selected option's label.
  std::optional<std::string> value;
  std::optional<bool> checked;  // check boxes and radio buttons
  // Combo and list boxes with at least one labelled option.
  std::optional<std::vector<std::string>> options;
  std::size_t annotation_index = 0;  // among all annotations of the page
  // Text fields with a maximum length (/MaxLen, also from a field
  // ancestor): the most characters the value may hold.
  std::optional<std::uint32_t> max_length;
  // The field is read-only (field flag 1): shown, never changed.
  bool read_only = false;
};

// Font sizes for flattening, by "{page}-{annotation index}" (both 0-based).
using FormFontSizes = std::map<std::string, float>;

}  // namespace folvane
