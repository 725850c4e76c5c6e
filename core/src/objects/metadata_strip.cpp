#include "objects/metadata_strip.h"

#include <optional>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/qpdf_memory.h"
#include "folvane/base/log.h"
#include "objects/decode_limits.h"
#include "objects/info_packet.h"
#include "objects/page_copy.h"
#include "objects/pdfa_internal.h"

namespace folvane::metadata {

namespace {

// The identification properties of ISO 19005, as the standard names them.
constexpr const char* kIdProperties[] = {"pdfaid:part", "pdfaid:conformance",
                                         "pdfaid:amd", "pdfaid:corr",
                                         "pdfaid:rev"};

using Claim = Identification;

// What the information keeps when its metadata is removed: entries that name
// no person, program or date. /Trapped says how the pages print.
bool kept_entry(const std::string& key) { return key == "/Trapped"; }

// Removes every entry but the kept ones; drops the dictionary when nothing
// is left. Returns the information (null when there is none).
QPDFObjectHandle without_entries(QPDF& q) {
  QPDFObjectHandle trailer = q.getTrailer();
  QPDFObjectHandle info = trailer.getKey("/Info");
  if (!info.isDictionary()) return QPDFObjectHandle::newNull();
  for (const std::string& key : info.getKeys())
    if (!kept_entry(key)) info.removeKey(key);
  settle_information(info);
  if (info.getKeys().empty()) {
    trailer.removeKey("/Info");
    return QPDFObjectHandle::newNull();
  }
  return info;
}

// Entries in which a program records, on any object, who made it, with
// which program, from which file and when: a packet of its own, the
// program's private data, the date it last changed the object, and what
// pdfTeX and LuaTeX write on every graphic they embed (/PTEX.InfoDict with
// the information of the file it came from, /PTEX.FileName,
// /PTEX.PageNumber) and beside the document's own (/PTEX.Fullbanner).
bool records_its_making(const std::string& key) {
  return key == "/Metadata" || key == "/PieceInfo" || key == "/LastModified" ||
         key.rfind("/PTEX.", 0) == 0;
}

// Takes what records its making from every object the document holds,
// whatever its kind: a program may write it on anything it made. The
// catalog keeps its packet (the document's, which the caller writes anew).
// An object such an entry names is emptied as well (the information
// excepted), so that nothing of it stays behind when the writer keeps
// objects nothing refers to.
void without_object_metadata(QPDF& q) {
  const QPDFObjGen root = q.getRoot().getObjGen();
  QPDFObjectHandle packet = q.getRoot().getKey("/Metadata");
  QPDFObjectHandle info = q.getTrailer().getKey("/Info");
  std::set<QPDFObjGen> keep;
  for (QPDFObjectHandle kept : {packet, info})
    if (kept.isIndirect()) keep.insert(kept.getObjGen());
  std::set<QPDFObjGen> held;
  for (QPDFObjectHandle obj : q.getAllObjects()) {
    QPDFObjectHandle dict = obj.isStream() ? obj.getDict() : obj;
    if (!dict.isDictionary()) continue;
    for (const std::string& key : dict.getKeys()) {
      if (!records_its_making(key) ||
          (key == "/Metadata" && obj.getObjGen() == root))
        continue;
      QPDFObjectHandle value = dict.getKey(key);
      if (value.isIndirect() && !keep.count(value.getObjGen()))
        held.insert(value.getObjGen());
      dict.removeKey(key);
    }
  }
  for (const QPDFObjGen& og : held)
    q.replaceObject(og, QPDFObjectHandle::newNull());
}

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

}  // namespace

void strip(QPDF& q, bool object_streams) {
  QPDFObjectHandle info = without_entries(q);
  without_object_metadata(q);
  QPDFObjectHandle md = q.getRoot().getKey("/Metadata");
  if (!md.isStream()) return;
  const auto old = packet_of(md);
  const Claim claim = old ? claim_of(*old) : Claim{};
  // The packet is written before the check so that the check sees the
  // document as it will be; in place, so that no copy of the old packet
  // stays in the file.
  auto write = [&](const Claim& with) {
    md.replaceStreamData(packet(info, with), QPDFObjectHandle::newNull(),
                         QPDFObjectHandle::newNull());
  };
  write(claim);
  if (!claim.part.empty() && !still_conforms(q, claim, object_streams))
    write(Claim{});
}

Bytes settle_rebuilt(std::span<const std::uint8_t> rebuilt,
                     std::span<const std::uint8_t> source,
                     const page_copy::CopiedPages::NamedPage& named_page) {
  QPDF q;
  read_bytes(q, rebuilt, nullptr, "rebuilt");
  // Links and layers first: what they bring along is cleaned with the rest.
  std::optional<page_copy::CopiedPages> copies(std::in_place,
                                               std::vector{source});
  try {
    copies->restore_rebuilt(q, named_page);
  } catch (const std::exception& e) {
    log::warn("folvane_core::metadata",
              std::string("Verweise und Ebenen nach der Metadaten-Bereinigung "
                          "nicht wiederhergestellt: ") +
                  e.what());
  }
  QPDFObjectHandle info = without_entries(q);
  without_object_metadata(q);
  QPDFObjectHandle root = q.getRoot();
  root.removeKey("/Metadata");
  root.removeKey("/OutputIntents");
  // What the source claims, and the output intents the claim rests on. A
  // source qpdf cannot read claims nothing it could check.
  Claim claim;
  QPDF* src = nullptr;
  QPDFObjectHandle intents = QPDFObjectHandle::newNull();
  // Whether `q` holds copies of the source's objects, whose streams are
  // read from the source when written.
  bool copied_from_source = false;
  try {
    src = &copies->document(0);
    copied_from_source = src->getRoot().getKey("/OCProperties").isDictionary();
    if (const auto xml = packet_of(src->getRoot().getKey("/Metadata")))
      claim = claim_of(*xml);
    intents = src->getRoot().getKey("/OutputIntents");
  } catch (const std::exception&) {
    claim = Claim{};
  }
  if (src && !claim.part.empty() && intents.isArray()) {
    auto copied = QPDFObjectHandle::newArray();
    for (auto& intent : intents.aitems())
      copied.appendItem(q.copyForeignObject(
          intent.isIndirect() ? intent : src->makeIndirectObject(intent)));
    root.replaceKey("/OutputIntents", copied);
    copied_from_source = true;
    QPDFObjectHandle md = q.makeIndirectObject(
        QPDFObjectHandle::newStream(&q, packet(info, claim)));
    md.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
    md.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
    root.replaceKey("/Metadata", md);
    if (!still_conforms(q, claim, false)) {
      root.removeKey("/Metadata");
      root.removeKey("/OutputIntents");
    }
  }
  // The source's object model is large for a large document: it goes before
  // the write where nothing written needs it.
  if (!copied_from_source) copies.reset();
  limits::keep_oversized_streams_stored(q, false);
  QPDFWriter w(q);
  return write_to_bytes(w);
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
