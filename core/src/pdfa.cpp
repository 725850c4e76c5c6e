#include "pdfa.h"

#include <qpdf/Constants.h>

#include <cmath>
#include <exception>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>

#include "error.h"
#include "qpdf_memory.h"
#include "utf.h"

namespace folvane::pdfa {

namespace {

// Used both when qpdf reports a password error and when the parsed file still carries encryption.
constexpr const char* kEncrypted =
    "PDF/A verbietet Verschlüsselung — bitte zuerst den Passwortschutz "
    "entfernen";
// Written as both the identifier and the /Info of the output intent; it matches the profile's
// description text.
constexpr const char* kOutputCondition = "sRGB IEC61966-2.1";

// ---- the ICC profile, built once from its defining values ----

void u32(Bytes& b, std::uint32_t v) {
  // Appends big-endian, most significant byte first. Example: 0x02100000 gives 02 10 00 00.
  for (int s = 24; s >= 0; s -= 8)
    b.push_back(static_cast<std::uint8_t>(v >> s));
}
void u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// Appends exactly four characters, so the argument must have at least four.
void sig(Bytes& b, const char* s) { b.insert(b.end(), s, s + 4); }
// Signed 15.16 fixed point: the value times 65536, rounded, stored as its 32-bit two's-complement
// pattern. Example: 1.0 gives 0x00010000, and -0.5 gives 0xFFFF8000.
void s15f16(Bytes& b, double v) {
  u32(b, static_cast<std::uint32_t>(
             static_cast<std::int32_t>(std::lround(v * 65536.0))));
}
// Pads to a 4-byte boundary so the next tag's data starts aligned.
void pad4(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}

// Type signature, 4 zero bytes, then three fixed-point numbers: 20 bytes in all.
Bytes xyz_tag(double x, double y, double z) {
  Bytes t;
  sig(t, "XYZ ");
  u32(t, 0);
  s15f16(t, x);
  s15f16(t, y);
  s15f16(t, z);
  return t;
}

Bytes build_profile() {
  struct Tag {
    const char* name;
    Bytes data;
  };
  Bytes desc;
  {
    const std::string text = "sRGB IEC61966-2.1";
    sig(desc, "desc");
    u32(desc, 0);
    // The ASCII count includes the terminating zero. The empty Unicode and ScriptCode parts
    // follow, and the trailing zero bytes fill out their remaining fields.
    u32(desc, static_cast<std::uint32_t>(text.size() + 1));
    desc.insert(desc.end(), text.begin(), text.end());
    desc.push_back(0);
    u32(desc, 0);       // Unicode language
    u32(desc, 0);       // Unicode count
    u16(desc, 0);       // ScriptCode code
    desc.push_back(0);  // ScriptCode count
    desc.insert(desc.end(), 67, 0);
  }
  Bytes cprt;
  {
    const std::string text = "No copyright, use freely";
    sig(cprt, "text");
    u32(cprt, 0);
    cprt.insert(cprt.end(), text.begin(), text.end());
    cprt.push_back(0);
  }
  Bytes curve;
  {
    // 42 points of the sRGB transfer function.
    sig(curve, "curv");
    u32(curve, 0);
    u32(curve, 42);
    for (int i = 0; i < 42; ++i) {
      // x runs through 0, 1/41, …, 1, and each y is scaled by 65535: x=0 stores 0 and x=1 stores
      // 65535.
      const double x = i / 41.0;
      const double y =
          x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
      u16(curve, static_cast<std::uint16_t>(std::lround(y * 65535.0)));
    }
  }
  const Tag tags[] = {
      {"desc", desc},
      {"cprt", cprt},
      {"wtpt", xyz_tag(0.9505, 1.0, 1.0890)},
      {"rXYZ", xyz_tag(0.4360, 0.2224, 0.0139)},
      {"gXYZ", xyz_tag(0.3851, 0.7169, 0.0971)},
      {"bXYZ", xyz_tag(0.1431, 0.0606, 0.7139)},
  };
  const char* trc[] = {"rTRC", "gTRC", "bTRC"};
  const std::size_t tag_count = std::size(tags) + std::size(trc);

  Bytes body;  // tag data, offsets counted from the profile's start
  // The header is 128 bytes and the table a 4-byte count plus 12 bytes per tag. With 9 tags, data
  // starts at 128+4+108 = 240, a multiple of 4, so padding keeps every tag aligned.
  const std::size_t data_start = 128 + 4 + 12 * tag_count;
  Bytes table;
  u32(table, static_cast<std::uint32_t>(tag_count));
  for (const Tag& t : tags) {
    sig(table, t.name);
    // Offsets count from the start of the profile, not from the start of the body.
    u32(table, static_cast<std::uint32_t>(data_start + body.size()));
    u32(table, static_cast<std::uint32_t>(t.data.size()));
    body.insert(body.end(), t.data.begin(), t.data.end());
    pad4(body);
  }
  // All three TRC entries point at one curve, stored once after the other tags.
  const std::size_t curve_at = data_start + body.size();
  for (const char* name : trc) {  // the three curves share one element
    sig(table, name);
    u32(table, static_cast<std::uint32_t>(curve_at));
    u32(table, static_cast<std::uint32_t>(curve.size()));
  }
  body.insert(body.end(), curve.begin(), curve.end());
  pad4(body);

  Bytes p;
  // The size field covers header, table and padded body; both of the latter are complete at this
  // point.
  u32(p, static_cast<std::uint32_t>(128 + table.size() + body.size()));
  u32(p, 0);           // preferred CMM
  u32(p, 0x02100000);  // version 2.1
  sig(p, "mntr");
  sig(p, "RGB ");
  sig(p, "XYZ ");
  for (std::uint16_t v : {2024, 1, 1, 0, 0, 0}) u16(p, v);
  sig(p, "acsp");
  u32(p, 0);  // platform
  u32(p, 0);  // flags
  u32(p, 0);  // manufacturer
  u32(p, 0);  // model
  u32(p, 0);  // attributes
  u32(p, 0);
  u32(p, 0);          // rendering intent: perceptual
  s15f16(p, 0.9642);  // D50
  s15f16(p, 1.0);
  s15f16(p, 0.8249);
  u32(p, 0);  // creator
  // Zero-fills the rest of the 128-byte header, reserved bytes included.
  p.insert(p.end(), 128 - p.size(), 0);
  p.insert(p.end(), table.begin(), table.end());
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// ---- the XMP packet ----

std::string info_text(QPDFObjectHandle info, const char* key) {
  // A missing dictionary, a missing key or a non-string value all give an empty string.
  if (!info.isDictionary()) return {};
  QPDFObjectHandle v = info.getKey(key);
  return v.isString() ? v.getUTF8Value() : std::string();
}

// A Dublin Core property holding one text in the default language.
std::string default_language_property(const char* name,
                                      const std::string& text) {
  const std::string tag = std::string("dc:") + name;
  return "   <" + tag +
         ">\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\">" +
         xml_text(text) + "</rdf:li>\n    </rdf:Alt>\n   </" + tag + ">\n";
}

// Author and subject appear only when non-empty, while the title is always written. Every text
// goes through xml_text.
std::string packet(const std::string& title, const std::string& author,
                   const std::string& subject) {
  std::string x;
  x += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  x += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
  x += " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
  x += "  <rdf:Description rdf:about=\"\"\n";
  x += "    xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\"\n";
  x += "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n";
  x += "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n";
  x += "   <pdfaid:part>2</pdfaid:part>\n";
  x += "   <pdfaid:conformance>B</pdfaid:conformance>\n";
  x += "   <xmp:CreatorTool>Folvane</xmp:CreatorTool>\n";
  if (!author.empty()) {
    x += "   <dc:creator>\n    <rdf:Seq>\n     <rdf:li>" + xml_text(author) +
         "</rdf:li>\n    </rdf:Seq>\n   </dc:creator>\n";
  }
  if (!subject.empty()) x += default_language_property("description", subject);
  x += default_language_property("title", title);
  x += "  </rdf:Description>\n";
  x += " </rdf:RDF>\n";
  x += "</x:xmpmeta>\n";
  x += "<?xpacket end=\"w\"?>";
  return x;
}

FolvaneError edit(const std::string& text) { return FolvaneError::edit(text); }

}  // namespace

std::string xml_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : utf::utf8_to_code_points(text)) {
    switch (c) {
      case U'&':
        out += "&amp;";
        continue;
      case U'<':
        out += "&lt;";
        continue;
      case U'>':
        out += "&gt;";
        continue;
      default:
        break;
    }
    const bool allowed =
        c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
        (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    utf::append_utf8(out, allowed ? c : U'\uFFFD');
  }
  return out;
}

const Bytes& srgb_profile() {
  // Built on the first call; the language runs this initialisation once even when first calls
  // happen concurrently.
  static const Bytes profile = build_profile();
  return profile;
}

Bytes convert_to_pdfa(std::span<const std::uint8_t> doc,
                      const std::optional<std::string>& title_in) {
  const std::string title = title_in ? *title_in : std::string("Dokument");
  QPDF q;
  q.setSuppressWarnings(true);
  try {
    // Parse errors become edit errors, and a password error gets the encryption message instead.
    q.processMemoryFile("document", reinterpret_cast<const char*>(doc.data()),
                        doc.size());
  } catch (const QPDFExc& e) {
    // A document that cannot even be opened without its password is
    // refused for what it is, not as unreadable.
    if (e.getErrorCode() == qpdf_e_password) throw edit(kEncrypted);
    throw edit("PDF konnte nicht geparst werden: " + e.getMessageDetail());
  } catch (const std::exception& e) {
    throw edit(std::string("PDF konnte nicht geparst werden: ") + e.what());
  }
  QPDFObjectHandle trailer = q.getTrailer();
  // Also refuses files that opened without a password but still carry encryption.
  if (trailer.hasKey("/Encrypt") || q.isEncrypted()) throw edit(kEncrypted);
  QPDFObjectHandle root_ref = trailer.getKey("/Root");
  if (!trailer.hasKey("/Root"))
    throw edit(
        "Katalog nicht auffindbar: A required dictionary key was not found");
  if (!root_ref.isIndirect())
    throw edit(
        "Katalog nicht auffindbar: An object does not have the expected type");

  // The document information says what the packet says.
  QPDFObjectHandle info = trailer.getKey("/Info");
  // A missing or non-dictionary /Info is replaced by a new indirect dictionary.
  if (!info.isDictionary()) {
    info = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
    trailer.replaceKey("/Info", info);
  }
  const std::string author = info_text(info, "/Author");
  const std::string subject = info_text(info, "/Subject");
  // These keys have no counterpart in the packet, so they are removed.
  for (const char* key :
       {"/Keywords", "/Producer", "/CreationDate", "/ModDate"})
    info.removeKey(key);
  info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(title));
  info.replaceKey("/Creator", QPDFObjectHandle::newUnicodeString("Folvane"));

