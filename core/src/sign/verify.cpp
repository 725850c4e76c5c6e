#include "folvane/sign/verify.h"

#include <openssl/ts.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <tuple>

#include "base/qpdf_memory.h"
#include "folvane/base/error.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/hex.h"
#include "folvane/sign/cert_store.h"
#include "objects/object_syntax.h"
#include "objects/stored_objects.h"
#include "objects/stored_pages.h"
#include "objects/xref_table.h"
#include "sign/der.h"
#include "sign/findings.h"
#include "sign/later_revisions.h"
#include "sign/openssl_util.h"

namespace folvane::sign::crypto {

namespace {

using View = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

struct Ranges {
  std::uint64_t start1 = 0, length1 = 0, start2 = 0, length2 = 0;
};

Ranges read_ranges(QPDFObjectHandle dict) {
  QPDFObjectHandle br = dict.getKey("/ByteRange");
  if (!br.isArray())
    throw FolvaneError::signature("/ByteRange nicht in Signatur-Dictionary");
  // Entries that are no unsigned whole number are passed over; exactly four
  // must remain.
  std::vector<std::uint64_t> values;
  for (QPDFObjectHandle item : br.aitems()) {
    if (item.isInteger() && item.getIntValue() >= 0)
      values.push_back(static_cast<std::uint64_t>(item.getIntValue()));
  }
  if (values.size() != 4)
    throw FolvaneError::signature("/ByteRange erwartet 4 Werte, hat " +
                                  std::to_string(values.size()));
  return {values[0], values[1], values[2], values[3]};
}

bool inside(std::uint64_t start, std::uint64_t length, std::uint64_t size) {
  return start <= size && length <= size - start;
}

bool is_pdf_space(std::uint8_t c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0;
}

// The gap between the two ranges must be exactly the /Contents hex string:
// otherwise the ranges leave unsigned bytes that could say anything.
bool gap_is_contents(View file, const Ranges& r, const std::string& contents) {
  const std::uint64_t from = r.start1 + r.length1;
  if (r.start2 < from + 2) return false;
  if (file[from] != '<' || file[r.start2 - 1] != '>') return false;
  std::string decoded;
  int high = -1;
  for (std::uint64_t i = from + 1; i + 1 < r.start2; ++i) {
    const std::uint8_t c = file[i];
    if (is_pdf_space(c)) continue;
    const int v = hex::digit(static_cast<char>(c));
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      decoded += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  if (high >= 0) decoded += static_cast<char>(high * 16);
  return decoded == contents;
}

std::optional<std::string> utf8_text(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
        return std::nullopt;
    i += len;
  }
  return s;
}

CertChainEntry chain_entry(const X509* cert) {
  CertChainEntry e;
  e.subject = ossl::common_name_of(X509_get_subject_name(cert));
  e.issuer = ossl::common_name_of(X509_get_issuer_name(cert));
  e.valid_from = ossl::time_text(X509_get0_notBefore(cert));
  e.valid_to = ossl::time_text(X509_get0_notAfter(cert));
  e.serial = ossl::serial_hex(cert);
  e.is_self_signed = e.subject && e.issuer && *e.subject == *e.issuer;
  return e;
}

// Signer first; then repeatedly the first remaining certificate whose
// subject is the current issuer; what is left keeps its order at the end.
std::vector<CertChainEntry> order_chain(std::vector<CertChainEntry> found) {
  std::vector<CertChainEntry> out;
  if (found.empty()) return out;
  std::vector<bool> taken(found.size(), false);
  out.push_back(found[0]);
  taken[0] = true;
  std::optional<std::string> issuer = found[0].issuer;
  for (;;) {
    std::size_t next = found.size();
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (!taken[i] && found[i].subject == issuer) {
        next = i;
        break;
      }
    }
    if (next == found.size()) break;
    taken[next] = true;
    out.push_back(found[next]);
    issuer = found[next].issuer;
  }
  for (std::size_t i = 0; i < found.size(); ++i)
    if (!taken[i]) out.push_back(found[i]);
  return out;
}

// The trust anchors of one validation, loaded once for all its signatures.
class Anchors {
 public:
  explicit Anchors(const TrustAnchors& a) : store_(X509_STORE_new()) {
    if (!store_) return;
    if (a.system_store) X509_STORE_set_default_paths(store_.get());
    for (const auto& der : certificates_in_folders(a.folders)) {
      ossl::X509Ptr cert = ossl::decode_certificate(der, true);
      if (cert) X509_STORE_add_cert(store_.get(), cert.get());
    }
    ERR_clear_error();
  }

