#include "folvane/objects/pdfa.h"

#include <qpdf/Constants.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <utility>
#include <vector>

#include "base/qpdf_memory.h"
#include "folvane/base/error.h"
#include "folvane/base/utf.h"
#include "objects/decode_limits.h"
#include "objects/pdfa_internal.h"

namespace folvane::pdfa {

namespace {

constexpr const char* kEncrypted =
    "PDF/A verbietet Verschlüsselung — bitte zuerst den Passwortschutz "
    "entfernen";
constexpr const char* kOutputCondition = "sRGB IEC61966-2.1";

// ---- the ICC profile, built once from its defining values ----

void u32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8)
    b.push_back(static_cast<std::uint8_t>(v >> s));
}
void u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// Byte by byte: GCC's overflow check misreads a range insert into the empty
// vector of xyz_tag under the fuzz target's sanitizers.
void sig(Bytes& b, const char* s) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(s[i]));
}
void s15f16(Bytes& b, double v) {
  u32(b, static_cast<std::uint32_t>(
             static_cast<std::int32_t>(std::lround(v * 65536.0))));
}
void pad4(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}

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
  const std::size_t data_start = 128 + 4 + 12 * tag_count;
  Bytes table;
  u32(table, static_cast<std::uint32_t>(tag_count));
  for (const Tag& t : tags) {
    sig(table, t.name);
    u32(table, static_cast<std::uint32_t>(data_start + body.size()));
    u32(table, static_cast<std::uint32_t>(t.data.size()));
    body.insert(body.end(), t.data.begin(), t.data.end());
    pad4(body);
  }
  const std::size_t curve_at = data_start + body.size();
  for (const char* name : trc) {  // the three curves share one element
    sig(table, name);
    u32(table, static_cast<std::uint32_t>(curve_at));
    u32(table, static_cast<std::uint32_t>(curve.size()));
  }
  body.insert(body.end(), curve.begin(), curve.end());
  pad4(body);

  Bytes p;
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
  p.insert(p.end(), 128 - p.size(), 0);
  p.insert(p.end(), table.begin(), table.end());
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// ---- the XMP packet ----

std::string info_text(QPDFObjectHandle info, const char* key) {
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

std::string simple_property(const char* tag, const std::string& text) {
  return std::string("   <") + tag + ">" + xml_text(text) + "</" + tag + ">\n";
}

// What the packet says besides the identification; each entry agrees with
// the document information.
struct PacketFields {
  std::string title, author, subject, keywords, producer, created, modified;
};

// The title an earlier XMP packet of the document gives (its first
// dc:title entry), with XML's predefined entities resolved; empty when
// there is none.
std::string packet_title(QPDFObjectHandle root) {
  QPDFObjectHandle md = root.getKey("/Metadata");
  if (!md.isStream()) return {};
  std::string xml;
  try {
    if (!limits::decode_stream(md, xml, std::uint64_t{4} << 20)) return {};
  } catch (const std::exception&) {
    return {};
  }
  const auto title = xml.find("<dc:title");
  if (title == std::string::npos) return {};
  const auto li = xml.find("<rdf:li", title);
  const auto end_title = xml.find("</dc:title>", title);
  if (li == std::string::npos || li > end_title) return {};
  const auto open_end = xml.find('>', li);
  const auto close = xml.find("</rdf:li>", li);
  if (open_end == std::string::npos || close == std::string::npos ||
      open_end > close)
    return {};
  const std::string raw = xml.substr(open_end + 1, close - open_end - 1);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    static const std::pair<const char*, char> entities[] = {{"&amp;", '&'},
                                                            {"&lt;", '<'},
                                                            {"&gt;", '>'},
                                                            {"&quot;", '"'},
                                                            {"&apos;", '\''}};
    bool done = false;
    for (auto [name, c] : entities) {
      if (raw.compare(i, std::strlen(name), name) == 0) {
        out += c;
        i += std::strlen(name) - 1;
        done = true;
        break;
      }
    }
    if (!done) out += '&';
  }
  return std::string(utf::trim_unicode_space(out));
}

std::string packet(const PacketFields& f) {
  std::string x;
  x += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  x += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
  x += " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
  x += "  <rdf:Description rdf:about=\"\"\n";
  x += "    xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\"\n";
  x += "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n";
  x += "    xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\"\n";
  x += "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n";
  x += "   <pdfaid:part>2</pdfaid:part>\n";
  x += "   <pdfaid:conformance>B</pdfaid:conformance>\n";
  x += "   <xmp:CreatorTool>Folvane</xmp:CreatorTool>\n";
  if (!f.created.empty()) x += simple_property("xmp:CreateDate", f.created);
  if (!f.modified.empty()) x += simple_property("xmp:ModifyDate", f.modified);
  if (!f.producer.empty()) x += simple_property("pdf:Producer", f.producer);
  if (!f.keywords.empty()) x += simple_property("pdf:Keywords", f.keywords);
  if (!f.author.empty()) {
    x += "   <dc:creator>\n    <rdf:Seq>\n     <rdf:li>" + xml_text(f.author) +
         "</rdf:li>\n    </rdf:Seq>\n   </dc:creator>\n";
  }
  if (!f.subject.empty())
    x += default_language_property("description", f.subject);
  x += default_language_property("title", f.title);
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
  static const Bytes profile = build_profile();
  return profile;
}

