// Form fields: list the widgets of a page, fill a field, set a check box or
// radio button, create a text field or check box, flatten with chosen font
// sizes.
#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_error.h"
#include "command_frame.h"
#include "command_table.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/forms.h"
#include "state.h"

namespace folvane::app {

namespace {

// The font-size map of flatten_form_fields: keys kept as plain texts.
struct FontSizesArg {
  FormFontSizes sizes;
};

}  // namespace

template <>
struct ArgTraits<FontSizesArg> {
  static FontSizesArg read(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
    FontSizesArg out;
    for (const auto& [key, value] : v.items())
      out.sizes[key] = ArgTraits<float>::read(value);
    return out;
  }
};

namespace {

// A single-precision value as the JSON number that reads back as it (0.1f
// is written 0.1, not 0.10000000149011612).
Json float_json(float v) {
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  double d = v;
  std::from_chars(buf.data(), res.ptr, d);
  return d;
}

Json to_json(const FormField& f) {
  Json j = Json::object();
  j["page"] = f.page;
  j["name"] = f.name ? Json(lossy_utf8(*f.name)) : Json(nullptr);
  j["field_type"] = f.field_type;
  j["x"] = float_json(f.x);
  j["y"] = float_json(f.y);
  j["width"] = float_json(f.width);
  j["height"] = float_json(f.height);
  j["page_width"] = float_json(f.page_width);
  j["page_height"] = float_json(f.page_height);
  j["value"] = f.value ? Json(lossy_utf8(*f.value)) : Json(nullptr);
  j["checked"] = f.checked ? Json(*f.checked) : Json(nullptr);
  if (f.options) {
    Json opts = Json::array();
    for (const auto& o : *f.options) opts.push_back(lossy_utf8(o));
    j["options"] = std::move(opts);
  } else {
    j["options"] = nullptr;
  }
  j["annotation_index"] = f.annotation_index;
  j["max_length"] = f.max_length ? Json(*f.max_length) : Json(nullptr);
  j["read_only"] = f.read_only;
  return j;
}

}  // namespace

void register_form_commands(CommandTable& table) {
  table.add("get_form_fields", {"pageIndex"},
            [](CommandContext& ctx, std::size_t page) {
              return read_document(ctx.state(), [&](ByteView doc) {
                return json_list(
                    ctx.engine().get_form_fields_on_page(doc, page), to_json);
              });
            });

  // Text fields take the text; combo and list boxes the option with that
  // label (an error when there is none, never a silent success).
  table.add_document("fill_form_field", {"pageIndex", "fieldName", "value"},
                     [](CommandContext& ctx, std::size_t page, std::string name,
                        std::string value) {
                       return change_pages(ctx.state(), [&](ByteView doc) {
                         return ctx.engine().fill_text_form_field(doc, page,
                                                                  name, value);
                       });
                     });

  table.add_document(
      "toggle_form_checkbox",
      {"pageIndex", "fieldName", "checked", "annotationIndex"},
      [](CommandContext& ctx, std::size_t page, std::string name, bool checked,
         std::optional<std::size_t> annotation_index) {
        return change_pages(ctx.state(), [&](ByteView doc) {
          return ctx.engine().toggle_checkbox_field(doc, page, name, checked,
                                                    annotation_index);
        });
      });

  table.add_document(
      "create_form_field",
      {"pageIndex", "kind", "name", "x", "y", "width", "height"},
      [](CommandContext& ctx, std::size_t page, std::string kind,
         std::string name, double x, double y, double width, double height) {
        // Checked before the document lock: this reply wins over "no
        // document".
        const std::string_view k = kind;
        if (k != "text" && k != "checkbox")
          throw CommandError("Unbekannte Feldart: " + kind);
        forms::FormFieldSpec spec;
        spec.name = std::move(name);
        spec.page_index = page;
        spec.x = x;
        spec.y = y;
        spec.width = width;
        spec.height = height;
        spec.is_checkbox = k == "checkbox";
        // The rectangle comes in view coordinates (the page as shown).
        return edit_document(ctx.state(), [&](ByteView doc) {
          return ctx.engine().create_form_field(doc, spec);
        });
      });

  table.add_document("flatten_form_fields", {"fontSizes"},
                     [](CommandContext& ctx, FontSizesArg font_sizes) {
                       return change_pages(ctx.state(), [&](ByteView doc) {
                         return ctx.engine().flatten_form_fields(
                             doc, font_sizes.sizes);
                       });
                     });
}

}  // namespace folvane::app