  // Empty when the signer's chain, built from the certificates the
  // signature carries, ends at an anchor; else the German reason. The
  // validity periods are reported on their own and left out here.
  std::optional<std::string> distrust(X509* signer,
                                      STACK_OF(X509) * carried) const {
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(
        X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    if (!store_ || !ctx ||
        X509_STORE_CTX_init(ctx.get(), store_.get(), signer, carried) != 1) {
      ERR_clear_error();
      return "Zertifikatskette konnte nicht geprüft werden";
    }
    X509_STORE_CTX_set_flags(
        ctx.get(), X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_PARTIAL_CHAIN);
    const int ok = X509_verify_cert(ctx.get());
    const int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    if (ok == 1) return std::nullopt;
    switch (code) {
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "Zertifikat nicht vertrauenswürdig: Die Kette endet nicht bei "
               "einer vertrauenswürdigen Stelle";
      default:
        return std::string("Zertifikatskette ungültig: ") +
               X509_verify_cert_error_string(code);
    }
  }

 private:
  ossl::StorePtr store_;
};

// The bytes one value signs (FolvaneError when its ranges leave the file);
// `exact_gap` tells whether they start the file and leave out exactly the
// value.
Bytes signed_bytes_of(View file, const Ranges& r, const std::string& contents,
                      bool& exact_gap) {
  if (!inside(r.start1, r.length1, file.size()) ||
      !inside(r.start2, r.length2, file.size()))
    throw FolvaneError::signature("ByteRange überschreitet Dokumentgröße");
  exact_gap = r.start1 == 0 && gap_is_contents(file, r, contents);
  Bytes out;
  out.reserve(r.length1 + r.length2);
  out.insert(out.end(), file.begin() + r.start1,
             file.begin() + r.start1 + r.length1);
  out.insert(out.end(), file.begin() + r.start2,
             file.begin() + r.start2 + r.length2);
  return out;
}

// A document time stamp (PAdES archive time stamps and the like): its value
// is an RFC 3161 token, whose signature covers the authority's TSTInfo and
// whose message imprint is the digest of the covered bytes.
bool is_document_timestamp(QPDFObjectHandle dict) {
  QPDFObjectHandle type = dict.getKey("/Type");
  QPDFObjectHandle sub = dict.getKey("/SubFilter");
  return (type.isName() && type.getName() == "/DocTimeStamp") ||
         (sub.isName() && sub.getName() == "/ETSI.RFC3161");
}

// Whether the TSTInfo `tst_info` (DER) names the digest of `signed_bytes`,
// with whichever algorithm it names.
bool imprint_matches(const std::string& tst_info, const Bytes& signed_bytes) {
  const unsigned char* p =
      reinterpret_cast<const unsigned char*>(tst_info.data());
  std::unique_ptr<TS_TST_INFO, ossl::Deleter<TS_TST_INFO_free>> info(
      d2i_TS_TST_INFO(nullptr, &p, static_cast<long>(tst_info.size())));
  if (!info) return false;
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  const ASN1_OBJECT* alg_oid = nullptr;
  X509_ALGOR_get0(&alg_oid, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(imprint));
  const EVP_MD* md = EVP_get_digestbyobj(alg_oid);
  const ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(imprint);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  return md != nullptr &&
         EVP_Digest(signed_bytes.data(), signed_bytes.size(), digest, &length,
                    md, nullptr) == 1 &&
         static_cast<unsigned int>(ASN1_STRING_length(msg)) == length &&
         std::equal(digest, digest + length, ASN1_STRING_get0_data(msg));
}

// Whether the CMS value `cms` signs `signed_bytes`: an ordinary signature
// signs them detached; a document time stamp signs its TSTInfo, which must
// carry their digest. The signer's chain is not checked here.
bool value_signs(CMS_ContentInfo* cms, const Bytes& signed_bytes,
                 bool document_timestamp) {
  if (signed_bytes.size() >
      static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return false;
  ossl::StorePtr store(X509_STORE_new());
  bool ok = false;
  if (document_timestamp) {
    ossl::BioPtr out(BIO_new(BIO_s_mem()));
    ok = OBJ_obj2nid(CMS_get0_eContentType(cms)) == NID_id_smime_ct_TSTInfo &&
         CMS_verify(cms, nullptr, store.get(), nullptr, out.get(),
                    CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
    if (ok) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(out.get(), &data);
      ok = n > 0 &&
           imprint_matches(std::string(data, static_cast<std::size_t>(n)),
                           signed_bytes);
    }
  } else {
    ossl::BioPtr content(BIO_new_mem_buf(
        signed_bytes.data(), static_cast<int>(signed_bytes.size())));
    ok = CMS_verify(cms, nullptr, store.get(), content.get(), nullptr,
                    CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
  }
  ERR_clear_error();
  return ok;
}

// A CMS value as a /Contents string holds it (its outer DER element: the
// zero padding after it is no part of it, whatever the value's own last
// byte is), with its signer certificate and the certificates it carries.
struct CmsValue {
  ossl::CmsPtr cms;
  X509* signer = nullptr;  // owned by `cms`
  ossl::X509Stack certs;
};

CmsValue read_cms(View contents) {
  View cms_der = contents;
  try {
    cms_der = contents.first(der::read(contents).size);
  } catch (const FolvaneError&) {
    // Not DER: the CMS reader below refuses it.
  }
  CmsValue v;
  const unsigned char* p = cms_der.data();
  v.cms.reset(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cms_der.size())));
  if (v.cms) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(v.cms.get());
    if (infos != nullptr && sk_CMS_SignerInfo_num(infos) > 0) {
      CMS_set1_signers_certs(v.cms.get(), nullptr, 0);
      ERR_clear_error();
      X509* s = nullptr;
      CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, 0), nullptr, &s,
                               nullptr, nullptr);
      v.signer = s;
    }
    v.certs.reset(CMS_get1_certs(v.cms.get()));
  }
  ERR_clear_error();
  return v;
}