std::optional<std::string> xmp_date(const std::string& pdf_date) {
  std::string d = pdf_date;
  if (d.rfind("D:", 0) == 0) d = d.substr(2);
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > d.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (d[i] < '0' || d[i] > '9') return false;
    return true;
  };
  if (!digits(0, 4)) return std::nullopt;
  std::string out = d.substr(0, 4);
  std::size_t p = 4;
  // Month, day, hour, minute, second, each optional from the right.
  const char* separators[] = {"-", "-", "T", ":", ":"};
  for (const char* sep : separators) {
    if (!digits(p, 2)) break;
    out += sep + d.substr(p, 2);
    p += 2;
  }
  if (out.size() == 13) out += ":00";  // an hour alone is no XMP time
  if (p < d.size() && out.size() > 10) {
    const char z = d[p];
    if (z == 'Z') {
      out += "Z";
    } else if ((z == '+' || z == '-') && digits(p + 1, 2)) {
      std::string minutes = "00";
      std::size_t m = p + 3;
      if (m < d.size() && d[m] == '\'') ++m;
      if (digits(m, 2)) minutes = d.substr(m, 2);
      out += std::string(1, z) + d.substr(p + 1, 2) + ":" + minutes;
    }
  }
  return out;
}

std::string summary(const Report& r) {
  std::vector<std::string> done, removed;
  auto add = [](std::vector<std::string>& list, int n, const char* one,
                const char* many) {
    if (n > 0) list.push_back(std::to_string(n) + " " + (n == 1 ? one : many));
  };
  add(done, r.fonts_embedded, "Schrift eingebettet", "Schriften eingebettet");
  add(done, r.appearances_created, "Erscheinungsbild erzeugt",
      "Erscheinungsbilder erzeugt");
  add(done, r.annotations_fixed, "Anmerkung druckbar gemacht",
      "Anmerkungen druckbar gemacht");
  add(done, r.lzw_reencoded, "LZW-Datenstrom neu komprimiert",
      "LZW-Datenströme neu komprimiert");
  add(done, r.groups_given_colour_space, "Transparenzgruppe mit Farbraum",
      "Transparenzgruppen mit Farbraum");
  add(done, r.cmyk_defaults_added, "CMYK-Farbraum kalibriert",
      "CMYK-Farbräume kalibriert");
  if (r.need_appearances_removed) done.push_back("NeedAppearances entfernt");
  add(removed, r.embedded_files_removed, "eingebettete Datei",
      "eingebettete Dateien");
  add(removed, r.javascript_removed, "JavaScript", "JavaScripts");
  add(removed, r.launch_actions_removed, "Startaktion (Launch)",
      "Startaktionen (Launch)");
  add(removed, r.other_actions_removed, "weitere Aktion", "weitere Aktionen");
  add(removed, r.annotations_removed, "verbotene Anmerkung",
      "verbotene Anmerkungen");
  add(removed, r.hidden_removed, "verborgene Anmerkung",
      "verborgene Anmerkungen");
  if (r.xfa_removed) removed.push_back("XFA-Formular");
  std::string out;
  for (auto& d : done) out += (out.empty() ? "" : ", ") + d;
  if (!removed.empty()) {
    out += out.empty() ? "entfernt: " : "; entfernt: ";
    for (std::size_t i = 0; i < removed.size(); ++i)
      out += (i ? ", " : "") + removed[i];
  }
  return out.empty() ? std::string("keine Änderungen nötig") : out;
}

