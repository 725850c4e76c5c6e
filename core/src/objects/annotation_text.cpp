#include "folvane/objects/annotation_text.h"

#include <algorithm>
#include <map>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>

#include "base/qpdf_memory.h"
#include "base/xml_read.h"
#include "folvane/base/utf.h"
#include "folvane/objects/qpdf_rewrite.h"
#include "objects/content_fonts.h"
#include "objects/content_tokenizer.h"
#include "objects/decode_limits.h"
#include "objects/kept_versions.h"
#include "objects/object_syntax.h"
#include "objects/page_lookup.h"
#include "objects/stored_objects.h"
#include "objects/stored_pages.h"
#include "objects/xref_table.h"

namespace folvane::annotation_text {

namespace {

constexpr int kMaxFormDepth = 8;
constexpr std::size_t kMaxFieldDepth = 32;

bool is_subtype(QPDFObjectHandle annot, const char* subtype) {
  return annot.isDictionary() &&
         annot.getKey("/Subtype").isNameAndEquals(subtype);
}

// What a string shown in `font` reads as: each code through the font's
// ToUnicode map or its encoding's glyph names, as the content editor reads
// it (content_fonts); a simple font's code neither tells, and every byte
// where there is no font, as Latin-1 (a composite font's glyph numbers
// without a map say nothing).
std::string decode(const content_fonts::Font* font, const std::string& bytes) {
  std::string out;
  if (!font) {
    for (unsigned char c : bytes) utf::append_utf8(out, c);
    return out;
  }
  for (const content_fonts::Code& code : font->split(bytes)) {
    const std::string u = font->unicode(code.value);
    if (!u.empty())
      out += u;
    else if (!font->composite())
      utf::append_utf8(out, code.value);
  }
  return out;
}

class ShownText {
 public:
  std::string of_form(QPDFObjectHandle form, int depth) {
    if (!form.isStream() || depth > kMaxFormDepth) return {};
    if (form.isIndirect() && !entered_.insert(form.getObjGen()).second)
      return {};
    std::string content;
    try {
      if (!limits::decode_stream(form, content)) return {};
    } catch (const std::exception&) {
      return {};
    }
    std::string out = run(content, form.getDict().getKey("/Resources"), depth);
    if (form.isIndirect()) entered_.erase(form.getObjGen());
    return out;
  }

