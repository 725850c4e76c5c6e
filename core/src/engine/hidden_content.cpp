#include "engine/hidden_content.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/page_guard.h"
#include "folvane/base/utf.h"

namespace folvane {

namespace {

using optional_content::PageLayers;

// PDFium's object type of a text string (FPDF_OBJECT_STRING).
constexpr int kStringValue = 3;

// A UTF-16LE text that a PDFium call writes into a buffer, asked for its
// length first; empty when the call fails.
template <typename Call>
std::string wide_text(Call call) {
  unsigned long len = 0;
  if (!call(nullptr, 0, &len) || len == 0 || len > (1u << 20)) return {};
  std::vector<unsigned char> buf(len + 2, 0);
  if (!call(buf.data(), len, &len)) return {};
  return utf::utf16le_to_utf8(buf);
}

// The key of a mark's properties as optional_content::properties_key
// writes it.
std::string mark_key(const pdfium::Api& api, FPDF_PAGEOBJECTMARK mark) {
  std::vector<std::string> keys;
  const int n = api.FPDFPageObjMark_CountParams(mark);
  for (int i = 0; i < n; ++i)
    keys.push_back(
        wide_text([&](void* buf, unsigned long size, unsigned long* out) {
          return api.FPDFPageObjMark_GetParamKey(
              mark, static_cast<unsigned long>(i), buf, size, out);
        }));
  std::sort(keys.begin(), keys.end());
  std::string key;
  for (const std::string& k : keys) {
    if (!key.empty()) key += '\n';
    key += k;
    if (api.FPDFPageObjMark_GetParamValueType(mark, k.c_str()) == kStringValue)
      key += "=" +
             wide_text([&](void* buf, unsigned long size, unsigned long* out) {
               return api.FPDFPageObjMark_GetParamStringValue(mark, k.c_str(),
                                                              buf, size, out);
             });
  }
  return key;
}

bool is_optional_content(const pdfium::Api& api, FPDF_PAGEOBJECTMARK mark) {
  return wide_text([&](void* buf, unsigned long size, unsigned long* out) {
           return api.FPDFPageObjMark_GetName(mark, buf, size, out);
         }) == "OC";
}

// A page object in drawing order (a form object before what it draws).
struct Drawn {
  FPDF_PAGEOBJECT object;
  int type;
  std::size_t parent;  // kTop for an object of the page itself
};
constexpr std::size_t kTop = std::numeric_limits<std::size_t>::max();

// Nesting deeper than this is not followed (PDFium stops before).
constexpr int kMaxDepth = 64;

void collect(const pdfium::Api& api, FPDF_PAGEOBJECT form, std::size_t parent,
             int depth, std::vector<Drawn>& out) {
  if (depth >= kMaxDepth) return;
  const int n = api.FPDFFormObj_CountObjects(form);
  for (int i = 0; i < n; ++i) {
    FPDF_PAGEOBJECT obj =
        api.FPDFFormObj_GetObject(form, static_cast<unsigned long>(i));
    if (!obj) continue;
    out.push_back({obj, api.FPDFPageObj_GetType(obj), parent});
    if (out.back().type == pdfium::kPageObjForm)
      collect(api, obj, out.size() - 1, depth + 1, out);
  }
}

// Whether the sequences that marks stand for show. Sequences are known
// by their properties' keys; where a key stands for sequences that differ,
// the sequences are taken in drawing order: the marks PDFium gives the
// objects inside one sequence are one mark, met first where the sequence
// first draws something, as the object model's drawing lists them.
class Sequences {
 public:
  Sequences(const pdfium::Api& api, const PageLayers& layers)
      : api_(api), layers_(layers) {}

  bool shown(FPDF_PAGEOBJECTMARK mark) {
    if (auto it = known_.find(mark); it != known_.end()) return it->second;
    const std::string key = mark_key(api_, mark);
    bool shown = true;
    std::optional<bool> in_order = next_in_drawing(key);
    if (auto it = layers_.shown_by_key.find(key);
        it != layers_.shown_by_key.end())
      shown = it->second;
    else if (layers_.ambiguous.contains(key) && in_order)
      shown = *in_order;
    known_.emplace(mark, shown);
    return shown;
  }

 private:
  std::optional<bool> next_in_drawing(const std::string& key) {
    if (!layers_.drawing || lost_) return std::nullopt;
    const auto& all = layers_.drawing->sequences;
    while (next_ < all.size() && all[next_].key != key) ++next_;
    if (next_ == all.size()) {
      lost_ = true;
      return std::nullopt;
    }
    return all[next_++].shown;
  }

