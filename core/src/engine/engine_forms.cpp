// PdfEngine: listing, filling, checking and flattening form fields.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/annot_handle.h"
#include "engine/geometry.h"
#include "engine/session.h"
#include "folvane/base/number_format.h"
#include "folvane/base/utf.h"
#include "folvane/engine/annotations.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/forms.h"
#include "folvane/objects/qpdf_rewrite.h"
#include "objects/field_appearance.h"
#include "objects/info_packet.h"

namespace folvane {

namespace {

// FPDF_FORMFIELD_* of PDFium.
constexpr int kFieldPushButton = 1;
constexpr int kFieldCheckBox = 2;
constexpr int kFieldRadioButton = 3;
constexpr int kFieldComboBox = 4;
constexpr int kFieldListBox = 5;
constexpr int kFieldText = 6;
constexpr int kFieldSignature = 7;
// Field flags: ReadOnly (bit position 1), RichText (bit position 26).
constexpr int kFlagReadOnly = 1;
constexpr int kFlagRichText = 1 << 25;
constexpr int kAppearanceNormal = 0;  // FPDF_ANNOT_APPEARANCEMODE_NORMAL

const char* type_name(int type) {
  switch (type) {
    case kFieldText:
      return "Text";
    case kFieldCheckBox:
      return "Checkbox";
    case kFieldRadioButton:
      return "RadioButton";
    case kFieldComboBox:
      return "ComboBox";
    case kFieldListBox:
      return "ListBox";
    case kFieldPushButton:
      return "PushButton";
    case kFieldSignature:
      return "Signature";
    default:
      return "Unknown";
  }
}

std::string field_name(const pdfium::Api& a, FPDF_FORMHANDLE form,
                       FPDF_ANNOTATION annot) {
  return pdfium::read_wide_text([&](FPDF_WCHAR* buf, unsigned long len) {
    return a.FPDFAnnot_GetFormFieldName(form, annot, buf, len);
  });
}

std::string field_value(const pdfium::Api& a, FPDF_FORMHANDLE form,
                        FPDF_ANNOTATION annot) {
  return pdfium::read_wide_text([&](FPDF_WCHAR* buf, unsigned long len) {
    return a.FPDFAnnot_GetFormFieldValue(form, annot, buf, len);
  });
}

bool is_rich_text(const pdfium::Api& a, FPDF_FORMHANDLE form,
                  FPDF_ANNOTATION annot) {
  return (a.FPDFAnnot_GetFormFieldFlags(form, annot) & kFlagRichText) != 0;
}

// PDFium reads field flags through the field's ancestors.
bool is_read_only(const pdfium::Api& a, FPDF_FORMHANDLE form,
                  FPDF_ANNOTATION annot) {
  return (a.FPDFAnnot_GetFormFieldFlags(form, annot) & kFlagReadOnly) != 0;
}

// A text widget's own /MaxLen when it sets a positive one.
std::optional<std::uint32_t> own_max_length(const pdfium::Api& a,
                                            FPDF_ANNOTATION annot) {
  float v = 0;
  if (!a.FPDFAnnot_GetNumberValue(annot, "MaxLen", &v) || !(v >= 1))
    return std::nullopt;
  return static_cast<std::uint32_t>(std::min(v, 4294967040.0f));
}

// A widget whose field attributes may come from a parent field.
bool has_parent(const pdfium::Api& a, FPDF_ANNOTATION annot) {
  return a.FPDFAnnot_HasKey(annot, "Parent") != 0;
}

// The characters of a text as a field's maximum length counts them
// (Unicode code points).
std::size_t characters_of(const std::string& utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Option labels in order; options without a label are left out.
std::vector<std::string> option_labels(const pdfium::Api& a,
                                       FPDF_FORMHANDLE form,
                                       FPDF_ANNOTATION annot) {
  std::vector<std::string> out;
  const int n = a.FPDFAnnot_GetOptionCount(form, annot);
  for (int i = 0; i < n; ++i) {
    const unsigned long size =
        a.FPDFAnnot_GetOptionLabel(form, annot, i, nullptr, 0);
    if (size == 0) continue;
    out.push_back(
        pdfium::read_wide_text([&](FPDF_WCHAR* buf, unsigned long len) {
          return a.FPDFAnnot_GetOptionLabel(form, annot, i, buf, len);
        }));
  }
  return out;
}

bool set_string(const pdfium::Api& a, FPDF_ANNOTATION annot, const char* key,
                const std::string& value) {
  const auto wide = utf::utf8_to_utf16(value);
  return a.FPDFAnnot_SetStringValue(annot, key, wide.data()) != 0;
}

// A form-fill environment of its own, for the raw-handle operations that
// need one (clicking, flattening). Ends before the document closes: declare
// it after the RawDocument and before any page.
class FormEnvironment {
 public:
  FormEnvironment(const pdfium::Api& api, FPDF_DOCUMENT doc) : api_(api) {
    info_.version = 2;
    form_ = api_.FPDFDOC_InitFormFillEnvironment(doc, &info_);
  }
  ~FormEnvironment() {
    if (form_) api_.FPDFDOC_ExitFormFillEnvironment(form_);
  }
  FormEnvironment(const FormEnvironment&) = delete;
  FormEnvironment& operator=(const FormEnvironment&) = delete;
  FPDF_FORMHANDLE get() const { return form_; }

 private:
  const pdfium::Api& api_;
  FPDF_FORMFILLINFO info_{};
  FPDF_FORMHANDLE form_ = nullptr;
};

// Walks the annotations of a page as filling and setting do; returns the
// first widget whose field name equals `name`, or an empty handle.
pdfium::Annotation find_named_widget(const pdfium::Api& a, FPDF_FORMHANDLE form,
                                     FPDF_PAGE page, const std::string& name,
                                     int* found_at = nullptr) {
  const int count = a.FPDFPage_GetAnnotCount(page);
  for (int i = 0; i < count; ++i) {
    auto annot = pdfium::take_annot(a, a.FPDFPage_GetAnnot(page, i));
    if (!annot)
      throw FolvaneError::edit("Annotation " + std::to_string(i) +
                               " laden fehlgeschlagen: " + last_error(a));
    if (a.FPDFAnnot_GetSubtype(annot.get()) != annot_subtype::kWidget) continue;
    if (form && a.FPDFAnnot_GetFormFieldType(form, annot.get()) >= 0 &&
        field_name(a, form, annot.get()) == name) {
      if (found_at) *found_at = i;
      return annot;
    }
  }
  return {};
}

pdfium::Page open_page_or_fail(const LoadedDocument& d, std::size_t index) {
  auto page = d.open_page(index);
  if (!page)
    throw FolvaneError::edit("Seite laden fehlgeschlagen: " +
                             last_error(d.api()));
  return page;
}

FolvaneError not_on_page(const std::string& name, std::size_t page_index) {
  return FolvaneError::edit("Formularfeld " + quoted(name) +
                            " nicht auf Seite " +
                            std::to_string(page_index + 1) + " gefunden");
}

FolvaneError read_only_field(const std::string& name) {
  return FolvaneError::edit("Formularfeld " + quoted(name) +
                            " ist schreibgeschützt");
}

// The frame of an edit of one named field: load, open the page, find the
// field's widget (a name the page does not show is refused: nothing would
// change), refuse a read-only field, let `change(api, form, page, annot)`
// act on it (`index` is its annotation index), save.
//
// A field whose type only a node above its parent sets is no field to
// PDFium: where the name is not found, the edit is made on the document
// with the types written on such fields (forms::with_field_types_in_reach).
template <typename Change>
Bytes edit_named_widget(const PdfEngine& engine, ByteView doc,
                        std::size_t page_index, const std::string& name,
                        Change&& change) {
  std::optional<Bytes> typed;
  for (;;) {
    LoadedDocument d(engine, typed ? ByteView(*typed) : doc);
    const auto& a = d.api();
    auto page = open_page_or_fail(d, page_index);
    FPDF_FORMHANDLE form = d.form();
    int index = -1;
    auto annot = find_named_widget(a, form, page.get(), name, &index);
    if (!annot) {
      if (!typed && form) {
        page.close();
        typed = forms::with_field_types_in_reach(doc);
        if (typed) continue;
      }
      throw not_on_page(name, page_index);
    }
    if (is_read_only(a, form, annot.get())) throw read_only_field(name);
    change(a, form, page.get(), annot.get(), static_cast<std::size_t>(index));
    annot.reset();
    page.close();
    return d.save();
  }
}

// Replaces a text field's whole value by typing; true when the field then
// holds exactly `value`.
bool type_value(const pdfium::Api& a, FPDF_FORMHANDLE form, FPDF_PAGE page,
                FPDF_ANNOTATION annot, const std::string& value) {
  if (!a.FORM_SetFocusedAnnot(form, annot)) return false;
  a.FORM_SelectAllText(form, page);
  const auto wide = utf::utf8_to_utf16(value);
  a.FORM_ReplaceSelection(form, page, wide.data());
  a.FORM_ForceToKillFocus(form);
  return field_value(a, form, annot) == value;
}

// Selects the option labelled `value` in a combo or list box through the
// form environment, so the field's value and appearance both follow.
void select_option(const pdfium::Api& a, FPDF_FORMHANDLE form, FPDF_PAGE page,
                   FPDF_ANNOTATION annot, const std::string& name,
                   const std::string& value) {
  const int n = a.FPDFAnnot_GetOptionCount(form, annot);
  int index = -1;
  for (int i = 0; i < n && index < 0; ++i) {
    const std::string label =
        pdfium::read_wide_text([&](FPDF_WCHAR* buf, unsigned long len) {
          return a.FPDFAnnot_GetOptionLabel(form, annot, i, buf, len);
        });
    if (label == value) index = i;
  }
  if (index < 0)
    throw FolvaneError::edit("Formularfeld setzen fehlgeschlagen: Feld \"" +
                             name + "\" hat keine Option \"" + value + "\"");
  const bool done = a.FORM_SetFocusedAnnot(form, annot) &&
                    a.FORM_SetIndexSelected(form, page, index, 1);
  a.FORM_ForceToKillFocus(form);
  if (!done || !a.FPDFAnnot_IsOptionSelected(form, annot, index))
    throw FolvaneError::edit("Formularfeld setzen fehlgeschlagen: Option \"" +
                             value + "\" konnte nicht gewählt werden");
}

// The size token in front of the first "Tf" of a DA string, when it parses.
struct DaTokens {
  std::vector<std::string> tokens;
  std::optional<float> size;
  bool has_tf = false;
};
DaTokens split_da(const std::string& da) {
  DaTokens t;
  std::istringstream in(da);
  for (std::string tok; in >> tok;) t.tokens.push_back(tok);
  for (std::size_t i = 0; i < t.tokens.size(); ++i) {
    if (t.tokens[i] != "Tf") continue;
    t.has_tf = true;
    if (i > 0) {
      const std::string& s = t.tokens[i - 1];
      float v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size()) t.size = v;
    }
    break;
  }
  return t;
}

std::string rewrite_da(const DaTokens& t, float size) {
  const std::string sz = format_fixed(size, 1);
  if (!t.has_tf) return "/Helv " + sz + " Tf 0 0 0 rg";
  std::string out;
  for (std::size_t i = 0; i < t.tokens.size(); ++i) {
    if (!out.empty()) out += ' ';
    const bool before_tf = i + 1 < t.tokens.size() && t.tokens[i + 1] == "Tf";
    out += before_tf ? sz : t.tokens[i];
  }
  return out;
}

// Prepares a filled text, combo or list widget for a fresh appearance: the
// size the user chose (or one fitting the widget when its own is missing or
// unusable) goes into its DA, and its normal appearance is removed, so that
// PDFium draws a new one from value and DA when the page is next loaded with
// the form environment. (Typing the value in again would not do: PDFium
// redraws only when the typed text differs from the stored value.)
void prepare_appearance(const pdfium::Api& a, FPDF_ANNOTATION annot,
                        std::size_t p, int index, int type,
                        const std::string& value, const FormFontSizes& sizes) {
  const std::string key = std::to_string(p) + "-" + std::to_string(index);
  const auto wanted = sizes.find(key);
  const std::string da = pdfium::annot_string(a, annot, "DA");
  const DaTokens tokens = split_da(da);
  const bool own_size_usable = tokens.size && *tokens.size >= 0.5f;
  if (!own_size_usable || wanted != sizes.end()) {
    float size;
    if (wanted != sizes.end()) {
      size = wanted->second;
    } else {
      FS_RECTF r{};
      a.FPDFAnnot_GetRect(annot, &r);
      size = std::clamp(0.7f * std::fabs(r.top - r.bottom), 6.0f, 14.0f);
    }
    const std::string fresh = rewrite_da(tokens, size);
    std::cerr << "[flatten] Seite " << p << ", Annot " << index
              << ": DA update \"" << da << "\" → \"" << fresh << "\"\n";
    set_string(a, annot, "DA", fresh);
  }
  const bool removed = a.FPDFAnnot_SetAP(annot, kAppearanceNormal, nullptr);
  // The value is personal data: the diagnostic names its length only.
  std::cerr << "[flatten] Seite " << p << ", Annot " << index
            << ": Typ=" << type << ", Wertlänge=" << characters_of(value)
            << ", neu gezeichnet=" << (removed ? "true" : "false") << "\n";
}

// Brings a check box to `checked`, or selects a radio button when `checked`
// is true, with one click at the widget's centre, and only when its state
// differs: a click toggles, so clicking regardless could reach the opposite
// of what the user asked for.
void click_to_state(const pdfium::Api& a, FPDF_FORMHANDLE form, FPDF_PAGE page,
                    FPDF_ANNOTATION annot, bool checked) {
  const int type = a.FPDFAnnot_GetFormFieldType(form, annot);
  if (type != kFieldCheckBox && type != kFieldRadioButton) return;
  const bool now = a.FPDFAnnot_IsChecked(form, annot) != 0;
  const bool click =
      type == kFieldRadioButton ? (checked && !now) : (now != checked);
  if (!click) return;
  FS_RECTF r{};
  a.FPDFAnnot_GetRect(annot, &r);
  const float cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  a.FORM_OnLButtonDown(form, page, 0, cx, cy);
  a.FORM_OnLButtonUp(form, page, 0, cx, cy);
}

// `doc` after a value was filled into widget `annot` of page `page`: where
// the field's font cannot show it (a standard font and characters beyond
// it, or an embedded subset without their glyphs), PDFium drew what its
// font lacks with a font it does not embed, or not at all. The field then
// gets an appearance of our own drawn with embedded fonts; since the form
// then no longer asks viewers to draw appearances (they would draw over
// it), every widget gets one of PDFium's first where the form has none yet
// (PDFium draws those of a page when the page is loaded with the form
// environment).
Bytes with_own_text_appearance(const PdfEngine& engine, Bytes doc,
                               std::size_t page, std::size_t annot) {
  if (!field_appearance::needs_own_at(doc, page, annot)) return doc;
  const std::vector<std::uint64_t> lacking =
      field_appearance::pages_lacking_appearances(doc);
  if (!lacking.empty()) {
    std::optional<Bytes> drawn;
    {
      RawDocument d(engine, doc);
      const auto& a = d.api();
      FormEnvironment env(a, d.handle());
      if (env.get()) {
        std::vector<pdfium::Page> pages;
        for (std::uint64_t p : lacking)
          pages.emplace_back(
              a, a.FPDF_LoadPage(d.handle(), static_cast<int>(p)), env.get());
        Bytes out;
        if (save_whole(a, d.handle(), d.source(), out)) drawn = std::move(out);
      }
    }
    if (drawn) doc = std::move(*drawn);
    if (auto named = forms::with_button_states_as_names(doc, lacking))
      doc = std::move(*named);
  }
  if (auto own = field_appearance::with_own_appearance(doc, page, annot))
    return std::move(*own);
  return doc;
}

// The widgets of page `page_index` as PDFium reads them; sets `untyped`
// when a widget with a parent field is no field to PDFium.
std::vector<FormField> form_fields_as_read(const PdfEngine& engine,
                                           ByteView doc, std::size_t page_index,
                                           bool& untyped) {
  LoadedDocument d(engine, doc);
  const auto& a = d.api();
  auto page = open_page_or_fail(d, page_index);
  const float page_w = a.FPDF_GetPageWidthF(page.get());
  const float page_h = a.FPDF_GetPageHeightF(page.get());
  const PageGeometry geo = page_geometry(a, page.get());
  const Matrix to_view = user_to_view_matrix(geo);
  FPDF_FORMHANDLE form = d.form();

  std::vector<FormField> out;
  // Maximum lengths that only a parent field sets, read on the object
  // model the first time a widget needs one.
  std::optional<std::map<std::size_t, std::uint32_t>> inherited_lengths;
  const int count = a.FPDFPage_GetAnnotCount(page.get());
  for (int i = 0; i < count; ++i) {
    auto annot = pdfium::take_annot(a, a.FPDFPage_GetAnnot(page.get(), i));
    if (!annot) continue;
    if (a.FPDFAnnot_GetSubtype(annot.get()) != annot_subtype::kWidget) continue;
    FS_RECTF r{};
    if (!a.FPDFAnnot_GetRect(annot.get(), &r)) continue;
    double x0, y0, x1, y1;
    to_view.apply(std::min(r.left, r.right), std::min(r.bottom, r.top), x0, y0);
    to_view.apply(std::max(r.left, r.right), std::max(r.bottom, r.top), x1, y1);
    FormField f;
    f.page = page_index;
    f.x = static_cast<float>(std::min(x0, x1));
    f.y = static_cast<float>(std::min(y0, y1));
    f.width = static_cast<float>(std::fabs(x1 - x0));
    f.height = static_cast<float>(std::fabs(y1 - y0));
    f.page_width = page_w;
    f.page_height = page_h;
    f.annotation_index = static_cast<std::size_t>(i);
    const int type =
        form ? a.FPDFAnnot_GetFormFieldType(form, annot.get()) : -1;
    if (type < 0) {
      f.field_type = "Widget";
      untyped = untyped || (form && has_parent(a, annot.get()));
    } else {
      f.name = field_name(a, form, annot.get());
      f.field_type = type_name(type);
      f.read_only = is_read_only(a, form, annot.get());
      switch (type) {
        case kFieldText: {
          std::string v = is_rich_text(a, form, annot.get())
                              ? pdfium::annot_string(a, annot.get(), "RV")
                              : field_value(a, form, annot.get());
          // An empty field has no value.
          if (!v.empty()) f.value = std::move(v);
          f.max_length = own_max_length(a, annot.get());
          if (!f.max_length && has_parent(a, annot.get())) {
            if (!inherited_lengths)
              inherited_lengths =
                  forms::inherited_max_lengths(d.source(), page_index);
            const auto it = inherited_lengths->find(f.annotation_index);
            if (it != inherited_lengths->end()) f.max_length = it->second;
          }
          break;
        }
        case kFieldCheckBox:
        case kFieldRadioButton:
          f.checked = a.FPDFAnnot_IsChecked(form, annot.get()) != 0;
          break;
        case kFieldComboBox:
        case kFieldListBox: {
          auto labels = option_labels(a, form, annot.get());
          if (!labels.empty()) f.options = std::move(labels);
          const int n = a.FPDFAnnot_GetOptionCount(form, annot.get());
          for (int k = 0; k < n; ++k)
            if (a.FPDFAnnot_IsOptionSelected(form, annot.get(), k)) {
              f.value = pdfium::read_wide_text(
                  [&](FPDF_WCHAR* buf, unsigned long len) {
                    return a.FPDFAnnot_GetOptionLabel(form, annot.get(), k, buf,
                                                      len);
                  });
              break;
            }
          break;
        }
        default:
          break;
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

std::vector<FormField> PdfEngine::get_form_fields_on_page(
    ByteView doc, std::size_t page_index) const {
  // A widget of a field whose type only a node above its parent sets is no
  // field to PDFium: such fields are listed from the document with their
  // types written on them.
  bool untyped = false;
  std::vector<FormField> out =
      form_fields_as_read(*this, doc, page_index, untyped);
  if (untyped)
    if (const auto typed = forms::with_field_types_in_reach(doc))
      return form_fields_as_read(*this, *typed, page_index, untyped);
  return out;
}

Bytes PdfEngine::fill_text_form_field(ByteView doc, std::size_t page_index,
                                      const std::string& name,
                                      const std::string& value) const {
  std::optional<std::size_t> filled;  // the annotation index of a text widget
  Bytes out = edit_named_widget(
      *this, doc, page_index, name,
      [&](const pdfium::Api& a, FPDF_FORMHANDLE form, FPDF_PAGE page,
          FPDF_ANNOTATION annot, std::size_t index) {
        const int type = a.FPDFAnnot_GetFormFieldType(form, annot);
        if (type == kFieldText || type == kFieldComboBox) filled = index;
        if (type == kFieldText) {
          // A value never exceeds the field's maximum length: PDFium's
          // appearance would show it cut while the value kept it whole.
          std::optional<std::uint32_t> max = own_max_length(a, annot);
          if (!max && has_parent(a, annot)) {
            const auto lengths = forms::inherited_max_lengths(doc, page_index);
            const auto it = lengths.find(index);
            if (it != lengths.end()) max = it->second;
          }
          const std::size_t chars = characters_of(value);
          if (max && chars > *max)
            throw FolvaneError::edit(
                "Wert zu lang für Formularfeld " + quoted(name) +
                ": höchstens " + std::to_string(*max) + " Zeichen erlaubt, " +
                std::to_string(chars) + " eingegeben");
          const bool rich = is_rich_text(a, form, annot);
          if (!set_string(a, annot, "M", metadata::Date::now().pdf()))
            throw FolvaneError::edit("Formularfeld setzen fehlgeschlagen: " +
                                     last_error(a));
          // Typed in through the form environment, the value gets a matching
          // appearance; writing /V alone would leave the old text on display.
          if (rich || !type_value(a, form, page, annot, value)) {
            // A field PDFium will not type into (rich text): the value
            // itself, and no stale appearance.
            if (!set_string(a, annot, rich ? "RV" : "V", value))
              throw FolvaneError::edit("Formularfeld setzen fehlgeschlagen: " +
                                       last_error(a));
            a.FPDFAnnot_SetAP(annot, kAppearanceNormal, nullptr);
          }
        } else if (type == kFieldComboBox || type == kFieldListBox) {
          select_option(a, form, page, annot, name, value);
        } else {
          throw FolvaneError::edit("Formularfeld " + quoted(name) +
                                   " ist kein Textfeld und keine Auswahlliste");
        }
      });
  // PDFium drew the appearances of the page's widgets, radio buttons with
  // their states as strings.
  const std::uint64_t page[] = {page_index};
  if (auto named = forms::with_button_states_as_names(out, page))
    out = std::move(*named);
  if (filled)
    return with_own_text_appearance(*this, std::move(out), page_index, *filled);
  return out;
}

Bytes PdfEngine::toggle_checkbox_field(
    ByteView doc, std::size_t page_index, const std::string& name, bool checked,
    std::optional<std::size_t> annotation_index) const {
  Bytes out;
  // With the types of fields written where PDFium looks for them, once a
  // widget turns out to be no field to it.
  std::optional<Bytes> typed;
  while (annotation_index) {
    RawDocument d(*this, typed ? ByteView(*typed) : doc);
    const auto& a = d.api();
    FormEnvironment env(a, d.handle());
    d.check_page_index(page_index);
    pdfium::Page page(a,
                      a.FPDF_LoadPage(d.handle(), static_cast<int>(page_index)),
                      env.get());
    if (!page)
      throw FolvaneError::edit("Seite " + std::to_string(page_index) +
                               " laden fehlgeschlagen");
    // An index that names no check box or radio button of the page would
    // change nothing: refused rather than answered as done.
    pdfium::Annotation annot;
    if (*annotation_index <= static_cast<std::size_t>(INT_MAX))
      annot = pdfium::take_annot(
          a,
          a.FPDFPage_GetAnnot(page.get(), static_cast<int>(*annotation_index)));
    const int type = annot && env.get()
                         ? a.FPDFAnnot_GetFormFieldType(env.get(), annot.get())
                         : -1;
    if (type < 0 && annot && env.get() && !typed &&
        has_parent(a, annot.get())) {
      annot.reset();
      page.close();
      typed = forms::with_field_types_in_reach(doc);
      if (typed) continue;
    }
    if (type != kFieldCheckBox && type != kFieldRadioButton)
      throw FolvaneError::edit(
          "Kein Kontrollkästchen und kein Optionsfeld an Annotation " +
          std::to_string(*annotation_index) + " auf Seite " +
          std::to_string(page_index + 1));
    if (is_read_only(a, env.get(), annot.get()))
      throw read_only_field(field_name(a, env.get(), annot.get()));
    click_to_state(a, env.get(), page.get(), annot.get(), checked);
    annot.reset();
    a.FORM_ForceToKillFocus(env.get());
    const bool ok = save_whole(a, d.handle(), d.source(), out);
    page.close();
    if (!ok) throw FolvaneError::edit("Dokument speichern fehlgeschlagen");
    break;
  }
  if (!annotation_index) {
    // The state is reached through the form environment rather than by
    // writing /V and /AS as strings: both must be names, and the field's
    // other widgets (radio groups) must follow.
    out = edit_named_widget(
        *this, doc, page_index, name,
        [&](const pdfium::Api& a, FPDF_FORMHANDLE form, FPDF_PAGE page,
            FPDF_ANNOTATION annot, std::size_t) {
          const int type = a.FPDFAnnot_GetFormFieldType(form, annot);
          if (type != kFieldCheckBox && type != kFieldRadioButton)
            throw FolvaneError::edit("Formularfeld " + quoted(name) +
                                     " ist kein Kontrollkästchen und kein "
                                     "Optionsfeld");
          click_to_state(a, form, page, annot, checked);
          a.FORM_ForceToKillFocus(form);
        });
  }
  // PDFium writes the appearance states of the widgets it turns off as
  // strings, and a radio field's value as a string where the field lists
  // its export values (/Opt): both must be names.
  const std::uint64_t page[] = {page_index};
  if (auto named = forms::with_button_states_as_names(out, page))
    return std::move(*named);
  return out;
}

Bytes PdfEngine::flatten_form_fields(ByteView doc,
                                     const FormFontSizes& font_sizes) const {
  // Flattening drops every annotation of a page it does not burn in (links
  // included): they are set aside first and put back afterwards. Bytes the
  // object model cannot read go to PDFium as they are.
  std::optional<Bytes> prepared;
  bool object_model = true;
  try {
    prepared = qpdf_rewrite::with_unflattened_annotations_set_aside(doc);
  } catch (const std::exception&) {
    object_model = false;
  }
  // Values the fields' fonts cannot show get appearances of our own with
  // embedded fonts, which the flattening keeps (PDFium's own would name a
  // font it does not embed).
  if (object_model)
    if (auto own = field_appearance::for_flattening(
            prepared ? ByteView(*prepared) : doc, font_sizes))
      prepared = std::move(own);
  RawDocument d(*this, prepared ? ByteView(*prepared) : doc);
  const auto& a = d.api();
  FormEnvironment env(a, d.handle());
  FPDF_FORMHANDLE form = env.get();
  const std::size_t count = d.page_count();

  // First, with the pages not yet shown to the form environment: DA sizes
  // and removed appearances of the filled text, combo and list widgets.
  if (form) {
    for (std::size_t p = 0; p < count; ++p) {
      pdfium::Page page(a, a.FPDF_LoadPage(d.handle(), static_cast<int>(p)));
      if (!page)
        throw FolvaneError::edit("Seite " + std::to_string(p) +
                                 " laden fehlgeschlagen");
      const int annots = a.FPDFPage_GetAnnotCount(page.get());
      for (int i = 0; i < annots; ++i) {
        auto annot = pdfium::take_annot(a, a.FPDFPage_GetAnnot(page.get(), i));
        if (!annot) continue;
        const int type = a.FPDFAnnot_GetFormFieldType(form, annot.get());
        if (type != kFieldText && type != kFieldComboBox &&
            type != kFieldListBox)
          continue;
        const std::string value = field_value(a, form, annot.get());
        if (value.empty()) continue;
        if (a.FPDFAnnot_HasKey(annot.get(),
                               field_appearance::kOwnAppearance + 1))
          continue;  // drawn already, at the size it is to have
        prepare_appearance(a, annot.get(), p, i, type, value, font_sizes);
      }
    }
  }

  // Then every page loaded with the environment, which draws the missing
  // appearances, and kept open until the document is saved.
  std::vector<pdfium::Page> pages;
  pages.reserve(count);
  for (std::size_t p = 0; p < count; ++p) {
    pages.emplace_back(a, a.FPDF_LoadPage(d.handle(), static_cast<int>(p)),
                       form);
    if (!pages.back())
      throw FolvaneError::edit("Seite " + std::to_string(p) +
                               " laden fehlgeschlagen");
  }
  if (form) a.FORM_ForceToKillFocus(form);

  for (std::size_t p = 0; p < count; ++p) {
    // What is shown on screen is burnt in, whatever its Print flag.
    const int result = flatten_for_screen(a, pages[p].get());
    if (result == pdfium::kFlattenFail)
      throw FolvaneError::edit("Seite " + std::to_string(p) +
                               " Flatten fehlgeschlagen (Code " +
                               std::to_string(result) + ")");
    if (result == pdfium::kFlattenSuccess) pages[p].generate_content();
  }

  Bytes out;
  const bool ok = save_whole(a, d.handle(), d.source(), out);
  pages.clear();
  if (!ok)
    throw FolvaneError::edit("Dokument speichern nach Flatten fehlgeschlagen");
  // What was set aside comes back; the fields of the burnt-in widgets leave
  // the form.
  if (!object_model) return out;
  try {
    return qpdf_rewrite::with_set_aside_annotations_restored(out);
  } catch (const std::exception&) {
    throw FolvaneError::edit(
        "Verknüpfungen und Anmerkungen nach Flatten nicht wiederherstellbar");
  }
}

Bytes PdfEngine::create_form_field(ByteView doc,
                                   const forms::FormFieldSpec& in_view) const {
  forms::check_request(in_view);
  forms::FormFieldSpec spec = in_view;
  {
    LoadedDocument d(*this, doc);
    auto page = d.open_page(in_view.page_index);
    if (!page)
      throw FolvaneError::edit("Seite laden fehlgeschlagen: " +
                               last_error(d.api()));
    const PageGeometry g = page_geometry(d.api(), page.get());
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    view_to_user(g, in_view.x, in_view.y, x0, y0);
    view_to_user(g, in_view.x + in_view.width, in_view.y + in_view.height, x1,
                 y1);
    spec.x = std::min(x0, x1);
    spec.y = std::min(y0, y1);
    spec.width = std::fabs(x1 - x0);
    spec.height = std::fabs(y1 - y0);
    spec.rotation = g.rotation;
  }
  return forms::add_form_field(doc, spec);
}

}  // namespace folvane