 private:
  // The font `name` of `resources`; null where there is none or it cannot
  // be read.
  const content_fonts::Font* font_of(QPDFObjectHandle resources,
                                     const std::string& name) {
    try {
      return fonts_.find(resources, name);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  std::string run(const std::string& content, QPDFObjectHandle resources,
                  int depth) {
    content_tokenizer::Tokenizer tokens(content);
    content_tokenizer::Token t;
    std::string out, last_name;
    std::vector<std::string> strings;  // operands since the last operator
    const content_fonts::Font* font = nullptr;
    while (tokens.next(t)) {
      const auto kind = t.kind();
      if (kind == content_tokenizer::Kind::Bad) break;
      if (kind == content_tokenizer::Kind::Name) {
        last_name = t.value();
        continue;
      }
      if (kind == content_tokenizer::Kind::String) {
        strings.push_back(t.value());
        continue;
      }
      if (kind != content_tokenizer::Kind::Keyword) continue;
      const std::string& op = t.value();
      if (op == "Tf") {
        font = font_of(resources, last_name);
      } else if (op == "Tj" || op == "TJ" || op == "'" || op == "\"") {
        for (const std::string& s : strings) out += decode(font, s);
        out += '\n';
      } else if (op == "Do" && resources.isDictionary()) {
        QPDFObjectHandle x = resources.getKey("/XObject").getKey(last_name);
        if (x.isStream() &&
            x.getDict().getKey("/Subtype").isNameAndEquals("/Form"))
          out += of_form(x, depth + 1);
      }
      strings.clear();
    }
    return out;
  }

  std::set<QPDFObjGen> entered_;
  content_fonts::FontSet fonts_;
};

// The text between the tags, as it stands.
std::string without_markup(const std::string& xml) {
  std::string out;
  bool in_tag = false;
  for (char c : xml) {
    if (c == '<') {
      in_tag = true;
      out += ' ';
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  return out;
}

// Rich text is XHTML: its words without the markup, as an XML reader reads
// them. Where a reader may read them otherwise or not at all (text that is
// not well-formed, a document type, an encoding declared that the text no
// longer has), the text between the tags counts as well.
std::vector<std::string> rich_text_readings(const std::string& xml) {
  std::vector<std::string> out;
  if (auto read = xml::character_data(xml)) out.push_back(std::move(*read));
  std::string between = without_markup(xml);
  if (out.empty() || out.front() != between) out.push_back(std::move(between));
  return out;
}

// Entries of an annotation, a field or what they hold that are no text a
// viewer shows or exports: the appearance (read as drawn, below), the
// objects the annotation points at (its page, pop-up, the annotation it
// replies to, its field's parent and kids, read on their own), actions,
// and the syntax of default appearances and styles and dates.
bool is_no_text(const std::string& key) {
  static const std::set<std::string> kNoText{
      "/AP", "/P",    "/Popup",  "/IRT", "/Parent", "/Kids",         "/A",
      "/AA", "/Dest", "/DA",     "/DS",  "/M",      "/CreationDate", "/EF",
      "/RF", "/Type", "/Subtype"};
  return kNoText.count(key) > 0;
}

// A dictionary met on the way that is no part of the annotation's own text:
// a page, an annotation or field (read on their own), a signature's
// binary entries.
bool is_elsewhere(QPDFObjectHandle dict) {
  if (!dict.isIndirect()) return false;
  QPDFObjectHandle type = dict.getKey("/Type");
  return type.isNameAndEquals("/Page") || type.isNameAndEquals("/Pages") ||
         type.isNameAndEquals("/Annot") || dict.hasKey("/Rect") ||
         dict.hasKey("/FT") || dict.hasKey("/Kids");
}

bool is_binary_signature_entry(QPDFObjectHandle dict, const std::string& key) {
  return dict.getKey("/Type").isNameAndEquals("/Sig") &&
         (key == "/Contents" || key == "/Cert" || key == "/ByteRange");
}

// Every text string held by `v` (an entry of an annotation or field),
// through its arrays and dictionaries; a rich-text stream decoded.
void collect_strings(QPDFObjectHandle v, const std::string& key,
                     std::vector<std::string>& out, std::set<QPDFObjGen>& seen,
                     int depth = 0) {
  if (depth > kMaxFormDepth || is_no_text(key)) return;
  if (v.isIndirect() && !seen.insert(v.getObjGen()).second) return;
  if (v.isString()) {
    const std::string text = v.getUTF8Value();
    if (key != "/RC") {
      out.push_back(text);
      return;
    }
    for (std::string& r : rich_text_readings(text)) out.push_back(std::move(r));
  } else if (v.isStream()) {
    if (key != "/RC") return;
    std::string rich;
    try {
      if (limits::decode_stream(v, rich, std::uint64_t{1} << 20))
        for (std::string& r : rich_text_readings(rich))
          out.push_back(std::move(r));
    } catch (const std::exception&) {
    }
  } else if (v.isArray()) {
    for (QPDFObjectHandle item : v.aitems())
      collect_strings(item, key, out, seen, depth + 1);
  } else if (v.isDictionary() && !is_elsewhere(v)) {
    for (auto& [k, item] : v.ditems())
      if (!is_binary_signature_entry(v, k))
        collect_strings(item, k, out, seen, depth + 1);
  }
}

// The texts of an annotation's own entries and, for a widget, those of the
// field it belongs to and the fields above (a value or tooltip may be
// inherited).
std::vector<std::string> entry_texts(QPDFObjectHandle annot) {
  std::vector<std::string> out;
  std::set<QPDFObjGen> seen;
  for (QPDFObjectHandle field = annot; field.isDictionary();
       field = field.getKey("/Parent")) {
    if (field.isIndirect() && !seen.insert(field.getObjGen()).second) break;
    for (auto& [key, item] : field.ditems())
      collect_strings(item, key, out, seen);
    if (!is_subtype(annot, "/Widget") || seen.size() > kMaxFieldDepth) break;
  }
  return out;
}

// The appearance streams of an annotation: its normal appearance, or each
// state of it.
std::vector<QPDFObjectHandle> appearances(QPDFObjectHandle annot) {
  std::vector<QPDFObjectHandle> out;
  QPDFObjectHandle ap = annot.getKey("/AP");
  if (!ap.isDictionary()) return out;
  QPDFObjectHandle n = ap.getKey("/N");
  if (n.isStream()) {
    out.push_back(n);
  } else if (n.isDictionary()) {
    for (auto [state, stream] : n.ditems())
      if (stream.isStream()) out.push_back(stream);
  }
  return out;
}

// The annotations of `page` (number `p`) with text of their own, added to
// `out`.
void read_page(QPDFObjectHandle page, std::size_t p, ShownText& shown,
               std::vector<AnnotationText>& out);

// Whether the stored value of an entry can hold text: a string, a
// reference (to a string, a stream or anything holding one) or a stream.
// Names, numbers, booleans and arrays and dictionaries of those cannot.
bool may_hold_text(std::string_view value) {
  std::vector<QPDFObjGen> refs;
  const auto v = object_syntax::read_value(value, 0, refs);
  if (!v || !refs.empty()) return true;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Names and numbers hold no delimiters: any "(" starts a string, any
    // single "<" a hexadecimal one.
    if (value[i] == '(') return true;
    if (value[i] == '<') {
      if (i + 1 >= value.size() || value[i + 1] != '<') return true;
      ++i;
    }
  }
  return false;
}

// Whether the annotation whose stored value is `dict` can have text of its
// own as read_page reads it: an appearance, a field it belongs to, or an
// entry that is text or may lead to some. A pop-up never counts.
bool may_have_text(std::string_view dict) {
  const auto entries = object_syntax::dictionary_entries(dict);
  if (!entries) return true;
  for (const auto& [key, value] : *entries)
    if (key == "/Subtype" && object_syntax::name(value) == "Popup")
      return false;
  for (const auto& [key, value] : *entries) {
    if (key == "/AP" || key == "/Parent") return true;
    if (!is_no_text(key) && may_hold_text(value)) return true;
  }
  return false;
}

// The pages (of `wanted`, or all) whose annotations may have text, found
// from the stored objects without reading the document on qpdf's model:
// in a long manual, every link of every page would be read there only to
// find that none has text. nullopt where the stored objects cannot tell.
std::optional<std::vector<std::uint64_t>> pages_to_read(
    std::span<const std::uint8_t> pdf,
    std::optional<std::span<const std::uint64_t>> wanted) {
  try {
    const auto table = XrefTable::read(std::string_view(
        reinterpret_cast<const char*>(pdf.data()), pdf.size()));
    if (!table || !table->objects_readable()) return std::nullopt;
    StoredObjects objects(*table, pdf);
    StoredPageTree tree(objects, table->trailer());
    std::vector<std::pair<std::uint64_t, QPDFObjGen>> pages;
    if (wanted) {
      for (std::uint64_t p : *wanted)
        if (const auto og = tree.leaf(p)) pages.emplace_back(p, *og);
    } else {
      const auto& all = tree.all();
      for (std::size_t p = 0; p < all.size(); ++p)
        pages.emplace_back(p, all[p]);
    }
    // The stored value of `og`, nullopt where it is not there as named.
    auto value_of = [&](QPDFObjGen og) -> std::optional<std::string_view> {
      if (objects.listed(og.getObj()) != og) return std::nullopt;
      std::vector<QPDFObjGen> refs;
      bool missing = false;
      const auto found = objects.find(og, refs, missing);
      if (!found || missing) return std::nullopt;
      return objects.value(*found);
    };
    std::vector<std::uint64_t> out;
    for (const auto& [p, og] : pages) {
      if (og.getObj() == 0) continue;  // a kid that is no dictionary
      const auto page = value_of(og);
      if (!page) return std::nullopt;
      auto annots = object_syntax::dictionary_entry(*page, "Annots");
      if (!annots) continue;
      std::optional<std::string_view> array = *annots;
      if (const auto ref = object_syntax::reference(*annots))
        array = value_of(*ref);
      const auto items =
          array ? object_syntax::reference_array(*array) : std::nullopt;
      bool read_it = !items;
      for (std::size_t i = 0; !read_it && items && i < items->size(); ++i) {
        const auto annot = value_of((*items)[i]);
        read_it = !annot || may_have_text(*annot);
      }
      if (read_it) out.push_back(p);
      objects.forget_streams(8);
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<AnnotationText> read_pages(std::span<const std::uint8_t> pdf,
                                       std::span<const std::uint64_t> pages) {
  std::vector<AnnotationText> out;
  if (pages.empty()) return out;
  auto q = read_bytes(pdf);
  ShownText shown;
  PageFinder find(*q, pdf);
  for (std::uint64_t p : pages)
    read_page(find.at(p), static_cast<std::size_t>(p), shown, out);
  return out;
}

}  // namespace

std::vector<AnnotationText> read(std::span<const std::uint8_t> pdf) {
  if (const auto pages = pages_to_read(pdf, std::nullopt))
    return read_pages(pdf, *pages);
  auto q = read_bytes(pdf);
  std::vector<AnnotationText> out;
  ShownText shown;
  auto pages = qpdf_rewrite::pages_as_counted(*q);
  for (std::size_t p = 0; p < pages.size(); ++p)
    read_page(pages[p], p, shown, out);
  return out;
}

std::vector<AnnotationText> read(std::span<const std::uint8_t> pdf,
                                 std::span<const std::uint64_t> pages) {
  if (const auto some = pages_to_read(pdf, pages))
    return read_pages(pdf, *some);
  return read_pages(pdf, pages);
}

namespace {

void read_page(QPDFObjectHandle page, std::size_t p, ShownText& shown,
               std::vector<AnnotationText>& out) {
  if (!page.isDictionary()) return;
  QPDFObjectHandle annots = page.getKey("/Annots");
  if (!annots.isArray()) return;
  const int n = annots.getArrayNItems();
  for (int i = 0; i < n; ++i) {
    QPDFObjectHandle a = annots.getArrayItem(i);
    if (!a.isDictionary() || is_subtype(a, "/Popup")) continue;
    std::vector<std::string> texts = entry_texts(a);
    for (QPDFObjectHandle form : appearances(a))
      texts.push_back(shown.of_form(form, 0));
    std::erase_if(texts, [](const std::string& t) { return t.empty(); });
    if (texts.empty()) continue;
    out.push_back({p, static_cast<std::size_t>(i), std::move(texts)});
  }
}

}  // namespace

Bytes without(std::span<const std::uint8_t> pdf,
              std::span<const AnnotationText> which) {
  auto q = kept_versions::take_model(pdf);
  auto pages = qpdf_rewrite::pages_as_counted(*q);
  std::map<std::size_t, std::set<std::size_t>> by_page;
  for (const AnnotationText& w : which) by_page[w.page].insert(w.index);
  std::vector<QPDFObjectHandle> widgets;
  for (const auto& [p, indices] : by_page) {
    if (p >= pages.size() || !pages[p].isDictionary()) continue;
    QPDFObjectHandle annots = pages[p].getKey("/Annots");
    if (!annots.isArray()) continue;
    std::set<QPDFObjGen> gone;
    for (std::size_t i : indices) {
      if (i >= static_cast<std::size_t>(annots.getArrayNItems())) continue;
      QPDFObjectHandle a = annots.getArrayItem(static_cast<int>(i));
      if (a.isIndirect()) gone.insert(a.getObjGen());
      QPDFObjectHandle popup = a.getKey("/Popup");
      if (popup.isIndirect()) gone.insert(popup.getObjGen());
      if (is_subtype(a, "/Widget")) widgets.push_back(a);
    }
    QPDFObjectHandle kept = QPDFObjectHandle::newArray();
    const int n = annots.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      QPDFObjectHandle a = annots.getArrayItem(i);
      const bool listed = indices.count(static_cast<std::size_t>(i)) > 0;
      const bool own_popup = a.isIndirect() && gone.count(a.getObjGen());
      const QPDFObjectHandle parent =
          a.isDictionary() ? a.getKey("/Parent") : QPDFObjectHandle::newNull();
      const bool orphan = is_subtype(a, "/Popup") && parent.isIndirect() &&
                          gone.count(parent.getObjGen());
      if (!listed && !own_popup && !orphan) kept.appendItem(a);
    }
    pages[p].replaceKey("/Annots", kept);
  }
  qpdf_rewrite::drop_widgets_from_form(*q, widgets);
  QPDFWriter w(*q);
  return write_to_bytes(w);
}

}  // namespace folvane::annotation_text