View contents_of(const std::string& contents) {
  return View(reinterpret_cast<const std::uint8_t*>(contents.data()),
              contents.size());
}

// Whether one signature value still holds over the file's bytes.
bool value_holds(View file, QPDFObjectHandle dict, const CmsValue& value) {
  const Ranges r = read_ranges(dict);
  QPDFObjectHandle contents_obj = dict.getKey("/Contents");
  if (!contents_obj.isString() || !value.cms) return false;
  bool exact_gap = false;
  const Bytes covered =
      signed_bytes_of(file, r, contents_obj.getStringValue(), exact_gap);
  return exact_gap &&
         value_signs(value.cms.get(), covered, is_document_timestamp(dict));
}

bool value_holds(View file, QPDFObjectHandle dict) {
  QPDFObjectHandle contents = dict.getKey("/Contents");
  if (!contents.isString()) return false;
  const std::string text = contents.getStringValue();
  return value_holds(file, dict, read_cms(contents_of(text)));
}

// Whether the revisions after the first `covered` bytes of `file` only add
// signatures and their validation data. With `anchors`, a signature added
// counts only where it would show as sound itself: its signer's chain ends
// at one of them and its certificate is valid now; the names of the signers
// whose values hold but are not trusted go to `untrusted`, of those whose
// certificates are not valid to `expired`. Anything unreadable counts as a
// change, and so do appended sections that only a repair can read: readers
// repair differently, so what one of them shows is not what the signer saw.
bool appended_only_signatures(View file, std::uint64_t covered,
                              const std::string& password,
                              const Anchors* anchors = nullptr,
                              std::vector<std::string>* untrusted = nullptr,
                              std::vector<std::string>* expired = nullptr) {
  try {
    const View signed_bytes = file.first(static_cast<std::size_t>(covered));
    std::unique_ptr<QPDF> signed_rev =
        read_bytes(signed_bytes, password.c_str());
    std::unique_ptr<QPDF> full = read_bytes(file, password.c_str());
    if (full->anyWarnings() && !signed_rev->anyWarnings()) return false;
    const bool only = crypto::later_revisions_only_sign(
        {*signed_rev, signed_bytes}, {*full, file},
        [&](QPDFObjectHandle value) -> std::optional<std::uint64_t> {
          try {
            QPDFObjectHandle contents = value.getKey("/Contents");
            if (!contents.isString()) return std::nullopt;
            const std::string text = contents.getStringValue();
            const CmsValue cms = read_cms(contents_of(text));
            if (!value_holds(file, value, cms)) return std::nullopt;
            if (anchors) {
              const bool trusted =
                  cms.signer && !anchors->distrust(cms.signer, cms.certs.get());
              if (!trusted || !ossl::within_validity(cms.signer)) {
                std::vector<std::string>* list = trusted ? expired : untrusted;
                const std::string name =
                    cms.signer ? ossl::common_name_of(
                                     X509_get_subject_name(cms.signer))
                                     .value_or("")
                               : "";
                if (list &&
                    std::find(list->begin(), list->end(), name) == list->end())
                  list->push_back(name);
                return std::nullopt;
              }
            }
            const Ranges r = read_ranges(value);
            return r.start2 + r.length2;
          } catch (const std::exception&) {
          }
          return std::nullopt;
        });
    // A definition qpdf could only read by repairing it is no reading.
    return only && !(full->anyWarnings() && !signed_rev->anyWarnings());
  } catch (const std::exception&) {
    return false;
  }
}

