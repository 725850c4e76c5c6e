/*
 * Reads text out of XML through expat. parse sets up a parser, stops it at any document type
 * declaration, adds the caller's handlers, and reports whether the whole text parsed without a
 * fault. language_alternative follows element depth in Reading: the first element matching the
 * namespace and name marks the property, each rdf:li inside it collects its character data, and
 * the property's end stops the parser. character_data collects all character data, with a blank at
 * each tag.
 */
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

// An expanded name is the namespace, the separator, then the local name. A name without a
// namespace has no separator, so it never matches a non-empty `ns`.
bool is(const XML_Char* expanded, std::string_view ns, std::string_view local) {
  const std::string_view name(expanded);
  return name.size() == ns.size() + 1 + local.size() &&
         name.substr(0, ns.size()) == ns && name[ns.size()] == kSeparator &&
         name.substr(ns.size() + 1) == local;
}

// `first` holds the first entry's text and `by_default` the first entry marked x-default. `done`
// is set only when the property's element has closed.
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
    // Until the property is found, no other element is looked at, and only its first occurrence
    // counts.
    if (is(name, r.ns, r.name)) r.property_depth = r.depth;
    return;
  }
  // An rdf:li nested inside an entry starts no entry of its own, but its text still joins the
  // entry being read.
  if (r.entry_depth || !is(name, kRdf, "li")) return;
  r.entry_depth = r.depth;
  r.entry.clear();
  r.entry_default = false;
  // expat gives attributes as name and value pairs, ending with a null name. When several xml:lang
  // attributes match, the last one decides.
  for (const XML_Char** a = atts; a && a[0]; a += 2)
    if (is(a[0], kXml, "lang"))
      r.entry_default = std::string_view(a[1]) == "x-default";
}

void XMLCALL ended(void* data, const XML_Char*) {
  auto& r = *static_cast<Reading*>(data);
  // The depth is lowered only after these checks, so here it is the closing element's own depth.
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

// expat may split one run of text across several calls, so each piece is appended.
void XMLCALL text(void* data, const XML_Char* s, int len) {
  auto& r = *static_cast<Reading*>(data);
  if (r.entry_depth) r.entry.append(s, static_cast<std::size_t>(len));
}

// Stopping here makes XML_Parse report an error. The declaration comes before the root element, so
// no property is reached and `done` stays false.
template <typename Data>
void XMLCALL doctype(void* data, const XML_Char*, const XML_Char*,
                     const XML_Char*, int) {
  XML_StopParser(static_cast<Data*>(data)->parser, XML_FALSE);
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using Parser = std::unique_ptr<XML_ParserStruct, ParserFree>;

// Parses all of `text` with handlers set by `set` on a parser whose user
// data is `data` and that stops at a document type declaration; whether
// the parse reached the end without a fault.
template <typename Data, typename Set>
bool parse(std::string_view text, bool namespaces, Data& data, Set set) {
  // XML_Parse takes an int length, so longer text is refused rather than cut short.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return false;
  const Parser parser(namespaces ? XML_ParserCreateNS(nullptr, kSeparator)
                                 : XML_ParserCreate(nullptr));
  if (!parser) return false;
  // Kept so that handlers can stop the parser they run in.
  data.parser = parser.get();
  XML_SetUserData(parser.get(), &data);
  XML_SetStartDoctypeDeclHandler(parser.get(), doctype<Data>);
  set(parser.get());
  // The whole text goes in one final call.
  return XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()),
                   XML_TRUE) == XML_STATUS_OK;
}

struct Characters {
  XML_Parser parser = nullptr;
  std::string text;
};

// Both start and end tags add a blank, so "<p>a</p><p>b</p>" gives " a  b ".
void XMLCALL blank(void* data, const XML_Char*, const XML_Char**) {
  static_cast<Characters*>(data)->text += ' ';
}
void XMLCALL blank_at_end(void* data, const XML_Char*) {
  static_cast<Characters*>(data)->text += ' ';
}
void XMLCALL characters(void* data, const XML_Char* s, int len) {
  static_cast<Characters*>(data)->text.append(s, static_cast<std::size_t>(len));
}

}  // namespace

std::optional<std::string> language_alternative(std::string_view packet,
                                                std::string_view ns,
                                                std::string_view name) {
  Reading r;
  r.ns = ns;
  r.name = name;
  // Stopping at the property's end also makes XML_Parse report an error, so the result of parse is
  // ignored here and `done` decides.
  parse(packet, true, r, [](XML_Parser p) {
    XML_SetElementHandler(p, started, ended);
    XML_SetCharacterDataHandler(p, text);
  });
  if (!r.done) return std::nullopt;
  return r.by_default ? r.by_default : r.first;
}

std::optional<std::string> character_data(std::string_view text) {
  Characters c;
  // Without namespace handling, names stay as written, and the tags only add blanks.
  if (!parse(text, false, c, [](XML_Parser p) {
        XML_SetElementHandler(p, blank, blank_at_end);
        XML_SetCharacterDataHandler(p, characters);
      }))
    return std::nullopt;
  return std::move(c.text);
}

}  // namespace folvane::xml