Bytes convert_to_pdfa(std::span<const std::uint8_t> doc,
                      const std::optional<std::string>& fallback_title,
                      Report* report_out) {
  QPDF q;
  try {
    read_bytes(q, doc);
  } catch (const QPDFExc& e) {
    // A document that cannot even be opened without its password is
    // refused for what it is, not as unreadable.
    if (e.getErrorCode() == qpdf_e_password) throw edit(kEncrypted);
    throw edit("PDF konnte nicht geparst werden: " + e.getMessageDetail());
  } catch (const std::exception& e) {
    throw edit(std::string("PDF konnte nicht geparst werden: ") + e.what());
  }
  QPDFObjectHandle trailer = q.getTrailer();
  if (trailer.hasKey("/Encrypt") || q.isEncrypted()) throw edit(kEncrypted);
  QPDFObjectHandle root_ref = trailer.getKey("/Root");
  if (!trailer.hasKey("/Root"))
    throw edit(
        "Katalog nicht auffindbar: A required dictionary key was not found");
  if (!root_ref.isIndirect())
    throw edit(
        "Katalog nicht auffindbar: An object does not have the expected type");
  QPDFObjectHandle root;
  try {
    root = q.getObjectByObjGen(root_ref.getObjGen());
  } catch (const std::exception& e) {
    throw edit(std::string("Katalog nicht zugreifbar: ") + e.what());
  }
  if (root.isNull())
    throw edit("Katalog nicht zugreifbar: A required object was not found");
  if (!root.isDictionary())
    throw edit(
        "Katalog nicht zugreifbar: An object does not have the expected type");

  const Bytes& icc = srgb_profile();
  QPDFObjectHandle profile = q.makeIndirectObject(
      QPDFObjectHandle::newStream(&q, std::string(icc.begin(), icc.end())));
  profile.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(3));

  // Make the content conform, then check the result once more; only a
  // document that passes gets the identification.
  Report report;
  std::vector<std::string> problems;
  try {
    detail::remove_forbidden(q, report, profile);
    detail::prepare_annotations(q, report);
    detail::calibrate_cmyk(q, report);
    detail::embed_fonts(q, report);
    problems = detail::violations(q);
  } catch (const FolvaneError&) {
    throw;
  } catch (const std::exception& e) {
    throw detail::refusal(std::string("Das Dokument ist beschädigt: ") +
                          e.what());
  }
  if (!problems.empty()) {
    std::string reason = problems.front();
    if (problems.size() > 1)
      reason +=
          " (und " + std::to_string(problems.size() - 1) +
          (problems.size() == 2 ? " weiterer Grund)" : " weitere Gründe)");
    throw detail::refusal(reason);
  }

  // The document information says what the packet says. Its own title
  // wins over the file name.
  QPDFObjectHandle info = trailer.getKey("/Info");
  if (!info.isDictionary()) {
    info = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
    trailer.replaceKey("/Info", info);
  }
  PacketFields fields;
  fields.title = utf::replace_invalid_utf8(info_text(info, "/Title"));
  if (fields.title.empty()) {
    fields.title = utf::replace_invalid_utf8(packet_title(root));
    if (fields.title.empty())
      fields.title = fallback_title ? utf::replace_invalid_utf8(*fallback_title)
                                    : std::string("Dokument");
    info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(fields.title));
  }
  // Text entries that are not text strings cannot agree with the packet.
  for (const char* key : {"/Author", "/Subject", "/Keywords", "/Producer",
                          "/Creator", "/Trapped"})
    if (info.hasKey(key) && !info.getKey(key).isString()) info.removeKey(key);
  info.removeKey("/Trapped");
  fields.author = info_text(info, "/Author");
  fields.subject = info_text(info, "/Subject");
  fields.keywords = info_text(info, "/Keywords");
  fields.producer = info_text(info, "/Producer");
  for (auto [key, target] : {std::pair{"/CreationDate", &fields.created},
                             std::pair{"/ModDate", &fields.modified}}) {
    auto date = xmp_date(info_text(info, key));
    if (date)
      *target = *date;
    else
      info.removeKey(key);
  }
  info.replaceKey("/Creator", QPDFObjectHandle::newUnicodeString("Folvane"));

  const std::string xmp = packet(fields);
  QPDFObjectHandle metadata =
      q.makeIndirectObject(QPDFObjectHandle::newStream(&q, xmp));
  metadata.getDict().replaceKey("/Type",
                                QPDFObjectHandle::newName("/Metadata"));
  metadata.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));

  QPDFObjectHandle intent =
      q.makeIndirectObject(QPDFObjectHandle::newDictionary());
  intent.replaceKey("/Type", QPDFObjectHandle::newName("/OutputIntent"));
  intent.replaceKey("/S", QPDFObjectHandle::newName("/GTS_PDFA1"));
  intent.replaceKey("/OutputConditionIdentifier",
                    QPDFObjectHandle::newString(kOutputCondition));
  intent.replaceKey("/Info", QPDFObjectHandle::newString(kOutputCondition));
  intent.replaceKey("/DestOutputProfile", profile);

  root.replaceKey("/Metadata", metadata);
  auto intents = QPDFObjectHandle::newArray();
  intents.appendItem(intent);
  root.replaceKey("/OutputIntents", intents);

  try {
    limits::keep_oversized_streams_stored(q, false);
    QPDFWriter w(q);
    // PDF/A-2 is built on PDF 1.7: its header says 1.n with n up to 7, so a
    // document of a later version is written as 1.7 too.
    w.forcePDFVersion("1.7");
    Bytes out = write_to_bytes(w);
    if (report_out) *report_out = report;
    return out;
  } catch (const std::exception& e) {
    throw pdf_save_error(e.what());
  }
}

}  // namespace folvane::pdfa
