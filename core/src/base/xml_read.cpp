#include "base/xml_read.h"

#include <expat.h>

#include <limits>
#include <memory>

namespace folvane::xml {

namespace {

// Expat gives each name as its namespace and its local name joined by this.
constexpr char kSeparator = '\x01';
constexpr std::string_view kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kXml = "http://www.w3.org/XML/1998/namespace";

bool is(const XML_Char* expanded, std::string_view ns, std::string_view local) {
  const std::string_view name(expanded);
  return name.size() == ns.size() + 1 + local.size() &&
         name.substr(0, ns.size()) == ns && name[ns.size()] == kSeparator &&
         name.substr(ns.size() + 1) == local;
}

struct Reading {
  XML_Parser parser = nullptr;
  std::string ns, name;
  int depth = 0;
  int property_depth = 0;  // depth of the property's element; 0 outside
  int entry_depth = 0;     // depth of the rdf:li being read; 0 outside
  bool entry_default = false;
  std::string entry;
  std::optional<std::string> first, by_default;
  bool done = false;
};

void XMLCALL started(void* data, const XML_Char* name, const XML_Char** atts) {
  auto& r = *static_cast<Reading*>(data);
  ++r.depth;
  if (!r.property_depth) {
    if (is(name, r.ns, r.name)) r.property_depth = r.depth;
    return;
  }
  if (r.entry_depth || !is(name, kRdf, "li")) return;
  r.entry_depth = r.depth;
  r.entry.clear();
  r.entry_default = false;
  for (const XML_Char** a = atts; a && a[0]; a += 2)
    if (is(a[0], kXml, "lang"))
      r.entry_default = std::string_view(a[1]) == "x-default";
}

void XMLCALL ended(void* data, const XML_Char*) {
  auto& r = *static_cast<Reading*>(data);
  if (r.entry_depth == r.depth) {
    r.entry_depth = 0;
    if (!r.first) r.first = r.entry;
    if (r.entry_default && !r.by_default) r.by_default = r.entry;
  }
  if (r.property_depth == r.depth) {
    // What follows the property is not read: a fault there does not take
    // back what was read.
    r.done = true;
    XML_StopParser(r.parser, XML_FALSE);
  }
  --r.depth;
}

void XMLCALL text(void* data, const XML_Char* s, int len) {
  auto& r = *static_cast<Reading*>(data);
  if (r.entry_depth) r.entry.append(s, static_cast<std::size_t>(len));
}

void XMLCALL doctype(void* data, const XML_Char*, const XML_Char*,
                     const XML_Char*, int) {
  XML_StopParser(static_cast<Reading*>(data)->parser, XML_FALSE);
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

std::optional<std::string> language_alternative(std::string_view packet,
                                                std::string_view ns,
                                                std::string_view name) {
  if (packet.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(
      XML_ParserCreateNS(nullptr, kSeparator));
  if (!parser) return std::nullopt;
  Reading r;
  r.parser = parser.get();
  r.ns = ns;
  r.name = name;
  XML_SetUserData(parser.get(), &r);
  XML_SetElementHandler(parser.get(), started, ended);
  XML_SetCharacterDataHandler(parser.get(), text);
  XML_SetStartDoctypeDeclHandler(parser.get(), doctype);
  XML_Parse(parser.get(), packet.data(), static_cast<int>(packet.size()),
            XML_TRUE);
  if (!r.done) return std::nullopt;
  return r.by_default ? r.by_default : r.first;
}

}  // namespace folvane::xml
