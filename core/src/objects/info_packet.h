// The document information and the XMP packet that mirrors it, in one place:
// which information entry has which XMP property, how its value is written
// in both, and the packet itself. Everything that writes a packet (the PDF/A
// export, metadata removal) writes it here, so that the two never disagree.
#pragma once

#include <optional>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>

namespace folvane::metadata {

// The PDF/A identification a packet carries (an empty part: none).
struct Identification {
  std::string part, conformance, amd;
};

// A PDF date ("D:20240102030405+01'00'", parts from the year on optional,
// "D:" optional) as far as it can be read; nothing when not even a year can,
// or when a part it gives cannot exist (month 13, 30 February, hour 24,
// second 60, a zone of 24 hours or 60 minutes).
struct Date {
  std::string digits;  // 4 to 14 digits: year, month, day, hour, minute, second
  std::string zone;    // "", "Z" or "+01:00"; only with a time
  // "2024-01-02T03:04:05+01:00" (an hour alone gets its minutes).
  std::string xmp() const;
  // "D:20240102030405+01'00'": the one writer of PDF dates.
  std::string pdf() const;
  // The present moment to the second, in UTC ("Z").
  static Date now();
};
std::optional<Date> read_date(const std::string& pdf_date);

// Brings the entries of the information that the packet mirrors into a form
// in which both can say the same: an entry that is no text string (/Trapped:
// not /True or /False), an empty one and a date that cannot be read go; a
// text goes back as XML can carry it (characters it cannot hold become
// U+FFFD), a date in the form read_date gives it. An empty entry says
// nothing, so it goes rather than being repeated empty in the packet. Entries
// the packet does not mirror (a producer's own) stay as they are.
void settle_information(QPDFObjectHandle info);

// The packet: the identification when it has a part, then every mirrored
// entry of `info` (settled first) as its property.
std::string packet(QPDFObjectHandle info, const Identification& id);

}  // namespace folvane::metadata