SignatureValidation verify_one(View file, QPDFObjectHandle dict,
                               const std::string& password,
                               const Anchors& anchors) {
  const Ranges r = read_ranges(dict);
  QPDFObjectHandle contents_obj = dict.getKey("/Contents");
  if (!contents_obj.isString())
    throw FolvaneError::signature("/Contents nicht in Signatur-Dictionary");
  const std::string contents = contents_obj.getStringValue();
  if (std::all_of(contents.begin(), contents.end(),
                  [](char c) { return c == 0; }))
    throw FolvaneError::signature("/Contents ist leer (keine Signatur)");
  if (!inside(r.start1, r.length1, file.size()) ||
      !inside(r.start2, r.length2, file.size()))
    throw FolvaneError::signature("ByteRange überschreitet Dokumentgröße");

  SignatureValidation v;
  QPDFObjectHandle m = dict.getKey("/M");
  if (m.isString()) v.sign_date = utf8_text(m.getStringValue());

  Bytes signed_bytes;
  signed_bytes.reserve(r.length1 + r.length2);
  signed_bytes.insert(signed_bytes.end(), file.begin() + r.start1,
                      file.begin() + r.start1 + r.length1);
  signed_bytes.insert(signed_bytes.end(), file.begin() + r.start2,
                      file.begin() + r.start2 + r.length2);

  ossl::ensure_providers();
  Findings f;
  f.document_timestamp = is_document_timestamp(dict);
  const CmsValue cms = read_cms(contents_of(contents));
  if (cms.cms) {
    // The signature itself is checked here; the signer's chain is checked
    // against the anchors below and shown to the user.
    v.signature_valid =
        value_signs(cms.cms.get(), signed_bytes, f.document_timestamp);
    std::vector<CertChainEntry> found;
    if (cms.signer != nullptr) found.push_back(chain_entry(cms.signer));
    for (int i = 0; cms.certs && i < sk_X509_num(cms.certs.get()); ++i) {
      const X509* c = sk_X509_value(cms.certs.get(), i);
      if (cms.signer != nullptr && X509_cmp(c, cms.signer) == 0) continue;
      found.push_back(chain_entry(c));
    }
    v.cert_chain = order_chain(std::move(found));
  }
  ERR_clear_error();

  f.signature_valid = v.signature_valid;
  f.has_signer = cms.signer != nullptr;
  if (f.has_signer) {
    v.signer_name = ossl::common_name_of(X509_get_subject_name(cms.signer));
    v.cert_expiry = ossl::time_text(X509_get0_notAfter(cms.signer));
    f.in_time = ossl::within_validity(cms.signer);
    f.distrust = anchors.distrust(cms.signer, cms.certs.get());
  } else {
    f.distrust = "Kein Unterzeichnerzertifikat";
  }
  v.cert_valid = f.in_time && !f.distrust;

  f.exact_gap = r.start1 == 0 && gap_is_contents(file, r, contents);
  const std::uint64_t covered = r.start2 + r.length2;
  if (covered == file.size()) {
    f.later = LaterRevisions::None;
  } else if (!f.signature_valid || !f.exact_gap) {
    // Nothing the signer saw can be told apart from what came later.
    f.later = LaterRevisions::NotJudged;
  } else {
    f.later = appended_only_signatures(file, covered, password, &anchors,
                                       &f.untrusted_later, &f.expired_later)
                  ? LaterRevisions::OnlySignatures
                  : LaterRevisions::Changed;
  }
  f.chain_size = v.cert_chain.size();
  f.self_signed_root =
      !v.cert_chain.empty() && v.cert_chain.back().is_self_signed;
  v.tampered = tampered(f);
  v.messages = messages(f);
  return v;
}

