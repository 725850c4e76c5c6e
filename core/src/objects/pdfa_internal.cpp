// Walks shared by the PDF/A steps: resources reachable from drawing,
// annotations, filters, attachments and actions.
#include "objects/pdfa_internal.h"

#include <functional>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <set>
#include <stdexcept>
#include <string>

#include "base/qpdf_memory.h"
#include "objects/annotation_keys.h"
#include "objects/decode_limits.h"

namespace folvane::pdfa::detail {

// Every refusal is an edit error whose text is the fixed German prefix followed by the caller's
// reason.
FolvaneError refusal(const std::string& reason) {
  return FolvaneError::edit("Kein PDF/A möglich: " + reason);
}

// A negative index names the form rather than a page; others count from 1, so index 0 gives "Seite
// 1" and index 2 gives "Seite 3".
std::string page_label(int page_index) {
  return page_index < 0 ? std::string("Formular")
                        : "Seite " + std::to_string(page_index + 1);
}

namespace {

// Walks one document's drawing graph for for_each_resources. A single instance serves all pages,
// so its seen_ set lets each indirect resource dictionary, drawn stream and glyph procedure reach
// the visitors once, under the page that reaches it first. It calls the resource visitor on every
// dictionary. When a content visitor is given, it also hands that visitor every content stream
// together with the resources the stream draws with.
class ResourceWalk {
 public:
  ResourceWalk(const ResourceVisitor& visit, const ContentVisitor* content)
      : visit_(visit), content_(content) {}

  // Only a stream or an array is passed on; a missing or malformed /Contents is skipped silently,
  // and so is everything when no content visitor was given.
  void content(QPDFObjectHandle c, QPDFObjectHandle res, int page) {
    if (!content_ || !(c.isStream() || c.isArray())) return;
    // The visitors parse the stream through qpdf, which decodes it whole:
    // its decoded size is counted first, the page's streams together.
    if (!limits::content_fits(c))
      throw page < 0 ? limits::content_too_large()
                     : limits::on_page(static_cast<std::size_t>(page),
                                       limits::content_too_large());
    (*content_)(c, res, page);
  }

  // Non-dictionaries, such as an absent /Resources or the null outer resources of appearances, are
  // ignored. The dictionary is visited first, then the walk descends into form XObjects and
  // patterns, Type 3 fonts and the /G groups of soft masks; depth_ counts the nesting and is
  // restored on the way out.
  void resources(QPDFObjectHandle res, int page) {
    if (!res.isDictionary()) return;
    // An indirect dictionary already visited, on this page or an earlier one, is skipped together
    // with everything it reaches.
    if (res.isIndirect() && !seen_.insert(res.getObjGen()).second) return;
    // Direct dictionaries have no identity to remember; the depth bound
    // keeps a cycle through them from running away.
    if (depth_ >= 64) return;
    ++depth_;
    visit_(res, page);
    // Images among the XObjects are filtered out later by drawn_stream; entries that are not
    // streams, such as shading patterns, are skipped here.
    for (const char* category : {"/XObject", "/Pattern"}) {
      QPDFObjectHandle dict = res.getKey(category);
      if (!dict.isDictionary()) continue;
      for (auto& [key, value] : dict.ditems()) {
        // res is passed as the outer resources, which a stream without /Resources of its own draws
        // with.
        if (value.isStream()) drawn_stream(value, page, res);
      }
    }
    QPDFObjectHandle fonts = res.getKey("/Font");
    if (fonts.isDictionary()) {
      for (auto& [key, font] : fonts.ditems()) {
        // Only Type 3 fonts draw with content streams; other fonts end the walk.
        if (font.isDictionary() &&
            font.getKey("/Subtype").isNameAndEquals("/Type3"))
          type3(font, page, res);
      }
    }
    QPDFObjectHandle states = res.getKey("/ExtGState");
    if (states.isDictionary()) {
      for (auto& [key, gs] : states.ditems()) {
        if (!gs.isDictionary()) continue;
        QPDFObjectHandle mask = gs.getKey("/SMask");
        // A soft mask's transparency group draws content of its own, so it is walked like a form.
        if (mask.isDictionary() && mask.getKey("/G").isStream())
          drawn_stream(mask.getKey("/G"), page, res);
      }
    }
    --depth_;
  }

