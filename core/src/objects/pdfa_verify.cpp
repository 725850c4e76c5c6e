// The final check of the export, independent of the steps that made the
// document conform: it looks at the result once more, so that a gap in a
// step refuses the export instead of producing a file that claims PDF/A
// falsely.
#include <functional>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <set>

#include "objects/pdfa_internal.h"

namespace folvane::pdfa::detail {

namespace {

// A font counts as embedded when its descriptor holds a font program under any of the three keys;
// a missing descriptor counts as not embedded.
bool embedded(QPDFObjectHandle descriptor) {
  return descriptor.isDictionary() &&
         (descriptor.getKey("/FontFile").isStream() ||
          descriptor.getKey("/FontFile2").isStream() ||
          descriptor.getKey("/FontFile3").isStream());
}

// The base font name without its slash, or "?" when /BaseFont is not a name.
std::string font_name(QPDFObjectHandle font) {
  QPDFObjectHandle b = font.getKey("/BaseFont");
  return b.isName() ? b.getName().substr(1) : std::string("?");
}

// Checks an action and everything chained after it through /Next, which may be one action or an
// array of them. An absent link is allowed. Past 32 levels the walk stops and answers allowed,
// which keeps a /Next cycle from recursing without end.
bool action_chain_allowed(QPDFObjectHandle a, int depth) {
  if (!a.isDictionary() || depth > 32) return true;
  if (!action_allowed(a)) return false;
  QPDFObjectHandle next = a.getKey("/Next");
  if (next.isDictionary()) return action_chain_allowed(next, depth + 1);
  if (next.isArray())
    for (auto& item : next.aitems())
      if (!action_chain_allowed(item, depth + 1)) return false;
  return true;
}

// Whether the signature's byte range covers `file` from its first byte to
// its last, leaving out only the signature's own hexadecimal string.
bool covers_file(QPDFObjectHandle sig,
                 std::optional<std::span<const std::uint8_t>> file) {
  // Without the file bytes no range can be checked, so every signature fails here: a document
  // about to be written anew has no signature that covers it.
  if (!file) return false;
  QPDFObjectHandle range = sig.getKey("/ByteRange");
  if (!range.isArray() || range.getArrayNItems() != 4) return false;
  long long r[4];
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle v = range.getArrayItem(i);
    if (!v.isInteger() || v.getIntValue() < 0) return false;
    r[i] = v.getIntValue();
  }
  const auto size = static_cast<long long>(file->size());
  // Example: for a file of 1000 bytes, /ByteRange [0 100 300 700] passes. The ranges start at 0,
  // the gap runs from byte 100 to byte 299, 300 + 700 reaches the end, and bytes 100 and 299 are
  // the brackets of the signature string.
  return r[0] == 0 && r[1] > 0 && r[2] > r[1] && r[2] <= size &&
         r[3] == size - r[2] &&
         (*file)[static_cast<std::size_t>(r[1])] == '<' &&
         (*file)[static_cast<std::size_t>(r[2] - 1)] == '>';
}

}  // namespace

