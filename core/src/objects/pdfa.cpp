/*
 * Converts a PDF held in memory into an archive file. It opens the bytes with qpdf and refuses
 * encrypted documents and documents without a usable catalog. It then runs the detail passes that
 * strip, repair and check the content, and adds the identification only when the final check
 * reports no violations. The identification is an XMP metadata stream generated from the document
 * information dictionary, plus an output intent whose destination profile is an sRGB ICC profile.
 * That profile is built in memory on first use and shared through srgb_profile, and its stream is
 * created before the passes because remove_forbidden receives it. summary turns the Report those
 * passes fill into one German line.
 */
#include "folvane/objects/pdfa.h"

#include <qpdf/Constants.h>

#include <cmath>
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
#include "base/xml_read.h"
#include "folvane/base/error.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/utf.h"
#include "objects/decode_limits.h"
#include "objects/info_packet.h"
#include "objects/page_occurrences.h"
#include "objects/pdfa_internal.h"

namespace folvane::pdfa {

namespace {

// Used on both encryption paths: a password failure while reading, and an /Encrypt entry or
// encryption flag found after reading.
constexpr const char* kEncrypted =
    "PDF/A verbietet Verschlüsselung — bitte zuerst den Passwortschutz "
    "entfernen";
// Serves as both the output intent's /OutputConditionIdentifier and its /Info, and equals the
// description text written into the generated profile.
constexpr const char* kOutputCondition = "sRGB IEC61966-2.1";

// ---- the ICC profile, built once from its defining values ----

void u32(Bytes& b, std::uint32_t v) {
  // Writes the value big-endian, most significant byte first, as ICC profiles require: 0x02100000
  // becomes 02 10 00 00.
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
  // Reads exactly four characters, so every signature passed in must be four long, padded with
  // spaces as in "XYZ ".
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(s[i]));
}
void s15f16(Bytes& b, double v) {
  u32(b, static_cast<std::uint32_t>(
             static_cast<std::int32_t>(std::lround(v * 65536.0))));
}
// Starts each tag element on a four-byte boundary by appending zero bytes until the size is a
// multiple of four; an aligned vector is left alone.
void pad4(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}

// Builds 20 bytes: the signature, four reserved zero bytes and three s15.16 numbers, already a
// multiple of four.
Bytes xyz_tag(double x, double y, double z) {
  Bytes t;
  sig(t, "XYZ ");
  u32(t, 0);
  s15f16(t, x);
  s15f16(t, y);
  s15f16(t, z);
  return t;
}

// Lays out a display RGB profile: a 128-byte header, a tag table (a count, then 12 bytes per tag
// for signature, offset and size), then the tag data. Offsets count from the profile's first byte.
// The six listed elements are appended in order, each padded; the three tone curves come last in
// the table and all point at one curve element placed after them.
Bytes build_profile() {
  struct Tag {
    const char* name;
    Bytes data;
  };
  Bytes desc;
  {
    // In the description element the ASCII count includes the terminating zero, so these 17
    // characters give 18. The Unicode and ScriptCode parts are empty, and a fixed 67-byte zero
    // field ends the element.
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
    // Writes a text element: signature, reserved word, then the string and its terminating zero,
    // with no length field.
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
    // Holds 42 entries, so the element is 12 + 84 = 96 bytes.
    u32(curve, 42);
    for (int i = 0; i < 42; ++i) {
      // Spaces the points evenly over 0..1, so i = 0 gives 0 and i = 41 gives 1. The linear
      // segment applies up to 0.04045 and the power segment above it; scaling to 0..65535 makes
      // the last point 65535.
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
  // Counts nine entries: six elements plus three curves.
  const std::size_t tag_count = std::size(tags) + std::size(trc);

  Bytes body;  // tag data, offsets counted from the profile's start
  // Places the first data byte at 128 (header) + 4 (count) + 12 × 9 = 240.
  const std::size_t data_start = 128 + 4 + 12 * tag_count;
  Bytes table;
  u32(table, static_cast<std::uint32_t>(tag_count));
  for (const Tag& t : tags) {
    sig(table, t.name);
    // Takes the offset before the element is appended, so it is data_start plus everything already
    // in body, padding included.
    u32(table, static_cast<std::uint32_t>(data_start + body.size()));
    u32(table, static_cast<std::uint32_t>(t.data.size()));
    body.insert(body.end(), t.data.begin(), t.data.end());
    pad4(body);
  }
  // Computes the curve's offset once, after every other element and its padding, so all three TRC
  // entries get the same offset and size.
  const std::size_t curve_at = data_start + body.size();
  for (const char* name : trc) {  // the three curves share one element
    sig(table, name);
    u32(table, static_cast<std::uint32_t>(curve_at));
    u32(table, static_cast<std::uint32_t>(curve.size()));
  }
  body.insert(body.end(), curve.begin(), curve.end());
  pad4(body);

  Bytes p;
  // Writes the total size first because the table and padded body are already final: 128 plus both
  // sizes.
  u32(p, static_cast<std::uint32_t>(128 + table.size() + body.size()));
  u32(p, 0);           // preferred CMM
  u32(p, 0x02100000);  // version 2.1
  sig(p, "mntr");
  sig(p, "RGB ");
  sig(p, "XYZ ");
  for (std::uint16_t v : {2024, 1, 1, 0, 0, 0}) u16(p, v);
  // Puts the profile file signature at byte 36, after size, CMM, version, class, colour space,
  // connection space and the 12 date bytes.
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
  // Fills the rest of the header with zeros. 84 bytes are written by here, so this adds 44 zeros
  // and the tag table starts at exactly 128.
  p.insert(p.end(), 128 - p.size(), 0);
  p.insert(p.end(), table.begin(), table.end());
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// ---- the XMP packet ----

// The title an earlier XMP packet of the document gives (its dc:title),
// as an XML reader reads it; empty when there is none.
std::string packet_title(QPDFObjectHandle root) {
  // Reads a title only from a /Metadata stream; any other object yields an empty title.
  QPDFObjectHandle md = root.getKey("/Metadata");
  if (!md.isStream()) return {};
  std::string packet;
  try {
    // Caps decoding at 4 MiB (4 << 20 bytes). A larger packet, an undecodable one, or one whose
    // decoding throws gives an empty title instead of failing the conversion.
    if (!limits::decode_stream(md, packet, std::uint64_t{4} << 20)) return {};
  } catch (const std::exception&) {
    return {};
  }
  const auto title = xml::language_alternative(
      packet, "http://purl.org/dc/elements/1.1/", "title");
  // Trims Unicode spaces, so a title of only spaces counts as none.
  return title ? std::string(utf::trim_unicode_space(*title)) : std::string();
}

FolvaneError edit(const std::string& text) { return FolvaneError::edit(text); }

}  // namespace

const Bytes& srgb_profile() {
  // Builds the profile on the first call and keeps it for the rest of the process; C++ initialises
  // a function-local static once, even with concurrent callers, and every caller gets the same
  // bytes.
  static const Bytes profile = build_profile();
  return profile;
}

std::optional<std::string> xmp_date(const std::string& pdf_date) {
  // Returns nullopt when metadata::read_date cannot read the PDF date string; otherwise returns
  // its XMP form.
  const auto date = metadata::read_date(pdf_date);
  if (!date) return std::nullopt;
  return date->xmp();
}

// Joins the non-zero counts into German text: changes made first, separated by commas, then the
// removals after "entfernt:". For example, 2 fonts embedded and 1 signature removed give "2
// Schriften eingebettet; entfernt: 1 Signatur". With all counts zero and both flags false, the
// result is "keine Änderungen nötig".
std::string summary(const Report& r) {
  std::vector<std::string> done, removed;
  auto add = [](std::vector<std::string>& list, int n, const char* one,
                const char* many) {
    // Adds nothing for zero or negative counts; exactly 1 picks the singular wording.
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
  add(removed, r.signatures_removed, "Signatur", "Signaturen");
  add(removed, r.annotations_removed, "verbotene Anmerkung",
      "verbotene Anmerkungen");
  add(removed, r.hidden_removed, "verborgene Anmerkung",
      "verborgene Anmerkungen");
  if (r.xfa_removed) removed.push_back("XFA-Formular");
  std::string out;
  for (auto& d : done) out += (out.empty() ? "" : ", ") + d;
  if (!removed.empty()) {
    // Omits the leading semicolon when nothing was done, so a removals-only summary starts with
    // "entfernt: ".
    out += out.empty() ? "entfernt: " : "; entfernt: ";
    for (std::size_t i = 0; i < removed.size(); ++i)
      out += (i ? ", " : "") + removed[i];
  }
  return out.empty() ? std::string("keine Änderungen nötig") : out;
}

// Runs in a fixed order: read, catalog checks, profile, the repair passes, the final check, the
// information dictionary, XMP, output intent, write. Any refusal throws before the output is
// written.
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
    throw edit("PDF konnte nicht geparst werden: " + failure_text(e));
  } catch (const std::exception& e) {
    throw edit(std::string("PDF konnte nicht geparst werden: ") +
               failure_text(e));
  }
  try {
    page_occurrences::make_listable(q);
  } catch (const std::exception&) {
    // Reported below, where the pages are read.
  }
  QPDFObjectHandle trailer = q.getTrailer();
  // Checks encryption again after reading, because a document that opened without a password can
  // still be encrypted.
  if (trailer.hasKey("/Encrypt") || q.isEncrypted()) throw edit(kEncrypted);
  QPDFObjectHandle root_ref = trailer.getKey("/Root");
  // Requires the catalog to be named in the trailer and given as an indirect reference; a direct
  // dictionary is refused.
  if (!trailer.hasKey("/Root"))
    throw edit("Katalog nicht auffindbar: der Trailer nennt keinen Katalog");
  if (!root_ref.isIndirect())
    throw edit("Katalog nicht auffindbar: der Katalogverweis ist kein Verweis");
  QPDFObjectHandle root;
  try {
    // Resolves the catalog by object number and generation. A missing object then shows up as null
    // below, and a resolution error is reported as a catalog message.
    root = q.getObjectByObjGen(root_ref.getObjGen());
  } catch (const std::exception& e) {
    throw edit(std::string("Katalog nicht zugreifbar: ") + failure_text(e));
  }
  if (root.isNull())
    throw edit("Katalog nicht zugreifbar: das Katalogobjekt fehlt");
  if (!root.isDictionary())
    throw edit("Katalog nicht zugreifbar: der Katalog ist kein Verzeichnis");

  const Bytes& icc = srgb_profile();
  // Makes the profile an indirect object so the output intent and remove_forbidden share one
  // stream; /N 3 states its three RGB components.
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
    // Runs the final check after every repair pass, since each pass may have changed the document.
    problems = detail::violations(q);
  } catch (const FolvaneError&) {
    throw;
  } catch (const std::exception& e) {
    throw detail::refusal(std::string("Das Dokument ist beschädigt: ") +
                          failure_text(e));
  }
  if (!problems.empty()) {
    // Spells out only the first problem and counts the rest. Two problems add " (und 1 weiterer
    // Grund)"; three add " (und 2 weitere Gründe)".
    std::string reason = problems.front();
    if (problems.size() > 1)
      reason +=
          " (und " + std::to_string(problems.size() - 1) +
          (problems.size() == 2 ? " weiterer Grund)" : " weitere Gründe)");
    throw detail::refusal(reason);
  }

  // The document information says what the packet says (one table for
  // every entry, metadata::packet). Its own title wins over the file name;
  // /Creator names the program that made the file what it is now.
  QPDFObjectHandle info = trailer.getKey("/Info");
  // Replaces a missing or non-dictionary /Info with a new empty indirect dictionary in the
  // trailer, so creator and title always have a place.
  if (!info.isDictionary()) {
    info = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
    trailer.replaceKey("/Info", info);
  }
  // Sets /Creator before settle_information and packet run, so both see it.
  info.replaceKey("/Creator", QPDFObjectHandle::newUnicodeString("Folvane"));
  metadata::settle_information(info);
  // Picks the title in this order: an existing /Title, the old XMP dc:title, fallback_title, then
  // "Dokument". Invalid UTF-8 is replaced before each emptiness check.
  if (!info.hasKey("/Title")) {
    std::string title = utf::replace_invalid_utf8(packet_title(root));
    if (title.empty() && fallback_title)
      title = utf::replace_invalid_utf8(*fallback_title);
    if (title.empty()) title = "Dokument";
    info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(title));
  }
  // Generates the packet only after the title is settled, so the XMP carries the same title as
  // /Info.
  const std::string xmp = metadata::packet(info, {"2", "B", ""});
  QPDFObjectHandle metadata =
      q.makeIndirectObject(QPDFObjectHandle::newStream(&q, xmp));
  // Marks the stream with /Type /Metadata and /Subtype /XML, which PDF requires of a metadata
  // stream.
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
  // Points at the same indirect profile stream created above.
  intent.replaceKey("/DestOutputProfile", profile);

  root.replaceKey("/Metadata", metadata);
  auto intents = QPDFObjectHandle::newArray();
  intents.appendItem(intent);
  // Replaces any existing /OutputIntents with an array holding only this intent, just as /Metadata
  // was replaced.
  root.replaceKey("/OutputIntents", intents);

  try {
    limits::keep_oversized_streams_stored(q, false);
    QPDFWriter w(q);
    // PDF/A-2 is built on PDF 1.7: its header says 1.n with n up to 7, so a
    // document of a later version is written as 1.7 too.
    w.forcePDFVersion("1.7");
    Bytes out = write_to_bytes(w);
    // Copies the report out only after a successful write, so a failed save leaves *report_out
    // untouched; a null report_out is allowed.
    if (report_out) *report_out = report;
    return out;
  } catch (const std::exception& e) {
    // Turns any write failure into pdf_save_error.
    throw pdf_save_error(failure_text(e));
  }
}

}  // namespace folvane::pdfa
