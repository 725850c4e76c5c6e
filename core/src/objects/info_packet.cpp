/*
 * Keeps a PDF's document information dictionary and its XMP packet in step. A table pairs each
 * mirrored information key with an XMP property and a kind that decides how the value is read and
 * written. settle_information first rewrites or removes those keys so that each remaining one can
 * be stated in XML. packet then walks the same table in order and writes one property per
 * remaining key. Dates go through Date, which read_date fills from the PDF form and which writes
 * both the PDF and the XMP form, so a checked date comes out the same on both sides.
 */
#include "objects/info_packet.h"

#include <chrono>
#include <cstdio>

#include "base/xml_escape.h"
#include "folvane/base/utf.h"

namespace folvane::metadata {

namespace {

// How an entry's value is written as its property.
enum class Kind {
  Text,     // a simple property: <pdf:Producer>text</pdf:Producer>
  Date,     // a simple property in XMP date form
  Choice,   // a name of the information, a text of the packet
  Creator,  // an ordered list of one entry (dc:creator)
  Language  // a text in the default language (dc:title, dc:description)
};

// One row of the table: the information key with its leading slash, the qualified XMP property
// name as written in the packet, and how the value is carried.
struct Mirror {
  const char* key;
  const char* property;
  Kind kind;
};

// Every entry of the information that XMP mirrors, in the packet's order.
constexpr Mirror kMirrored[] = {
    {"/Creator", "xmp:CreatorTool", Kind::Text},
    {"/CreationDate", "xmp:CreateDate", Kind::Date},
    {"/ModDate", "xmp:ModifyDate", Kind::Date},
    {"/Producer", "pdf:Producer", Kind::Text},
    {"/Keywords", "pdf:Keywords", Kind::Text},
    {"/Trapped", "pdf:Trapped", Kind::Choice},
    {"/Author", "dc:creator", Kind::Creator},
    {"/Subject", "dc:description", Kind::Language},
    {"/Title", "dc:title", Kind::Language},
};

// The value the packet states for an entry of the settled information.
std::string value_of(const Mirror& m, QPDFObjectHandle v) {
  // Only called on settled information, so a Choice entry is /True or /False and a Date entry
  // reads. The name loses its slash (/True gives True), and D:20240102 gives 2024-01-02.
  switch (m.kind) {
    case Kind::Choice:
      return v.getName().substr(1);
    case Kind::Date:
      return read_date(v.getUTF8Value())->xmp();
    default:
      return v.getUTF8Value();
  }
}

// The value is escaped once as element text. XMP types dc:creator as a sequence and dc:title and
// dc:description as language alternatives, so those get a one-item rdf:Seq or an rdf:Alt with only
// an x-default item.
std::string property(const Mirror& m, const std::string& value) {
  const std::string tag = m.property;
  const std::string text = xml::escape(value, xml::Place::Text);
  switch (m.kind) {
    case Kind::Creator:
      return "   <" + tag + ">\n    <rdf:Seq>\n     <rdf:li>" + text +
             "</rdf:li>\n    </rdf:Seq>\n   </" + tag + ">\n";
    case Kind::Language:
      return "   <" + tag +
             ">\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\">" + text +
             "</rdf:li>\n    </rdf:Alt>\n   </" + tag + ">\n";
    default:
      return "   <" + tag + ">" + text + "</" + tag + ">\n";
  }
}

}  // namespace

namespace {

int two(const std::string& s, std::size_t at) {
  // Reads the two ASCII digits at `at` and `at + 1`, with callers checking the length first; in
  // 20240102, position 4 gives month 1.
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

bool leap(int year) {
  // By the Gregorian rule, 2024 and 2000 are leap years and 1900 is not.
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Whether every part the date gives names something a calendar and a clock
// have: month 1-12, a day its month has, hour 0-23, minute and second 0-59
// (PDF has no leap second), a zone within a day.
bool exists(const Date& d) {
  const std::string& g = d.digits;
  // read_date always puts four digits first, so stoi has a number to read; each later part is
  // checked only if the digits reach it.
  const int year = std::stoi(g.substr(0, 4));
  if (g.size() >= 6) {
    const int month = two(g, 4);
    if (month < 1 || month > 12) return false;
    if (g.size() >= 8) {
      static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                      31, 31, 30, 31, 30, 31};
      // February gains a day in leap years, so month 2 of 2024 allows 29 and of 2023 only 28.
      const int days = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
      const int day = two(g, 6);
      if (day < 1 || day > days) return false;
    }
  }
  if (g.size() >= 10 && two(g, 8) > 23) return false;
  if (g.size() >= 12 && two(g, 10) > 59) return false;
  if (g.size() >= 14 && two(g, 12) > 59) return false;
  // A six-character zone is +HH:MM, with hours at 1 and minutes at 4; Z has no parts to check.
  if (d.zone.size() == 6 && (two(d.zone, 1) > 23 || two(d.zone, 4) > 59))
    return false;
  return true;
}

}  // namespace

// Traced for D:20240102030405+01'00': the prefix goes, and the year plus five two-digit parts give
// 20240102030405 with p at 14. The zone then reads +01, skips the apostrophe and takes 00, giving
// +01:00.
std::optional<Date> read_date(const std::string& pdf_date) {
  std::string d = pdf_date;
  if (d.rfind("D:", 0) == 0) d = d.substr(2);
  // True only when n digits lie within the string from `at`; running past the end gives false, not
  // an error.
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > d.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (d[i] < '0' || d[i] > '9') return false;
    return true;
  };
  if (!digits(0, 4)) return std::nullopt;
  Date out;
  out.digits = d.substr(0, 4);
  std::size_t p = 4;
  // Month, day, hour, minute, second, each optional from the right.
  for (int part = 0; part < 5 && digits(p, 2); ++part, p += 2)
    out.digits += d.substr(p, 2);
  // A zone is read only after an hour (more than eight digits) and only right after the last part
  // read; any other trailing text is ignored.
  if (out.digits.size() > 8 && p < d.size()) {
    const char z = d[p];
    if (z == 'Z') {
      out.zone = "Z";
    } else if ((z == '+' || z == '-') && digits(p + 1, 2)) {
      // Minutes default to 00 when the zone gives hours alone, and the apostrophe between hours
      // and minutes is optional.
      std::string minutes = "00";
      std::size_t m = p + 3;
      if (m < d.size() && d[m] == '\'') ++m;
      if (digits(m, 2)) minutes = d.substr(m, 2);
      out.zone = std::string(1, z) + d.substr(p + 1, 2) + ":" + minutes;
    }
  }
  // Digits that read but name no real moment, such as 20240230, give nothing rather than a
  // corrected date.
  if (!exists(out)) return std::nullopt;
  return out;
}

std::string Date::xmp() const {
  std::string out = digits.substr(0, 4);
  const char* separators[] = {"-", "-", "T", ":", ":"};
  // Each two-digit part after the year gets its separator, so 14 digits get all five and 8 get
  // two.
  for (std::size_t i = 0; 4 + 2 * i + 2 <= digits.size(); ++i)
    out += separators[i] + digits.substr(4 + 2 * i, 2);
  // For example, 2024010203 becomes 2024-01-02T03:00.
  if (digits.size() == 10) out += ":00";  // an hour alone is no XMP time
  return out + zone;
}

Date Date::now() {
  using namespace std::chrono;
  // Truncated to whole seconds, so hours, minutes and seconds of the UTC day come out as integers.
  const auto t = floor<seconds>(system_clock::now());
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char digits[64];
  std::snprintf(
      digits, sizeof digits, "%04d%02u%02u%02d%02d%02d",
      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
      static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()));
  return {digits, "Z"};
}