SignatureValidation error_record(const FolvaneError& e) {
  SignatureValidation v;
  v.messages.push_back("Validierungsfehler: " + e.display());
  return v;
}

struct Found {
  QPDFObjectHandle value;
  std::uint64_t position = 0;  // where its signature value lies in the file
};

void collect_fields(QPDFObjectHandle field, bool inherited_sig,
                    std::set<QPDFObjGen>& seen, std::vector<Found>& out) {
  if (!field.isDictionary()) return;
  if (field.isIndirect() && !seen.insert(field.getObjGen()).second) return;
  QPDFObjectHandle ft = field.getKey("/FT");
  const bool is_sig = ft.isName() ? ft.getName() == "/Sig" : inherited_sig;
  QPDFObjectHandle v = field.getKey("/V");
  if (is_sig && v.isDictionary()) {
    if (!v.isIndirect() || seen.insert(v.getObjGen()).second)
      out.push_back({v, std::numeric_limits<std::uint64_t>::max()});
  }
  QPDFObjectHandle kids = field.getKey("/Kids");
  if (kids.isArray())
    for (QPDFObjectHandle kid : kids.aitems())
      collect_fields(kid, is_sig, seen, out);
}

// A signature field a widget on a page belongs to: the object of its value,
// or (a value written into the field) the field holding it.
struct WidgetValue {
  QPDFObjGen value;
  QPDFObjGen holder;
};

