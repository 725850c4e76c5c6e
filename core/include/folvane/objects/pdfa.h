// PDF/A-2b export on the object level (qpdf, no PDFium): the document is
// made to conform (fonts embedded, annotations given appearances and
// printable flags, forbidden content removed, metadata in agreement) and
// then marked: header version 1.7, an XMP packet with the PDF/A
// identification, and an output intent with an embedded sRGB profile. What
// cannot be made to conform is refused; the identification is never written
// into a document that fails the checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "folvane/objects/document.h"

namespace folvane::pdfa {

// What the export changed to make the document conform.
struct Report {
  int fonts_embedded = 0;       // font dictionaries given a font program
  int appearances_created = 0;  // annotations and fields
  int annotations_fixed = 0;    // flags made printable and visible
  int annotations_removed = 0;  // kinds an archive file may not hold
  int hidden_removed = 0;       // hidden annotations, which show nothing
  int embedded_files_removed = 0;
  int javascript_removed = 0;
  int launch_actions_removed = 0;
  int other_actions_removed = 0;  // other forbidden actions and triggers
  // Signature values (and the permissions they grant): they cover the bytes
  // of another file; their fields stay, unsigned.
  int signatures_removed = 0;
  int lzw_reencoded = 0;
  int groups_given_colour_space = 0;
  // Resource dictionaries given a calibrated default for device CMYK.
  int cmyk_defaults_added = 0;
  bool need_appearances_removed = false;
  bool xfa_removed = false;
};

// The report as one German line for the log, e.g. "2 Schriften eingebettet,
// entfernt: 1 eingebettete Datei, 1 JavaScript".
std::string summary(const Report& report);

// The converted document. The XMP dc:title is the document's own title:
// the information's /Title, else the title of an earlier XMP packet, else
// `fallback_title` (absent: "Dokument"); the information's /Title then says
// the same. Every other entry the packet mirrors (/Author, /Subject,
// /Keywords, /Producer, the dates, /Trapped) is carried into it with the
// same value, dates in XMP form; an empty entry says nothing and is removed
// from the information instead; /Creator becomes "Folvane" as the packet's
// creator tool. `report`, when given, receives what was changed.
// Throws Edit: "PDF konnte nicht geparst werden: {}", the encryption refusal
// (also for a document that needs a password to open), "Katalog nicht
// auffindbar: {}", "Katalog nicht zugreifbar: {}", "Kein PDF/A möglich: {}"
// naming what stands in the way, "PDF speichern fehlgeschlagen: {}".
Bytes convert_to_pdfa(std::span<const std::uint8_t> doc,
                      const std::optional<std::string>& fallback_title,
                      Report* report = nullptr);

// A PDF date ("D:20240102030405+01'00'", parts from the year on optional)
// in XMP form ("2024-01-02T03:04:05+01:00"); nothing when it is no date
// or names a day or time that cannot exist (month 13, second 60).
std::optional<std::string> xmp_date(const std::string& pdf_date);

// The sRGB (IEC 61966-2.1) display profile of ICC version 2 that the output
// intent embeds.
const Bytes& srgb_profile();

}  // namespace folvane::pdfa