// Collects German reasons in a fixed order: fonts, annotations, signatures, form and document
// actions, attachments, page actions, page tree, outlines, images, content findings and LZW
// streams. Nothing in q is changed; each check reads the document as it stands.
std::vector<std::string> violations(
    QPDF& q, bool cmyk_intent,
    std::optional<std::span<const std::uint8_t>> file) {
  std::vector<std::string> out;
  std::set<std::string> fonts_reported;

  for_each_resources(q, [&](QPDFObjectHandle res, int page) {
    QPDFObjectHandle fonts = res.getKey("/Font");
    if (!fonts.isDictionary()) return;
    for (auto& [key, font] : fonts.ditems()) {
      if (!font.isDictionary()) continue;
      QPDFObjectHandle subtype = font.getKey("/Subtype");
      // Type 3 fonts have no font program to embed; their glyphs are read as content.
      if (subtype.isNameAndEquals("/Type3")) continue;
      QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
      // For a composite font the descriptor sits on the first descendant font, not on the font
      // itself.
      if (subtype.isNameAndEquals("/Type0")) {
        QPDFObjectHandle kids = font.getKey("/DescendantFonts");
        descriptor = kids.isArray() && kids.getArrayNItems() > 0
                         ? kids.getArrayItem(0).getKey("/FontDescriptor")
                         : QPDFObjectHandle::newNull();
      }
      // Each base font name is reported once, with the page of its first use, so two different
      // fonts that share a name give one message.
      if (!embedded(descriptor) &&
          fonts_reported.insert(font_name(font)).second)
        out.push_back("Die Schrift „" + font_name(font) + "“ (" +
                      page_label(page) + ") ist nicht eingebettet");
    }
  });

  for_each_annotation(q, [&](QPDFObjectHandle annot, int page) {
    const std::string kind = annotation_kind(annot);
    const std::string where = " (" + page_label(page) + ")";
    // These kinds are refused outright, and no further check runs on them.
    if (kind == "3D" || kind == "Sound" || kind == "Screen" ||
        kind == "Movie" || kind == "RichMedia") {
      out.push_back("Die Anmerkung vom Typ „" + kind + "“" + where +
                    " ist in PDF/A nicht erlaubt");
      return;
    }
    QPDFObjectHandle f = annot.getKey("/F");
    // A popup without /F is left alone; every other annotation, and a popup that has flags, is
    // checked.
    if (kind != "Popup" || f.isInteger()) {
      const long long flags = f.isInteger() ? f.getIntValue() : 0;
      // Bit 4 (print) must be set, and none of invisible (1), hidden (2), no-view (32) and
      // toggle-no-view (256) may be. Example: /F 4 passes, /F 6 fails on hidden, and a missing /F
      // reads as 0 and fails for lacking print.
      if (!(flags & 4) || (flags & (1 | 2 | 32 | 256)))
        out.push_back("Die Anmerkung vom Typ „" + kind + "“" + where +
                      " wird nicht gedruckt oder ist verborgen");
    }
    if (annot.hasKey("/AA"))
      out.push_back("Die Anmerkung vom Typ „" + kind + "“" + where +
                    " löst Aktionen aus");
    // On a widget any action counts as forbidden; on other kinds only a chain containing a
    // forbidden type does.
    if (kind == "Widget" ? annot.hasKey("/A")
                         : !action_chain_allowed(annot.getKey("/A"), 0))
      out.push_back("Die Anmerkung vom Typ „" + kind + "“" + where +
                    " hat eine in PDF/A verbotene Aktion");
    // Popups and links are exempt from the appearance check.
    if (kind == "Popup" || kind == "Link") return;
    QPDFObjectHandle ap = annot.getKey("/AP");
    QPDFObjectHandle n =
        ap.isDictionary() ? ap.getKey("/N") : QPDFObjectHandle::newNull();
    // A button widget's normal appearance is a dictionary of states, every
    // other annotation's a stream.
    bool ok = false;
    if (kind == "Widget" &&
        QPDFFormFieldObjectHelper(annot).getFieldType() == "/Btn") {
      ok = n.isDictionary() && !n.isStream() && !n.getKeys().empty();
      for (auto& [state, s] : n.ditems()) ok = ok && s.isStream();
    } else {
      ok = n.isStream();
    }
    // When ok is false the size test is never reached. When ok is true, ap is a dictionary and
    // must hold /N alone, so an /R or /D entry is reported as well.
    if (!ok || ap.getKeys().size() != 1)
      out.push_back("Die Anmerkung vom Typ „" + kind + "“" + where +
                    " hat kein eindeutiges Erscheinungsbild");
    if (kind == "FileAttachment") {
      // A missing embedded file gives null, which decodes to nothing and so counts as not PDF/A.
      auto data = decoded_within(attached_file(annot), kDecodeLimit);
      if (!data || !is_pdfa_file(*data))
        out.push_back("Die Dateianlage" + where + " ist kein PDF/A");
    }
  });

  // Without `file`, every signature value found is reported.
  for (const SignatureValue& sig : signature_values(q))
    if (!covers_file(sig.value, file))
      out.push_back((sig.field.empty() ? std::string("Eine Signatur")
                                       : "Die Signatur „" + sig.field + "“") +
                    " deckt nicht die ganze Datei ab");

  QPDFObjectHandle root = q.getRoot();
  QPDFObjectHandle acro = root.getKey("/AcroForm");
  if (acro.isDictionary()) {
    QPDFObjectHandle need = acro.getKey("/NeedAppearances");
    // Only an explicit true is reported; false or a missing key passes.
    if (need.isBool() && need.getBoolValue())
      out.push_back(
          "Das Formular verlangt, dass der Betrachter die Felder "
          "zeichnet");
    if (acro.hasKey("/XFA")) out.push_back("Das Formular enthält XFA");
  }
  if (root.hasKey("/AA"))
    out.push_back("Das Dokument löst beim Öffnen oder Schließen Aktionen aus");
  if (!action_chain_allowed(root.getKey("/OpenAction"), 0))
    out.push_back("Das Dokument hat eine in PDF/A verbotene Startaktion");
  QPDFObjectHandle names = root.getKey("/Names");
  if (names.isDictionary() && names.hasKey("/JavaScript"))
    out.push_back("Das Dokument enthält JavaScript");
  QPDFEmbeddedFileDocumentHelper attachments(q);
  // Each entry of the embedded-files tree is decoded within the limit and must itself declare
  // PDF/A-1 or PDF/A-2.
  if (attachments.hasEmbeddedFiles()) {
    for (auto& [name, spec] : attachments.getEmbeddedFiles()) {
      auto data = decoded_within(spec->getEmbeddedFileStream(), kDecodeLimit);
      const bool archive = data && is_pdfa_file(*data);
      if (!archive) out.push_back("Der Anhang „" + name + "“ ist kein PDF/A");
    }
  }
  int index = 0;
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
    // The index follows page order, matching the labels used in the other messages.
    if (page.getObjectHandle().hasKey("/AA"))
      out.push_back(page_label(index) + " löst Aktionen aus");
    ++index;
  }
  // Every entry of the page tree is a page or a page-tree node: a reader
  // stops at anything else.
  std::set<QPDFObjGen> nodes;
  bool tree_damaged = false;
  // Visits page-tree nodes below /Pages. A kid that is not a dictionary marks the tree damaged.
  // Indirect kids already seen are skipped, so a cycle ends, and the walk goes no deeper than 256
  // levels.
  std::function<void(QPDFObjectHandle, int)> tree = [&](QPDFObjectHandle node,
                                                        int depth) {
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray() || depth > 256) return;
    for (auto& kid : kids.aitems()) {
      if (!kid.isDictionary()) {
        tree_damaged = true;
        continue;
      }
      if (kid.isIndirect() && !nodes.insert(kid.getObjGen()).second) continue;
      // Leaves, meaning kids without /Kids, are not descended into.
      if (kid.getKey("/Kids").isArray()) tree(kid, depth + 1);
    }
  };
  if (root.getKey("/Pages").isDictionary()) tree(root.getKey("/Pages"), 0);
  if (tree_damaged)
    out.push_back("Der Seitenbaum des Dokuments ist beschädigt");

  std::set<QPDFObjGen> seen;
  std::function<void(QPDFObjectHandle, int)> outline =
      [&](QPDFObjectHandle item, int depth) {
        // Siblings are walked through /Next in this loop and children through /First by recursion.
        // The shared seen set ends a cycle; the depth test counts nesting only, not siblings.
        while (item.isDictionary() && depth < 64) {
          if (item.isIndirect() && !seen.insert(item.getObjGen()).second)
            return;
          // After a forbidden action the message is added and the rest of this level goes
          // unwalked. Other levels still run, so several messages are possible.
          if (!action_chain_allowed(item.getKey("/A"), 0)) {
            out.push_back("Ein Lesezeichen hat eine in PDF/A verbotene Aktion");
            return;
          }
          outline(item.getKey("/First"), depth + 1);
          item = item.getKey("/Next");
        }
      };
  if (root.getKey("/Outlines").isDictionary())
    outline(root.getKey("/Outlines").getKey("/First"), 0);
  // Images that ask the viewer to smooth them: named by the page that draws
  // them, the others (soft masks, images no page draws) once at the end.
  auto smoothed = [](QPDFObjectHandle image) {
    QPDFObjectHandle d = image.getDict();
    return d.getKey("/Subtype").isNameAndEquals("/Image") &&
           d.getKey("/Interpolate").isBool() &&
           d.getKey("/Interpolate").getBoolValue();
  };
  std::set<QPDFObjGen> smoothed_named;
  // Every XObject of every resource dictionary reached is checked for PostScript, under /Subtype
  // or /Subtype2, and for smoothing.
  for_each_resources(q, [&](QPDFObjectHandle res, int page) {
    QPDFObjectHandle xobjects = res.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    for (auto& [name, x] : xobjects.ditems()) {
      if (!x.isStream()) continue;
      QPDFObjectHandle d = x.getDict();
      if (d.getKey("/Subtype").isNameAndEquals("/PS") ||
          d.getKey("/Subtype2").isNameAndEquals("/PS"))
        out.push_back("Ein PostScript-Objekt (" + page_label(page) +
                      ") ist in PDF/A nicht erlaubt");
      // An image drawn from several pages is named once, by the first page that reaches it.
      if (smoothed(x) && smoothed_named.insert(x.getObjGen()).second)
        out.push_back("Ein Bild (" + page_label(page) +
                      ") wird beim Anzeigen geglättet");
    }
  });
  // Smoothing images not named above, such as soft masks, give a single message without a page,
  // however many there are.
  for (auto& obj : q.getAllObjects()) {
    if (obj.isStream() && smoothed(obj) &&
        !smoothed_named.count(obj.getObjGen())) {
      out.push_back("Ein Bild wird beim Anzeigen geglättet");
      break;
    }
  }
  const ContentFindings content = scan_content(q);
  // A CMYK output intent covers device CMYK, so this finding counts only when the intent is not
  // CMYK.
  if (content.cmyk && !cmyk_intent)
    out.push_back("Das Dokument malt mit CMYK-Gerätefarben (" + *content.cmyk +
                  "), die die sRGB-Ausgabebedingung nicht abdeckt");
  if (content.overprint)
    out.push_back("Ein Grafikzustand (" + *content.overprint +
                  ") überdruckt kalibrierte CMYK-Farben im Modus 1");
  if (content.inline_lzw)
    out.push_back("Ein eingebettetes Bild (" + *content.inline_lzw +
                  ") ist mit LZW komprimiert");
  if (content.inline_smoothing)
    out.push_back("Ein eingebettetes Bild (" + *content.inline_smoothing +
                  ") wird beim Anzeigen geglättet");
  // LZW streams still present after the steps give a single message, however many there are.
  for (auto& obj : q.getAllObjects()) {
    if (uses_lzw(obj)) {
      out.push_back(
          "Ein Datenstrom ist mit LZW komprimiert und lässt sich "
          "nicht umwandeln");
      break;
    }
  }
  return out;
}

}  // namespace folvane::pdfa::detail
