#include "objects/metadata_strip.h"

#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <utility>
#include <vector>

#include "objects/pdfa_internal.h"

namespace folvane::metadata {

namespace {

// The identification properties of ISO 19005, as the standard names them.
constexpr const char* kIdProperties[] = {"pdfaid:part", "pdfaid:conformance",
                                         "pdfaid:amd", "pdfaid:corr",
                                         "pdfaid:rev"};

// What a packet declares.
struct Claim {
  std::string part, conformance, amd;
};

std::optional<std::string> packet_of(QPDFObjectHandle md) {
  if (!md.isStream()) return std::nullopt;
  return pdfa::detail::decoded_within(md, std::size_t{16} << 20);
}

// The text value of a simple property in element form
// (<pdfaid:part>2</pdfaid:part>) or attribute form (pdfaid:part="2").
std::string property(const std::string& xml, const std::string& name) {
  std::size_t from = 0;
  while ((from = xml.find(name, from)) != std::string::npos) {
    std::size_t p = from + name.size();
    from = p;
    if (from - name.size() > 0) {
      const char before = xml[from - name.size() - 1];
      if (before != '<' && before != ' ' && before != '\n' && before != '\t' &&
          before != '\r')
        continue;
    }
    if (p < xml.size() && xml[p] == '>') {
      const auto end = xml.find('<', p + 1);
      if (end == std::string::npos) return {};
      return xml.substr(p + 1, end - p - 1);
    }
    while (p < xml.size() && (xml[p] == ' ' || xml[p] == '\n')) ++p;
    if (p < xml.size() && xml[p] == '=') {
      ++p;
      while (p < xml.size() && (xml[p] == ' ' || xml[p] == '\n')) ++p;
      if (p >= xml.size() || (xml[p] != '"' && xml[p] != '\'')) continue;
      const auto end = xml.find(xml[p], p + 1);
      if (end == std::string::npos) return {};
      return xml.substr(p + 1, end - p - 1);
    }
  }
  return {};
}

std::string trimmed(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

Claim claim_of(const std::string& xml) {
  return {trimmed(property(xml, "pdfaid:part")),
          trimmed(property(xml, "pdfaid:conformance")),
          trimmed(property(xml, "pdfaid:amd"))};
}

// The output intent the document's PDF/A claim rests on describes CMYK.
bool cmyk_intent(QPDF& q) {
  QPDFObjectHandle intents = q.getRoot().getKey("/OutputIntents");
  if (!intents.isArray()) return false;
  for (auto& intent : intents.aitems()) {
    if (!intent.isDictionary() ||
        !intent.getKey("/S").isNameAndEquals("/GTS_PDFA1"))
      continue;
    QPDFObjectHandle profile = intent.getKey("/DestOutputProfile");
    if (profile.isStream()) {
      QPDFObjectHandle n = profile.getDict().getKey("/N");
      return n.isInteger() && n.getIntValue() == 4;
    }
  }
  return false;
}

// Whether the document, written as the caller will write it, still meets
// what its claim promises, as far as the export's own rules can tell.
bool still_conforms(QPDF& q, const Claim& claim, bool object_streams) {
  if (claim.part != "2" && claim.part != "3" && claim.part != "1") return false;
  // PDF/A-1 is PDF 1.4: no object streams, no cross-reference streams.
  if (claim.part == "1" && object_streams) return false;
  try {
    return pdfa::detail::violations(q, cmyk_intent(q)).empty();
  } catch (const std::exception&) {
    return false;
  }
}

// Removes the property's element or attribute from the packet.
std::string without_property(std::string xml, const std::string& name) {
  for (;;) {
    const auto open = xml.find("<" + name + ">");
    if (open != std::string::npos) {
      const std::string close = "</" + name + ">";
      const auto end = xml.find(close, open);
      if (end == std::string::npos) break;
      xml.erase(open, end + close.size() - open);
      continue;
    }
    const auto attr = xml.find(" " + name + "=");
    if (attr == std::string::npos) break;
    std::size_t p = attr + name.size() + 2;
    if (p >= xml.size() || (xml[p] != '"' && xml[p] != '\'')) break;
    const auto end = xml.find(xml[p], p + 1);
    if (end == std::string::npos) break;
    xml.erase(attr, end + 1 - attr);
  }
  return xml;
}

std::string empty_alt(const char* name) {
  return std::string("   <") + name +
         "><rdf:Alt><rdf:li xml:lang=\"x-default\"></rdf:li></rdf:Alt></" +
         name + ">\n";
}

}  // namespace

void strip(QPDF& q, bool object_streams) {
  QPDFObjectHandle root = q.getRoot();
  QPDFObjectHandle info = q.getTrailer().getKey("/Info");
  std::vector<std::string> blanked;
  if (info.isDictionary()) {
    for (const char* key : {"/Author", "/Creator", "/Producer", "/Title",
                            "/Subject", "/Keywords"}) {
      // A value held in an object of its own may be shared with other
      // places (an outline title); the dictionary gets its own empty
      // string instead of the shared object being changed.
      if (info.getKey(key).isString()) {
        info.replaceKey(key, QPDFObjectHandle::newString(""));
        blanked.push_back(key);
      }
    }
    // An empty date is no date: the entries go.
    info.removeKey("/CreationDate");
    info.removeKey("/ModDate");
  }

  QPDFObjectHandle md = root.getKey("/Metadata");
  if (!md.isStream()) return;
  const auto old = packet_of(md);
  const Claim claim = old ? claim_of(*old) : Claim{};
  // The packet is written before the check so that the check sees the
  // document as it will be.
  auto write = [&](bool with_claim) {
    std::string x;
    x += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
    x += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
    x += " <rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
    x += "  <rdf:Description rdf:about=\"\"\n";
    x += "    xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\"\n";
    x += "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n";
    x += "    xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\"\n";
    x += "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n";
    if (with_claim) {
      x += "   <pdfaid:part>" + claim.part + "</pdfaid:part>\n";
      if (!claim.conformance.empty())
        x += "   <pdfaid:conformance>" + pdfa::xml_text(claim.conformance) +
             "</pdfaid:conformance>\n";
      if (!claim.amd.empty())
        x += "   <pdfaid:amd>" + pdfa::xml_text(claim.amd) + "</pdfaid:amd>\n";
    }
    // Each entry the information keeps, empty, says the same here.
    for (const std::string& key : blanked) {
      if (key == "/Title") x += empty_alt("dc:title");
      if (key == "/Subject") x += empty_alt("dc:description");
      if (key == "/Author")
        x += "   <dc:creator><rdf:Seq><rdf:li></rdf:li></rdf:Seq>"
             "</dc:creator>\n";
      if (key == "/Keywords") x += "   <pdf:Keywords></pdf:Keywords>\n";
      if (key == "/Producer") x += "   <pdf:Producer></pdf:Producer>\n";
      if (key == "/Creator") x += "   <xmp:CreatorTool></xmp:CreatorTool>\n";
    }
    x += "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n";
    x += "<?xpacket end=\"w\"?>";
    // In place: no copy of the old packet stays in the file.
    md.replaceStreamData(x, QPDFObjectHandle::newNull(),
                         QPDFObjectHandle::newNull());
  };
  const bool claimed = !claim.part.empty();
  write(claimed);
  if (claimed && !still_conforms(q, claim, object_streams)) write(false);
}

void settle_archive_claim(QPDF& q, bool object_streams) {
  QPDFObjectHandle md = q.getRoot().getKey("/Metadata");
  const auto xml = packet_of(md);
  if (!xml) return;
  const Claim claim = claim_of(*xml);
  if (claim.part.empty() || still_conforms(q, claim, object_streams)) return;
  std::string out = *xml;
  for (const char* name : kIdProperties) out = without_property(out, name);
  md.replaceStreamData(out, QPDFObjectHandle::newNull(),
                       QPDFObjectHandle::newNull());
}

}  // namespace folvane::metadata
