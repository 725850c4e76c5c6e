// PDF/A-2b marking on the object level (qpdf, no PDFium): header version
// 1.7, an XMP packet with the PDF/A identification and the title, and an
// output intent with an embedded sRGB profile. The content is neither
// examined nor changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "document.h"

namespace folvane::pdfa {

// The converted document. `title` (absent: "Dokument") becomes the XMP
// dc:title and the document information's /Title; the information's
// /Creator becomes the packet's creator tool, its /Author and /Subject are
// carried into the packet, and the entries the packet does not carry
// (/Keywords, /Producer, the dates) leave it, so both say the same. Throws
// Edit: "PDF konnte nicht geparst werden: {}", the encryption refusal (also
// for a document that needs a password to open), "Katalog nicht
// auffindbar: {}", "Katalog nicht zugreifbar: {}", "PDF speichern
// fehlgeschlagen: {}".
Bytes convert_to_pdfa(std::span<const std::uint8_t> doc,
                      const std::optional<std::string>& title);

// The text as XML character data: "&", "<", ">" escaped, characters XML
// does not allow (control characters other than tab, line feed and carriage
// return; U+FFFE, U+FFFF) and ill-formed UTF-8 replaced by U+FFFD.
std::string xml_text(const std::string& text);

// The sRGB (IEC 61966-2.1) display profile of ICC version 2 that the output
// intent embeds.
const Bytes& srgb_profile();

}  // namespace folvane::pdfa
