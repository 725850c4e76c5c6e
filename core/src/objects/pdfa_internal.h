// The steps of the PDF/A export on qpdf's object model, shared by its files:
// fonts (pdfa_fonts), annotations and forms (pdfa_annotations with the
// appearance generator in pdfa_appearance), forbidden content
// (pdfa_cleanup), and the final check (pdfa_verify) that decides whether the
// identification may be written at all.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <span>
#include <string>
#include <vector>

#include "folvane/base/error.h"
#include "folvane/objects/pdfa.h"

namespace folvane::pdfa::detail {

// The refusal: names what keeps the document from conforming.
FolvaneError refusal(const std::string& reason);

// Where something is used, for messages: "Seite 3", "Formular".
std::string page_label(int page_index);

// Calls `visit` once for every resource dictionary that drawing the document
// can reach: each page's own or inherited resources, the resources of form
// XObjects, tiling patterns, Type 3 fonts, soft masks and annotation
// appearance streams, nested to any depth. `where` names the page; `page` is
// the 0-based page index.
using ResourceVisitor =
    std::function<void(QPDFObjectHandle resources, int page)>;
// With `content`, also every content stream drawn (pages, forms, tiling
// patterns, Type 3 glyphs, appearances) with the resources it draws with.
using ContentVisitor = std::function<void(
    QPDFObjectHandle content, QPDFObjectHandle resources, int page)>;
void for_each_resources(QPDF& q, const ResourceVisitor& visit,
                        const ContentVisitor* content = nullptr);

// What reading every content stream finds, each as the page label of its
// first use: painting with CMYK device colours (operators, colour spaces of
// resources, images, shadings, inline images, transparency groups) that no
// calibrated default covers, which an sRGB output intent does not either;
// inline images compressed with LZW or asking to be smoothed.
struct ContentFindings {
  std::optional<std::string> cmyk;
  std::optional<std::string> inline_lzw;
  // An inline image that asks the viewer to smooth it (/I true).
  std::optional<std::string> inline_smoothing;
  // Overprinting in mode 1 under a calibrated CMYK default.
  std::optional<std::string> overprint;
};
ContentFindings scan_content(QPDF& q);

// Every annotation of every page with its page index.
using AnnotationVisitor = std::function<void(QPDFObjectHandle annot, int page)>;
void for_each_annotation(QPDF& q, const AnnotationVisitor& visit);

// The subtype name of an annotation without the slash ("" when absent), as
// the reports name it.
std::string annotation_kind(QPDFObjectHandle annot);

// Whether the stream's filters include LZW.
bool uses_lzw(QPDFObjectHandle stream);

// The stream's data with its general-purpose filters undone; nothing when it
// cannot be decoded or would grow past `limit` bytes (checked while the data
// arrives).
std::optional<std::string> decoded_within(QPDFObjectHandle stream,
                                          std::size_t limit);
// What an attachment or an LZW stream may decode to.
inline constexpr std::size_t kDecodeLimit = std::size_t{256} << 20;

// Whether the bytes are a PDF that declares PDF/A-1 or PDF/A-2 in its
// metadata (the only attachments an archive file may carry).
bool is_pdfa_file(const std::string& bytes);

// The embedded file of a file attachment annotation (null when none).
QPDFObjectHandle attached_file(QPDFObjectHandle annot);

// Action types an archive file may keep; named actions only for page
// navigation.
bool action_allowed(QPDFObjectHandle action);

// One signature value of the document: `holder` holds `value` under `key`
// (a signature field under /V, or the catalog's /Perms); `field` is the
// field's full name, empty for /Perms.
struct SignatureValue {
  QPDFObjectHandle holder;
  std::string key;
  QPDFObjectHandle value;
  std::string field;
};
// Every signature value: of each signature field (its type inherited) in
// the form's field tree or only on a page's widgets, and each entry of the
// catalog's /Perms (certification and usage rights are signatures too).
std::vector<SignatureValue> signature_values(QPDF& q);

// ---- the steps ----

// Embeds every font drawing uses that is not embedded yet; throws the
// refusal when one cannot be embedded.
void embed_fonts(QPDF& q, Report& report);

// Removes forbidden annotation types and attachments that are not archive
// files, gives every other annotation a normal appearance and printable
// flags, and removes /NeedAppearances. Throws the refusal when an appearance
// cannot be made.
void prepare_annotations(QPDF& q, Report& report);

// Removes JavaScript, forbidden actions and triggers, non-archive
// attachments, XFA, signature values (the fields stay, unsigned) and the
// permissions they grant; re-encodes LZW streams; lets no image, inline or not,
// ask the viewer to smooth it; gives page transparency groups the output
// intent's colour space (`icc`, an ICCBased stream).
void remove_forbidden(QPDF& q, Report& report, QPDFObjectHandle icc);

// Gives every resource dictionary whose content paints with device CMYK a
// calibrated /DefaultCMYK, and puts the calibrated space in place of device
// CMYK nested in other colour spaces and transparency groups. Throws the
// refusal when the CMYK profile is needed and not installed.
void calibrate_cmyk(QPDF& q, Report& report);

// Every reason the document still fails the rules the export guarantees
// (empty when none), in German. `cmyk_intent`: the output intent describes
// CMYK, so device CMYK needs no default (the export's own intent is sRGB).
// `file`: the bytes `q` was read from, when it is checked as that file;
// without it, `q` is about to be written anew. A signature's byte range
// must cover the whole file but its own value, which no signature does in
// a file written anew.
std::vector<std::string> violations(
    QPDF& q, bool cmyk_intent = false,
    std::optional<std::span<const std::uint8_t>> file = std::nullopt);

}  // namespace folvane::pdfa::detail