std::string Date::pdf() const {
  std::string out = "D:" + digits;
  // +01:00 becomes +01'00'; Z or an empty zone is appended as it is.
  if (zone.size() == 6)
    out += zone.substr(0, 3) + "'" + zone.substr(4, 2) + "'";
  else
    out += zone;
  return out;
}

void settle_information(QPDFObjectHandle info) {
  if (!info.isDictionary()) return;
  for (const Mirror& m : kMirrored) {
    if (!info.hasKey(m.key)) continue;
    QPDFObjectHandle v = info.getKey(m.key);
    // Checked before the string test, since this value is a name rather than a string.
    if (m.kind == Kind::Choice) {
      if (!v.isNameAndEquals("/True") && !v.isNameAndEquals("/False"))
        info.removeKey(m.key);
      continue;
    }
    if (!v.isString()) {
      info.removeKey(m.key);
      continue;
    }
    const std::string text = v.getUTF8Value();
    if (m.kind == Kind::Date) {
      const auto date = read_date(text);
      if (!date)
        info.removeKey(m.key);
      else if (date->pdf() != text)
        info.replaceKey(m.key, QPDFObjectHandle::newString(date->pdf()));
      continue;
    }
    // An empty result, whether the string was empty or nothing of it was kept, removes the entry.
    const std::string kept = xml::representable(text);
    if (kept.empty())
      info.removeKey(m.key);
    else if (kept != text)
      info.replaceKey(m.key, QPDFObjectHandle::newUnicodeString(kept));
  }
}

std::string packet(QPDFObjectHandle info, const Identification& id) {
  // Settling first makes the packet and dictionary agree, and lets value_of rely on every kind's
  // value.
  settle_information(info);
  std::string x;
  x += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  x += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
  x += " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
  x += "  <rdf:Description rdf:about=\"\"\n";
  x += "    xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\"\n";
  x += "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n";
  x += "    xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\"\n";
  x += "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n";
  // Conformance and amendment are written only together with a part.
  if (!id.part.empty()) {
    x += "   <pdfaid:part>" + xml::escape(id.part, xml::Place::Text) +
         "</pdfaid:part>\n";
    if (!id.conformance.empty())
      x += "   <pdfaid:conformance>" +
           xml::escape(id.conformance, xml::Place::Text) +
           "</pdfaid:conformance>\n";
    if (!id.amd.empty())
      x += "   <pdfaid:amd>" + xml::escape(id.amd, xml::Place::Text) +
           "</pdfaid:amd>\n";
  }
  if (info.isDictionary())
    for (const Mirror& m : kMirrored)
      if (info.hasKey(m.key)) x += property(m, value_of(m, info.getKey(m.key)));
  x += "  </rdf:Description>\n";
  x += " </rdf:RDF>\n";
  x += "</x:xmpmeta>\n";
  x += "<?xpacket end=\"w\"?>";
  return x;
}

}  // namespace folvane::metadata
