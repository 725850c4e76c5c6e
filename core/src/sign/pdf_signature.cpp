/*
 * Signs a PDF by appending an incremental update that adds an invisible signature field on the
 * first page and a signature dictionary with fixed-width placeholders for /ByteRange and
 * /Contents. sign_pdf builds the dictionary text through signature_dictionary and records where
 * both placeholders sit in it. It then lets append_incremental_update write the changed objects,
 * patches the real byte ranges into the output, and signs every byte except the /Contents hex
 * digits through build_cms_signed_data. Finally it writes the CMS as hex into the reserved space.
 * Nothing may change length after the update is written, because all offsets are fixed by then.
 */
#include "folvane/sign/pdf_signature.h"

#include <algorithm>
#include <cstdio>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <set>

#include "base/qpdf_memory.h"
#include "folvane/base/error.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/hex.h"
#include "folvane/objects/qpdf_rewrite.h"
#include "folvane/sign/sign.h"
#include "objects/incremental_update.h"
#include "objects/info_packet.h"

namespace folvane::sign::crypto {

namespace {

// Each CMS byte takes two hex digits, so the /Contents string has room for a CMS of up to
// kMaxCmsSize bytes; digits a shorter CMS does not overwrite stay '0'.
constexpr std::size_t kContentsHexSize = 2 * kMaxCmsSize;  // 65,536
// Four ten-digit fields, the same width ten_digits produces, so the real range (45 bytes, like
// this text) overwrites it in place without moving any later byte.
constexpr const char* kByteRangePlaceholder =
    "[0000000000 0000000000 0000000000 0000000000]";
// The largest value ten decimal digits can hold; sign_pdf refuses bigger output because its
// offsets would no longer fit the placeholder.
constexpr std::uint64_t kMaxOffset = 9999999999ull;  // ten digits

// Positions are relative to the start of text; sign_pdf adds the object's body offset in the
// written file to get file offsets.
struct Dictionary {
  std::string text;
  std::size_t byte_range = 0;  // index of the placeholder's "["
  std::size_t contents = 0;    // index of the "<" of /Contents
};

// `text(value)` writes a text string, `date(value)` a byte string: as
// literal or UTF-16 text in a plain file, sealed in an encrypted one.
template <typename Text, typename Date>
Dictionary signature_dictionary(const SignatureTexts& texts, Text text,
                                Date date) {
  Dictionary d;
  d.text =
      "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached "
      "/ByteRange ";
  // Taken before the placeholder is appended, so it is the index of its "[".
  d.byte_range = d.text.size();
  d.text += kByteRangePlaceholder;
  d.text += " /Contents ";
  // Index of "<"; the hex digits begin one byte later.
  d.contents = d.text.size();
  d.text += "<" + std::string(kContentsHexSize, '0') + ">";
  d.text += " /M " + date(metadata::Date::now().pdf());
  // The three optional entries keep their separating blanks when absent, so
  // the dictionary's layout is the same whichever are given.
  const auto entry = [&text](const char* key,
                             const std::optional<std::string>& v) {
    return v ? std::string(key) + " " + text(*v) : std::string();
  };
  d.text += " " + entry("/Reason", texts.reason);
  d.text += " " + entry("/Location", texts.location);
  d.text += " " + entry("/ContactInfo", texts.contact);
  d.text += " >>";
  return d;
}

// Zero-padded to ten digits, e.g. 1234 becomes "0000001234"; sign_pdf rejects values above
// kMaxOffset first, so the width stays ten.
std::string ten_digits(std::uint64_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%010llu", static_cast<unsigned long long>(n));
  return buf;
}

// A field name not used by any top-level field.
std::string free_field_name(QPDFObjectHandle fields) {
  // Only top-level entries that are dictionaries with a string /T count as taken.
  std::set<std::string> used;
  if (fields.isArray())
    for (QPDFObjectHandle f : fields.aitems())
      if (f.isDictionary() && f.getKey("/T").isString())
        used.insert(f.getKey("/T").getUTF8Value());
  // Tries Signatur1, Signatur2 and so on in order, returning the first not taken; with Signatur1
  // and Signatur3 present it returns Signatur2. The set is finite, so the loop ends.
  for (int n = 1;; ++n) {
    std::string name = "Signatur" + std::to_string(n);
    if (!used.count(name)) return name;
  }
}

}  // namespace

Bytes sign_pdf(View document, const CmsSigner& signer,
               const SignatureTexts& texts,
               const std::optional<timestamp::TsaSettings>& tsa,
               const std::string& password) {
  // Declared outside the try because the patching after it needs the written update, the
  // dictionary offsets and the signature object's id.
  QPDF q;
  IncrementalUpdate update;
  Dictionary dict;
  QPDFObjGen sig_id;
  try {
    read_bytes(q, document, password.c_str());
    QPDFObjectHandle root = q.getRoot();
    const std::vector<QPDFPageObjectHelper> pages =
        QPDFPageDocumentHelper(q).getAllPages();
    // Without a page there is nowhere to attach the widget.
    if (pages.empty())
      throw FolvaneError::signature("Das Dokument hat keine Seite");
    QPDFObjectHandle page = pages.front().getObjectHandle();

    // Ids of modified indirect objects, which the incremental update rewrites; a changed direct
    // object is written inside its indirect container, so the container is marked instead.
    std::vector<QPDFObjGen> changed;
    const auto mark = [&](QPDFObjectHandle h) {
      if (h.isIndirect()) changed.push_back(h.getObjGen());
    };

    // The value is written verbatim by the writer; this stands in for it
    // (a null would drop the reference to it from the field).
    QPDFObjectHandle sig =
        q.makeIndirectObject(QPDFObjectHandle::newDictionary());
    // The id under which the writer substitutes dict.text, and the key later looked up in
    // update.objects.
    sig_id = sig.getObjGen();
    // The writer inserts dict.text verbatim, so in an encrypted file each string is sealed here
    // with the signature object's id; a text value is first turned into PDF string bytes by
    // newUnicodeString.
    if (q.isEncrypted()) {
      dict = signature_dictionary(
          texts,
          [&](const std::string& v) {
            return sealed_string(
                q, sig_id,
                QPDFObjectHandle::newUnicodeString(v).getStringValue());
          },
          [&](const std::string& v) { return sealed_string(q, sig_id, v); });
    } else {
      // In a plain file text values go through pdf_text_string, and the date is placed between
      // parentheses unescaped.
      dict = signature_dictionary(
          texts, qpdf_rewrite::pdf_text_string,
          [](const std::string& v) { return "(" + v + ")"; });
    }

    QPDFObjectHandle acroform = root.getKey("/AcroForm");
    // A new /AcroForm is an indirect object the root must now reference, so the root is rewritten.
    if (!acroform.isDictionary()) {
      acroform = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
      root.replaceKey("/AcroForm", acroform);
      mark(root);
    } else if (!acroform.isIndirect()) {
      mark(root);
    }
    mark(acroform);
    QPDFObjectHandle fields = acroform.getKey("/Fields");
    // A new /Fields array is direct inside acroform, which is already marked when it is indirect.
    if (!fields.isArray()) {
      fields = QPDFObjectHandle::newArray();
      acroform.replaceKey("/Fields", fields);
    }
    mark(fields);

    // Field and invisible widget in one dictionary, on the first page:
    // hidden from view (/Rect of size zero), printed and locked (/F 132).
    QPDFObjectHandle widget =
        q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Annot "
                                                     "/Subtype /Widget /FT "
                                                     "/Sig /Rect [0 0 0 0] "
                                                     "/F 132 >>"));
    widget.replaceKey(
        "/T", QPDFObjectHandle::newUnicodeString(free_field_name(fields)));
    widget.replaceKey("/V", sig);
    widget.replaceKey("/P", page);
    fields.appendItem(widget);
    acroform.replaceKey("/SigFlags", QPDFObjectHandle::newInteger(3));

    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) {
      annots = QPDFObjectHandle::newArray();
      page.replaceKey("/Annots", annots);
      // A new /Annots array is stored in the page, so the page is rewritten.
      mark(page);
    } else if (!annots.isIndirect()) {
      mark(page);
    }
    mark(annots);
    annots.appendItem(widget);

    // The same object can be marked more than once, so duplicates are removed and each id is
    // passed once.
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    update =
        append_incremental_update(document, q, changed, {{sig_id, dict.text}});
  } catch (const FolvaneError&) {
    // Errors of this program pass through unchanged; any other exception is wrapped into a
    // signature error with its text.
    throw;
  } catch (const std::exception& e) {
    throw FolvaneError::signature(
        std::string("Signatur kann nicht angefügt werden: ") + failure_text(e));
  }

  Bytes& out = update.bytes;
  // The writer reports where each object's body starts; without the signature object the
  // placeholders cannot be located.
  const auto found = update.objects.find(sig_id);
  if (found == update.objects.end())
    throw FolvaneError::signature("/Contents-Platzhalter nicht gefunden");
  const std::uint64_t body = found->second.body_offset;
  // Example: body 1000 and contents 80 give p 1080 and after 1080 + 65,536 + 2 = 66,618 (the two
  // extra bytes are "<" and ">"); a 70,000-byte output gets the range [0 1080 66618 3382].
  const std::uint64_t p = body + dict.contents;
  const std::uint64_t after = p + kContentsHexSize + 2;
  const std::uint64_t end = out.size();
  if (after > end)
    throw FolvaneError::signature("ByteRange überschreitet Dokumentgröße");
  if (end > kMaxOffset)
    throw FolvaneError::signature(
        "Dokument zu groß für eine Signatur (mehr als 9999999999 Bytes)");
  const std::string range = "[" + ten_digits(0) + " " + ten_digits(p) + " " +
                            ten_digits(after) + " " + ten_digits(end - after) +
                            "]";
  // Both strings are 45 bytes, so the range replaces the placeholder exactly.
  std::copy(range.begin(), range.end(), out.begin() + body + dict.byte_range);

  // The two signed ranges joined: everything before "<" and everything after ">".
  Bytes signed_bytes;
  signed_bytes.reserve(p + (end - after));
  signed_bytes.insert(signed_bytes.end(), out.begin(), out.begin() + p);
  signed_bytes.insert(signed_bytes.end(), out.begin() + after, out.end());
  const Bytes cms = build_cms_signed_data(signer, signed_bytes, tsa);

  const std::string digits = hex::of(cms, hex::Digits::Upper);
  // The digits start one byte after "<", at p + 1.
  std::copy(digits.begin(), digits.end(),
            out.begin() + static_cast<std::ptrdiff_t>(p + 1));
  return std::move(out);
}

Bytes build_cms_signature(View document, const Pkcs12Identity& identity,
                          const SignatureTexts& texts,
                          const std::optional<timestamp::TsaSettings>& tsa,
                          const std::string& password) {
  // The same path as sign_pdf, with the signer built from the PKCS#12 identity.
  return sign_pdf(document, signer_for(identity), texts, tsa, password);
}

}  // namespace folvane::sign::crypto