// The values of the signature fields the widgets on the pages of `file`
// belong to, read from the stored text through the file's own data (a few
// hundred thousand link annotations are looked at without building one
// object of qpdf's model); nullopt where that data or the page tree cannot
// be read so.
std::optional<std::vector<WidgetValue>> stored_widget_values(View file) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()),
                              file.size());
  const auto table = XrefTable::read(text);
  if (!table || !table->objects_readable()) return std::nullopt;
  StoredObjects objects(*table, file);
  std::vector<WidgetValue> out;
  try {
    StoredPageTree tree(objects, table->trailer());
    const std::vector<QPDFObjGen> pages = tree.all();
    const auto text_of = [&](QPDFObjGen og) -> std::optional<std::string> {
      std::vector<QPDFObjGen> refs;
      bool missing = false;
      const auto f = objects.find_number(og.getObj(), refs, missing);
      if (!f) return std::nullopt;
      return std::string(objects.value(*f));
    };
    const auto entry = [](const std::string& dict, std::string_view key) {
      return object_syntax::dictionary_entry(dict, key);
    };
    for (const QPDFObjGen& page : pages) {
      objects.forget_streams(8);
      const auto dict = page.getObj() != 0 ? text_of(page) : std::nullopt;
      const auto annots = dict ? entry(*dict, "Annots") : std::nullopt;
      if (!annots) continue;
      std::string list(*annots);
      if (const auto r = object_syntax::reference(list)) {
        const auto t = text_of(*r);
        if (!t) continue;
        list = *t;
      }
      const auto items = object_syntax::array_items(list);
      if (!items) continue;
      for (const std::string_view item : *items) {
        const auto r = object_syntax::reference(item);
        std::optional<std::string> a =
            r ? text_of(*r) : std::optional<std::string>(item);
        const auto subtype = a ? entry(*a, "Subtype") : std::nullopt;
        if (!subtype || object_syntax::name(*subtype) != "Widget") continue;
        // The field type and the value are those nearest up the widget's
        // fields.
        std::optional<bool> is_sig;
        std::optional<WidgetValue> value;
        std::optional<QPDFObjGen> at = r;
        std::set<int> chain;
        for (int depth = 0; a && depth < 32; ++depth) {
          if (at && !chain.insert(at->getObj()).second) break;
          if (const auto ft = entry(*a, "FT"); ft && !is_sig)
            is_sig = object_syntax::name(*ft) == "Sig";
          if (const auto v = entry(*a, "V"); v && !value) {
            if (const auto vr = object_syntax::reference(*v))
              value = WidgetValue{*vr, {}};
            else if (at)
              value = WidgetValue{{}, *at};
          }
          const auto parent = entry(*a, "Parent");
          at = parent ? object_syntax::reference(*parent) : std::nullopt;
          a = at ? text_of(*at) : std::nullopt;
        }
        if (is_sig.value_or(false) && value) out.push_back(*value);
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

// The signature values of the form's fields, and of the signature fields
// widgets on the pages belong to whether or not the form lists them (a
// rebuild of the document from its pages keeps the widgets without the
// form, and other validators still find the signatures there), each once.
// `q` was read from exactly `file`.
std::vector<Found> signature_values(QPDF& q, View file) {
  std::vector<Found> found;
  std::set<QPDFObjGen> seen;
  QPDFObjectHandle fields = q.getRoot().getKey("/AcroForm").getKey("/Fields");
  if (fields.isArray())
    for (QPDFObjectHandle f : fields.aitems())
      collect_fields(f, false, seen, found);
  std::vector<WidgetValue> widgets;
  if (auto stored = stored_widget_values(file)) {
    widgets = std::move(*stored);
  } else {
    // Encrypted or damaged: the pages on qpdf's model.
    try {
      for (QPDFObjectHandle page : q.getAllPages()) {
        QPDFObjectHandle annots = page.getKey("/Annots");
        if (!annots.isArray()) continue;
        for (QPDFObjectHandle a : annots.aitems()) {
          if (!a.getKey("/Subtype").isNameAndEquals("/Widget")) continue;
          std::optional<bool> is_sig;
          std::optional<WidgetValue> value;
          std::set<QPDFObjGen> chain;
          for (int depth = 0; a.isDictionary() && depth < 32; ++depth) {
            if (a.isIndirect() && !chain.insert(a.getObjGen()).second) break;
            QPDFObjectHandle ft = a.getKey("/FT");
            if (!is_sig && ft.isName()) is_sig = ft.getName() == "/Sig";
            QPDFObjectHandle v = a.getKey("/V");
            if (!value && v.isDictionary() &&
                (v.isIndirect() || a.isIndirect()))
              value = v.isIndirect() ? WidgetValue{v.getObjGen(), {}}
                                     : WidgetValue{{}, a.getObjGen()};
            a = a.getKey("/Parent");
          }
          if (is_sig.value_or(false) && value) widgets.push_back(*value);
        }
      }
    } catch (const std::exception&) {
      // A page tree qpdf cannot list: the form's fields are all there is.
    }
  }
  for (const WidgetValue& w : widgets) {
    // Listed once: by the value's object, or by the field that holds it
    // written in place (the form's walk marked the fields it met).
    const bool by_value = w.value.getObj() != 0;
    if (!seen.insert(by_value ? w.value : w.holder).second) continue;
    QPDFObjectHandle value =
        by_value ? q.getObject(w.value) : q.getObject(w.holder).getKey("/V");
    if (value.isDictionary())
      found.push_back({value, std::numeric_limits<std::uint64_t>::max()});
  }
  return found;
}

// The values that widgets on the pages of `q` still carry, through their
// field or its parents, whether or not the form lists the field: a rebuild
// of the document from its pages keeps the widgets without the form, and
// other readers still find the signature there.
std::set<std::string> widget_signature_contents(QPDF& q) {
  std::set<std::string> out;
  for (QPDFObjectHandle page : q.getAllPages()) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    for (QPDFObjectHandle a : annots.aitems()) {
      std::set<QPDFObjGen> seen;
      for (int depth = 0; a.isDictionary() && depth < 32; ++depth) {
        if (a.isIndirect() && !seen.insert(a.getObjGen()).second) break;
        QPDFObjectHandle v = a.getKey("/V");
        if (v.isDictionary() && v.getKey("/Contents").isString() &&
            v.getKey("/ByteRange").isArray()) {
          out.insert(v.getKey("/Contents").getStringValue());
          break;
        }
        a = a.getKey("/Parent");
      }
    }
  }
  return out;
}

}  // namespace

LostSignatures count_lost_signatures(std::span<const SignedFile> files,
                                     const std::function<Bytes()>& output,
                                     const std::string& output_password) {
  // Each signature once, by the bytes it covers and its value.
  struct Held {
    Ranges ranges;
    std::string contents;
    View file;  // the file it holds over
    bool operator<(const Held& o) const {
      return std::tie(ranges.start1, ranges.length1, ranges.start2,
                      ranges.length2, contents) <
             std::tie(o.ranges.start1, o.ranges.length1, o.ranges.start2,
                      o.ranges.length2, o.contents);
    }
  };
  std::set<Held> held;
  ossl::ensure_providers();
  for (const SignedFile& f : files) {
    // The values are read from the model, which lives as long as they do.
    std::unique_ptr<QPDF> q;
    std::vector<Found> found;
    try {
      q = read_bytes(f.bytes, f.password.c_str());
      found = signature_values(*q, f.bytes);
    } catch (const std::exception& e) {
      throw FolvaneError::signature(
          std::string("Signaturen können nicht gelesen werden: ") +
          failure_text(e));
    }
    for (Found& v : found) {
      try {
        if (!value_holds(f.bytes, v.value)) continue;
        // Held over this file only while nothing but signatures came after
        // it: a file with an edit appended after the signature (a turned
        // page kept as an update) no longer keeps it, though the signed
        // revision is still in it.
        const Ranges r = read_ranges(v.value);
        const std::uint64_t end = r.start2 + r.length2;
        if (end != f.bytes.size() &&
            !appended_only_signatures(f.bytes, end, f.password))
          continue;
        held.insert({r, v.value.getKey("/Contents").getStringValue(), f.bytes});
      } catch (const std::exception&) {
        // A value that does not hold is no signature a write could keep.
      }
    }
  }
  if (held.empty()) return {};

  const Bytes out = output();
  // The values the written file carries (where, and in any field), and
  // whether it can be read at all.
  std::set<std::pair<std::uint64_t, std::string>> carried;
  std::set<std::string> carried_anywhere;
  std::unique_ptr<QPDF> q;
  bool readable = true;
  try {
    q = read_bytes(out, output_password.c_str());
    for (Found& v : signature_values(*q, out)) {
      try {
        const std::string contents =
            v.value.getKey("/Contents").getStringValue();
        carried_anywhere.insert(contents);
        const Ranges r = read_ranges(v.value);
        carried.insert({r.start1 + r.length1, contents});
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
    readable = false;
  }
  // A write of one of the files as it is keeps what that file holds.
  const auto same_file = [&out](View file) {
    return file.size() == out.size() &&
           std::equal(file.begin(), file.end(), out.begin());
  };
  // Read only when a value is missing from the form's fields.
  std::optional<std::set<std::string>> on_widgets;
  const auto on_a_widget = [&](const std::string& contents) {
    if (!on_widgets) {
      try {
        on_widgets = widget_signature_contents(*q);
      } catch (const std::exception&) {
        on_widgets.emplace();
      }
    }
    return on_widgets->count(contents) > 0;
  };
  LostSignatures lost;
  for (const Held& h : held) {
    if (same_file(h.file)) continue;
    const std::uint64_t end = h.ranges.start2 + h.ranges.length2;
    const bool signed_bytes_kept =
        readable && out.size() >= end &&
        std::equal(h.file.begin(), h.file.begin() + static_cast<long>(end),
                   out.begin()) &&
        carried.count({h.ranges.start1 + h.ranges.length1, h.contents});
    if (signed_bytes_kept) {
      if (out.size() != end &&
          !appended_only_signatures(out, end, output_password))
        ++lost.outdated;
    } else if (readable && !carried_anywhere.count(h.contents) &&
               !on_a_widget(h.contents)) {
      ++lost.removed;
    } else {
      ++lost.broken;
    }
  }
  return lost;
}

std::vector<SignatureValidation> validate_pdf_signatures(
    std::span<const std::uint8_t> file, const std::string& password,
    const TrustAnchors& trust) {
  std::vector<Found> found;
  std::unique_ptr<QPDF> q;
  try {
    q = read_bytes(file, password.c_str());
    found = signature_values(*q, file);
  } catch (const std::exception& e) {
    throw FolvaneError::signature(
        std::string("Signaturen können nicht gelesen werden: ") +
        failure_text(e));
  }
  if (found.empty()) return {};
  ossl::ensure_providers();
  const Anchors anchors(trust);

  // File order: by where each value's excluded gap starts.
  for (Found& f : found) {
    try {
      const Ranges r = read_ranges(f.value);
      f.position = r.start1 + r.length1;
    } catch (const FolvaneError&) {
    }
  }
  std::stable_sort(
      found.begin(), found.end(),
      [](const Found& a, const Found& b) { return a.position < b.position; });

  std::vector<SignatureValidation> out;
  for (Found& f : found) {
    try {
      out.push_back(verify_one(file, f.value, password, anchors));
    } catch (const FolvaneError& e) {
      out.push_back(error_record(e));
    } catch (const std::exception& e) {
      out.push_back(error_record(FolvaneError::signature(failure_text(e))));
    }
  }
  return out;
}

}  // namespace folvane::sign::crypto
