// Text read out of XML 1.0 (the XMP packet a document brings, an
// annotation's rich text): the one reader, expat, so that entities, character
// references, CDATA sections, comments and namespaces read as any XML reader
// reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace folvane::xml {

// The text of the language alternative `name` in the namespace `ns` (XMP's
// dc:title, say, with ns "http://purl.org/dc/elements/1.1/" and name
// "title"): the entry of its rdf:Alt in the default language
// (xml:lang "x-default"), else its first entry, as UTF-8. Nothing when the
// packet has no such property, when the property has no entry, or when the
// packet is not well-formed up to the property's end. The packet's text
// after the property is not read. A packet with a document type
// declaration is not read at all: XMP has none, and its entities are the
// way to make a small packet expand.
std::optional<std::string> language_alternative(std::string_view packet,
                                                std::string_view ns,
                                                std::string_view name);

// The character data of an XML text (the XHTML of an annotation's rich
// text, say), references and CDATA resolved, comments and processing
// instructions left out, a blank where an element starts or ends. Nothing
// when the text is not well-formed or has a document type declaration.
std::optional<std::string> character_data(std::string_view text);

}  // namespace folvane::xml