  // A Type 3 font: its resources, and its glyph procedures drawn with them
  // (without resources of their own, with those of whatever shows the
  // text).
  void type3(QPDFObjectHandle font, int page, QPDFObjectHandle outer) {
    QPDFObjectHandle own = font.getKey("/Resources");
    resources(own, page);
    QPDFObjectHandle procs = font.getKey("/CharProcs");
    if (!procs.isDictionary()) return;
    for (auto& [name, proc] : procs.ditems()) {
      // Glyph streams are recorded in seen_ as well, so a font shared by several pages has its
      // glyphs read once.
      if (proc.isStream() && seen_.insert(proc.getObjGen()).second)
        content(proc, own.isDictionary() ? own : outer, page);
    }
  }

  // A form XObject, tiling pattern or appearance stream.
  // Images are streams too; only forms and tiling patterns are drawn.
  void drawn_stream(QPDFObjectHandle s, int page, QPDFObjectHandle outer) {
    if (!s.isStream()) return;
    // This check comes before everything else, so a form that draws itself through its own
    // resources stops here instead of looping.
    if (!seen_.insert(s.getObjGen()).second) return;
    QPDFObjectHandle dict = s.getDict();
    QPDFObjectHandle own = dict.getKey("/Resources");
    // Own resources are walked even for images and other streams that are not drawn.
    resources(own, page);
    // Example: a stream with /Subtype /Form is drawn, and so is one with only /PatternType 1; an
    // image that carries a /BBox still is not, because of the check below.
    const bool drawn = dict.getKey("/Subtype").isNameAndEquals("/Form") ||
                       dict.getKey("/PatternType").isInteger() ||
                       dict.getKey("/BBox").isArray();
    if (drawn && !dict.getKey("/Subtype").isNameAndEquals("/Image"))
      content(s, own.isDictionary() ? own : outer, page);
  }

  // An appearance dictionary maps each mode to a stream or to a dictionary of states, and both
  // shapes are walked. The outer resources are null, so a stream without /Resources gets null
  // resources.
  void appearance(QPDFObjectHandle ap, int page) {
    if (!ap.isDictionary()) return;
    for (auto& [mode, value] : ap.ditems()) {
      if (value.isStream()) {
        drawn_stream(value, page, QPDFObjectHandle::newNull());
      } else if (value.isDictionary()) {
        for (auto& [state, stream] : value.ditems())
          drawn_stream(stream, page, QPDFObjectHandle::newNull());
      }
    }
  }

 private:
  // A reference, not a copy: the visitor must outlive the walk, which holds because the walk is
  // local to for_each_resources.
  const ResourceVisitor& visit_;
  const ContentVisitor* content_;
  // Object ids of resource dictionaries, drawn streams and glyph procedures, all in one set.
  std::set<QPDFObjGen> seen_;
  int depth_ = 0;
};

}  // namespace

// Pages are taken in document order and numbered from 0. For each page come its resources, then
// its content, then the appearance streams of its annotations.
void for_each_resources(QPDF& q, const ResourceVisitor& visit,
                        const ContentVisitor* content) {
  ResourceWalk walk(visit, content);
  int index = 0;
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
    // Looks up /Resources through the page tree when the page has none; with false, qpdf does not
    // copy a shared inherited dictionary onto the page.
    QPDFObjectHandle res = page.getAttribute("/Resources", false);
    walk.resources(res, index);
    walk.content(page.getObjectHandle().getKey("/Contents"), res, index);
    QPDFObjectHandle annots = page.getObjectHandle().getKey("/Annots");
    if (annots.isArray()) {
      for (auto& annot : annots.aitems())
        if (annot.isDictionary()) walk.appearance(annot.getKey("/AP"), index);
    }
    // Counted for every page, also one whose walk found nothing, so indexes match page positions.
    ++index;
  }
}

// Each page's /Annots array is read in page order; entries that are not dictionaries are passed
// over, and the index counts every page.
void for_each_annotation(QPDF& q, const AnnotationVisitor& visit) {
  int index = 0;
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
    QPDFObjectHandle annots = page.getObjectHandle().getKey("/Annots");
    if (annots.isArray()) {
      // A copy: the visitor may remove entries from the page's array.
      std::vector<QPDFObjectHandle> items = annots.getArrayAsVector();
      for (auto& annot : items)
        if (annot.isDictionary()) visit(annot, index);
    }
    ++index;
  }
}