  const std::string xmp = packet(title, author, subject);
  // The packet becomes a stream typed /Metadata /XML and attached to the catalog below.
  QPDFObjectHandle metadata =
      q.makeIndirectObject(QPDFObjectHandle::newStream(&q, xmp));
  metadata.getDict().replaceKey("/Type",
                                QPDFObjectHandle::newName("/Metadata"));
  metadata.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));

  const Bytes& icc = srgb_profile();
  QPDFObjectHandle profile = q.makeIndirectObject(
      QPDFObjectHandle::newStream(&q, std::string(icc.begin(), icc.end())));
  // /N 3 gives three colour components, matching the RGB colour space written in the profile
  // header.
  profile.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(3));

  QPDFObjectHandle intent =
      q.makeIndirectObject(QPDFObjectHandle::newDictionary());
  intent.replaceKey("/Type", QPDFObjectHandle::newName("/OutputIntent"));
  intent.replaceKey("/S", QPDFObjectHandle::newName("/GTS_PDFA1"));
  intent.replaceKey("/OutputConditionIdentifier",
                    QPDFObjectHandle::newString(kOutputCondition));
  intent.replaceKey("/Info", QPDFObjectHandle::newString(kOutputCondition));
  intent.replaceKey("/DestOutputProfile", profile);

  QPDFObjectHandle root;
  try {
    // The catalog is fetched by its object id; an exception, null or non-dictionary result is
    // reported as an inaccessible catalog.
    root = q.getObjectByObjGen(root_ref.getObjGen());
  } catch (const std::exception& e) {
    throw edit(std::string("Katalog nicht zugreifbar: ") + e.what());
  }
  if (root.isNull())
    throw edit("Katalog nicht zugreifbar: A required object was not found");
  if (!root.isDictionary())
    throw edit(
        "Katalog nicht zugreifbar: An object does not have the expected type");
  // An existing /Metadata or /OutputIntents entry is replaced, not merged.
  root.replaceKey("/Metadata", metadata);
  auto intents = QPDFObjectHandle::newArray();
  intents.appendItem(intent);
  root.replaceKey("/OutputIntents", intents);

  try {
    QPDFWriter w(q);
    // A lower input version is raised to 1.7, and a higher one is kept.
    w.setMinimumPDFVersion("1.7");
    return write_to_bytes(w);
  } catch (const std::exception& e) {
    // Write failures become save errors rather than edit errors.
    throw pdf_save_error(e.what());
  }
}

}  // namespace folvane::pdfa