  const pdfium::Api& api_;
  const PageLayers& layers_;
  std::map<FPDF_PAGEOBJECTMARK, bool> known_;
  std::size_t next_ = 0;
  bool lost_ = false;  // the drawing has no sequence left for a mark
};

// Which of the drawn objects hidden layers hide.
std::vector<bool> hidden_objects(const pdfium::Api& api,
                                 const PageLayers& layers,
                                 const std::vector<Drawn>& drawn) {
  // A form's own /OC is told by its place among the forms drawn: only when
  // PDFium drew as many as the object model lists.
  const std::vector<bool>* forms = nullptr;
  if (layers.drawing) {
    const auto count = std::count_if(
        drawn.begin(), drawn.end(),
        [](const Drawn& d) { return d.type == pdfium::kPageObjForm; });
    if (static_cast<std::size_t>(count) == layers.drawing->forms.size())
      forms = &layers.drawing->forms;
  }
  Sequences sequences(api, layers);
  std::vector<bool> hidden(drawn.size(), false);
  std::size_t form = 0;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const Drawn& d = drawn[i];
    bool off = d.parent != kTop && hidden[d.parent];
    const int marks = api.FPDFPageObj_CountMarks(d.object);
    for (int m = 0; m < marks; ++m) {
      FPDF_PAGEOBJECTMARK mark =
          api.FPDFPageObj_GetMark(d.object, static_cast<unsigned long>(m));
      // Every mark is looked at, so that the drawing order stays in step.
      if (mark && is_optional_content(api, mark) && !sequences.shown(mark))
        off = true;
    }
    if (d.type == pdfium::kPageObjForm) {
      if (forms && !(*forms)[form]) off = true;
      ++form;
    }
    hidden[i] = off;
  }
  return hidden;
}

// The object model's verdict on the page, null when nothing is hidden.
std::shared_ptr<const PageLayers> layers_of(FPDF_DOCUMENT doc,
                                            std::size_t index) {
  if (!doc || index > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return nullptr;
  return page_guard::hidden_layers(doc, static_cast<int>(index));
}

}  // namespace

bool has_hidden_layers(FPDF_DOCUMENT doc, std::size_t index) {
  return layers_of(doc, index) != nullptr;
}

namespace {

// The page's text objects (at any depth) in drawing order, each with
// whether a hidden layer draws it.
std::vector<std::pair<FPDF_PAGEOBJECT, bool>> text_objects(
    const pdfium::Api& api, FPDF_DOCUMENT doc, FPDF_PAGE page,
    std::size_t index) {
  std::vector<std::pair<FPDF_PAGEOBJECT, bool>> out;
  if (!page) return out;
  std::vector<Drawn> drawn;
  const int n = api.FPDFPage_CountObjects(page);
  for (int i = 0; i < n; ++i) {
    FPDF_PAGEOBJECT obj = api.FPDFPage_GetObject(page, i);
    if (!obj) continue;
    drawn.push_back({obj, api.FPDFPageObj_GetType(obj), kTop});
    if (drawn.back().type == pdfium::kPageObjForm)
      collect(api, obj, drawn.size() - 1, 1, drawn);
  }
  const std::shared_ptr<const PageLayers> layers = layers_of(doc, index);
  const std::vector<bool> hidden = layers
                                       ? hidden_objects(api, *layers, drawn)
                                       : std::vector<bool>(drawn.size(), false);
  for (std::size_t i = 0; i < drawn.size(); ++i)
    if (drawn[i].type == pdfium::kPageObjText)
      out.emplace_back(drawn[i].object, hidden[i]);
  return out;
}

}  // namespace

std::vector<FPDF_PAGEOBJECT> hidden_text_objects(const pdfium::Api& api,
                                                 FPDF_DOCUMENT doc,
                                                 FPDF_PAGE page,
                                                 std::size_t index) {
  std::vector<FPDF_PAGEOBJECT> out;
  if (!has_hidden_layers(doc, index)) return out;
  for (const auto& [obj, hidden] : text_objects(api, doc, page, index))
    if (hidden) out.push_back(obj);
  std::sort(out.begin(), out.end(), std::less<>());
  return out;
}

HiddenContent::HiddenContent(const pdfium::Api& api, FPDF_DOCUMENT doc,
                             FPDF_PAGE page, std::size_t index, TextLayers keep)
    : api_(api) {
  // Nothing is left out of what the page shows where nothing is hidden.
  if (keep == TextLayers::Shown && !has_hidden_layers(doc, index)) return;
  for (const auto& [obj, hidden] : text_objects(api, doc, page, index))
    if (hidden == (keep == TextLayers::Shown) &&
        api.FPDFPageObj_SetIsActive(obj, false))
      left_out_.push_back(obj);
  std::sort(left_out_.begin(), left_out_.end(), std::less<>());
}

bool HiddenContent::leaves_out(FPDF_PAGEOBJECT obj) const {
  return std::binary_search(left_out_.begin(), left_out_.end(), obj,
                            std::less<>());
}

HiddenContent::~HiddenContent() {
  for (FPDF_PAGEOBJECT obj : left_out_) api_.FPDFPageObj_SetIsActive(obj, true);
}

}  // namespace folvane