// Gathers signature values from three places in order: the form's field tree, then the fields
// above page widgets that the tree does not reach, then the catalog's /Perms. The first two share
// the seen set, so a field found in the tree is not reported again from its widget.
std::vector<SignatureValue> signature_values(QPDF& q) {
  std::vector<SignatureValue> out;
  std::set<QPDFObjGen> seen;
  std::function<void(QPDFObjectHandle, int)> field = [&](QPDFObjectHandle f,
                                                         int depth) {
    // The depth bound stops direct dictionaries nested in a cycle, which the seen set cannot
    // recognize.
    if (!f.isDictionary() || depth > 64) return;
    if (f.isIndirect() && !seen.insert(f.getObjGen()).second) return;
    QPDFFormFieldObjectHelper helper(f);
    // The helper resolves /FT through /Parent, so a kid whose type only its parent states still
    // counts as a signature field.
    if (f.getKey("/V").isDictionary() && helper.getFieldType() == "/Sig")
      out.push_back({f, "/V", f.getKey("/V"), helper.getFullyQualifiedName()});
    QPDFObjectHandle kids = f.getKey("/Kids");
    if (kids.isArray())
      for (auto& kid : kids.aitems()) field(kid, depth + 1);
  };
  QPDFObjectHandle root = q.getRoot();
  QPDFObjectHandle acro = root.getKey("/AcroForm");
  QPDFObjectHandle fields = acro.isDictionary() ? acro.getKey("/Fields")
                                                : QPDFObjectHandle::newNull();
  if (fields.isArray())
    for (auto& f : fields.aitems()) field(f, 0);
  // A widget whose field the form does not list, and the fields above it.
  for_each_annotation(q, [&](QPDFObjectHandle annot, int) {
    if (annotation_kind(annot) != "Widget") return;
    // Collects the widget and its /Parent chain, at most 64 entries.
    std::vector<QPDFObjectHandle> chain;
    for (QPDFObjectHandle f = annot; f.isDictionary() && chain.size() < 64;
         f = f.getKey("/Parent"))
      chain.push_back(f);
    // Reversed, the chain runs from the topmost field down to the widget, so each ancestor is
    // checked and marked seen before the fields below it.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      QPDFObjectHandle f = *it;
      if (f.isIndirect() && seen.count(f.getObjGen())) continue;
      QPDFFormFieldObjectHelper helper(f);
      if (f.isIndirect()) seen.insert(f.getObjGen());
      if (f.getKey("/V").isDictionary() && helper.getFieldType() == "/Sig")
        out.push_back(
            {f, "/V", f.getKey("/V"), helper.getFullyQualifiedName()});
    }
  });
  QPDFObjectHandle perms = root.getKey("/Perms");
  if (perms.isDictionary())
    for (auto& [key, value] : perms.ditems())
      if (value.isDictionary()) out.push_back({perms, key, value, ""});
  return out;
}

std::string annotation_kind(QPDFObjectHandle annot) {
  const std::string subtype = subtype_of(annot);
  // Drops the first character, the name's slash: "/Widget" gives "Widget", and a missing subtype
  // stays "".
  return subtype.empty() ? subtype : subtype.substr(1);
}

// Reads /Filter as a single name or as an array of names; the short form /LZW matches as well as
// /LZWDecode.
bool uses_lzw(QPDFObjectHandle stream) {
  if (!stream.isStream()) return false;
  QPDFObjectHandle f = stream.getDict().getKey("/Filter");
  auto is_lzw = [](QPDFObjectHandle n) {
    return n.isName() && (n.getName() == "/LZWDecode" || n.getName() == "/LZW");
  };
  if (is_lzw(f)) return true;
  if (f.isArray())
    for (auto& item : f.aitems())
      if (is_lzw(item)) return true;
  return false;
}

