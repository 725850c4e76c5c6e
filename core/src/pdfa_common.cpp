// Walks shared by the PDF/A steps: resources reachable from drawing,
// annotations, filters, attachments and actions.
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <set>
#include <string>

#include "pdfa_internal.h"

namespace folvane::pdfa::detail {

// Wraps the reason in an edit error carrying the fixed German prefix that every PDF/A refusal
// shares.
FolvaneError refusal(const std::string& reason) {
  return FolvaneError::edit("Kein PDF/A möglich: " + reason);
}

// A negative index names the form rather than a page; otherwise the label is one-based, so index 0
// gives "Seite 1".
std::string page_label(int page_index) {
  return page_index < 0 ? std::string("Formular")
                        : "Seite " + std::to_string(page_index + 1);
}

namespace {

// Depth-first walk that hands each reachable resource dictionary to the visitor and descends into
// form XObjects, patterns, Type 3 font resources, soft-mask groups and appearance streams. The
// seen set lives for the whole walk, so an indirect dictionary or stream shared by several pages
// is visited only for the first page that reaches it.
class ResourceWalk {
 public:
  explicit ResourceWalk(const ResourceVisitor& visit) : visit_(visit) {}

  void resources(QPDFObjectHandle res, int page) {
    if (!res.isDictionary()) return;
    if (res.isIndirect() && !seen_.insert(res.getObjGen()).second) return;
    // Direct dictionaries have no identity to remember; the depth bound
    // keeps a cycle through them from running away.
    if (depth_ >= 64) return;
    ++depth_;
    visit_(res, page);
    for (const char* category : {"/XObject", "/Pattern"}) {
      QPDFObjectHandle dict = res.getKey(category);
      if (!dict.isDictionary()) continue;
      for (auto& [key, value] : dict.ditems()) {
        if (value.isStream()) drawn_stream(value, page);
      }
    }
    QPDFObjectHandle fonts = res.getKey("/Font");
    if (fonts.isDictionary()) {
      for (auto& [key, font] : fonts.ditems()) {
        if (font.isDictionary() &&
            font.getKey("/Subtype").isNameAndEquals("/Type3"))
          resources(font.getKey("/Resources"), page);
      }
    }
    // A soft mask's /G is the transparency group whose drawing defines the mask, so its resources
    // are walked like a form's.
    QPDFObjectHandle states = res.getKey("/ExtGState");
    if (states.isDictionary()) {
      for (auto& [key, gs] : states.ditems()) {
        if (!gs.isDictionary()) continue;
        QPDFObjectHandle mask = gs.getKey("/SMask");
        if (mask.isDictionary() && mask.getKey("/G").isStream())
          drawn_stream(mask.getKey("/G"), page);
      }
    }
    --depth_;
  }

  // A form XObject, tiling pattern or appearance stream.
  void drawn_stream(QPDFObjectHandle s, int page) {
    if (!s.isStream()) return;
    // Streams are checked against the same seen set as dictionaries, so a form drawn from two
    // places, or one drawing itself, is entered once.
    if (!seen_.insert(s.getObjGen()).second) return;
    QPDFObjectHandle dict = s.getDict();
    resources(dict.getKey("/Resources"), page);
  }

  // Each appearance entry (/N, /R, /D) is either a stream or a dictionary of states such as on and
  // off; both shapes are walked.
  void appearance(QPDFObjectHandle ap, int page) {
    if (!ap.isDictionary()) return;
    for (auto& [mode, value] : ap.ditems()) {
      if (value.isStream()) {
        drawn_stream(value, page);
      } else if (value.isDictionary()) {
        for (auto& [state, stream] : value.ditems()) drawn_stream(stream, page);
      }
    }
  }

 private:
  const ResourceVisitor& visit_;
  std::set<QPDFObjGen> seen_;
  int depth_ = 0;
};

}  // namespace

// Pages are numbered from zero in document order, and the visitor gets the number of the page that
// led to the dictionary. /Resources is looked up with page-tree inheritance, without giving the
// page a copy.
void for_each_resources(QPDF& q, const ResourceVisitor& visit) {
  ResourceWalk walk(visit);
  int index = 0;
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
    walk.resources(page.getAttribute("/Resources", false), index);
    QPDFObjectHandle annots = page.getObjectHandle().getKey("/Annots");
    if (annots.isArray()) {
      for (auto& annot : annots.aitems())
        if (annot.isDictionary()) walk.appearance(annot.getKey("/AP"), index);
    }
    ++index;
  }
}

// Unlike the resource walk there is no deduplication: an annotation listed on two pages is visited
// twice.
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

// The name without its leading slash, so "/Widget" gives "Widget"; a missing or non-name subtype
// gives an empty string.
std::string subtype_of(QPDFObjectHandle annot) {
  QPDFObjectHandle s = annot.getKey("/Subtype");
  return s.isName() ? s.getName().substr(1) : std::string();
}

// /Filter may be one name or an array applied in turn; the abbreviated /LZW of inline images
// counts too.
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

// Any exception while parsing or decoding counts as not PDF/A.
bool is_pdfa_file(const std::string& bytes) {
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("attachment", bytes.data(), bytes.size());
    QPDFObjectHandle md = q.getRoot().getKey("/Metadata");
    if (!md.isStream()) return false;
    auto data = md.getStreamData(qpdf_dl_generalized);
    const std::string xmp(reinterpret_cast<const char*>(data->getBuffer()),
                          data->getSize());
    // The part appears as an element or as an attribute.
    for (const std::string form :
         {"pdfaid:part>", "pdfaid:part=\"", "pdfaid:part='"}) {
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

// Passes the listed navigation, URI and submit types and four page-turning named actions; a
// dictionary whose /S is missing or not a name is refused, as is any other type.
bool action_allowed(QPDFObjectHandle action) {
  if (!action.isDictionary()) return true;  // not an action at all
  QPDFObjectHandle s = action.getKey("/S");
  if (!s.isName()) return false;
  const std::string type = s.getName();
  if (type == "/GoTo" || type == "/GoToR" || type == "/GoToE" ||
      type == "/Thread" || type == "/URI" || type == "/SubmitForm")
    return true;
  if (type == "/Named") {
    QPDFObjectHandle n = action.getKey("/N");
    return n.isName() &&
           (n.getName() == "/NextPage" || n.getName() == "/PrevPage" ||
            n.getName() == "/FirstPage" || n.getName() == "/LastPage");
  }
  return false;
}

}  // namespace folvane::pdfa::detail