namespace {

// Collects decoded bytes and stops the decode once they pass the limit.
class BoundedSink : public Pipeline {
 public:
  explicit BoundedSink(std::size_t limit)
      : Pipeline("bounded", nullptr), limit_(limit) {}
  void write(unsigned char const* data, size_t len) override {
    // The check is written as a subtraction, which cannot underflow because data_ never exceeds
    // limit_. Example with limit 10 and 8 bytes held: a write of 3 throws, while a write of 2 is
    // appended. The throw stops the decode and reaches the catch in decoded_within.
    if (len > limit_ - data_.size()) throw std::length_error("limit");
    data_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  // Moves the bytes out, so the sink is empty afterwards.
  std::string take() { return std::move(data_); }

 private:
  std::size_t limit_;
  std::string data_;
};

}  // namespace

std::optional<std::string> decoded_within(QPDFObjectHandle stream,
                                          std::size_t limit) {
  // A non-stream, such as the null from attached_file, gives nothing.
  if (!stream.isStream()) return std::nullopt;
  BoundedSink sink(limit);
  try {
    bool attempted = false;
    // Undoes general-purpose filters only, without re-encoding and with warnings suppressed; a
    // false return means the data could not be retrieved.
    if (!stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_generalized, true,
                               false))
      return std::nullopt;
    // Filters it cannot undo at this level leave the data encoded.
    if (!attempted && stream.getDict().hasKey("/Filter")) {
      QPDFObjectHandle f = stream.getDict().getKey("/Filter");
      // A /Filter that is an empty array means no filter, so the data as piped stands as the
      // decoded result.
      if (!(f.isArray() && f.getArrayNItems() == 0)) return std::nullopt;
    }
  } catch (const std::exception&) {
    // The sink's length error lands here as well as any decoding failure, so both give nothing.
    return std::nullopt;
  }
  return sink.take();
}

// Any failure to read the bytes or to decode their metadata within the metadata bound counts as
// not PDF/A.
bool is_pdfa_file(const std::string& bytes) {
  try {
    QPDF q;
    read_bytes(
        q, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
        nullptr, "attachment");
    QPDFObjectHandle md = q.getRoot().getKey("/Metadata");
    if (!md.isStream()) return false;
    std::string xmp;
    if (!limits::decode_stream(md, xmp, limits::bounds().metadata_bytes))
      return false;
    // The part appears as an element or as an attribute.
    for (const std::string form :
         {"pdfaid:part>", "pdfaid:part=\"", "pdfaid:part='"}) {
      // Only the first occurrence of each form is examined.
      const auto at = xmp.find(form);
      if (at == std::string::npos) continue;
      std::size_t p = at + form.size();
      while (p < xmp.size() && (xmp[p] == ' ' || xmp[p] == '\n')) ++p;
      if (p < xmp.size() && (xmp[p] == '1' || xmp[p] == '2')) return true;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

// Looks up /FS and then its /EF, preferring the /UF stream to /F; any missing step gives null.
QPDFObjectHandle attached_file(QPDFObjectHandle annot) {
  QPDFObjectHandle fs = annot.getKey("/FS");
  if (!fs.isDictionary()) return QPDFObjectHandle::newNull();
  QPDFObjectHandle ef = fs.getKey("/EF");
  if (!ef.isDictionary()) return QPDFObjectHandle::newNull();
  for (const char* key : {"/UF", "/F"})
    if (ef.getKey(key).isStream()) return ef.getKey(key);
  return QPDFObjectHandle::newNull();
}

// Returns true for a non-dictionary, so callers may pass an absent /A or /Next as they find it. An
// action whose /S is not a name is refused.
bool action_allowed(QPDFObjectHandle action) {
  if (!action.isDictionary()) return true;  // not an action at all
  QPDFObjectHandle s = action.getKey("/S");
  if (!s.isName()) return false;
  const std::string type = s.getName();
  if (type == "/GoTo" || type == "/GoToR" || type == "/GoToE" ||
      type == "/Thread" || type == "/URI" || type == "/SubmitForm")
    return true;
  // Named actions pass only for the four page-navigation names; a missing /N or any other name is
  // refused.
  if (type == "/Named") {
    QPDFObjectHandle n = action.getKey("/N");
    return n.isName() &&
           (n.getName() == "/NextPage" || n.getName() == "/PrevPage" ||
            n.getName() == "/FirstPage" || n.getName() == "/LastPage");
  }
  return false;
}

}  // namespace folvane::pdfa::detail
