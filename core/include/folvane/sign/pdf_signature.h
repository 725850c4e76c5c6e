// Signing a PDF: the signature field, its signature dictionary and the
// /AcroForm entries appended as an incremental update, with the CMS value of
// cms.h in /Contents.
#pragma once

#include <optional>
#include <string>

#include "folvane/objects/document.h"
#include "folvane/sign/cms.h"

namespace folvane::sign::crypto {

struct SignatureTexts {
  std::optional<std::string> reason;
  std::optional<std::string> location;
  std::optional<std::string> contact;
};

// Signs a PDF: appends, as an incremental update, a signature field with an
// invisible widget on the first page, its signature dictionary and the
// /AcroForm entries, then fills /ByteRange (the whole file except the
// /Contents string) and /Contents (the CMS value as hexadecimal text padded
// with zeros). The document passed in is not changed. An encrypted document
// is opened with `password` and keeps its encryption: the appended objects
// are encrypted with its key (the signature value itself never is).
Bytes sign_pdf(View document, const CmsSigner& signer,
               const SignatureTexts& texts,
               const std::optional<timestamp::TsaSettings>& tsa = std::nullopt,
               const std::string& password = {});

// The same with a PKCS#12 identity.
Bytes build_cms_signature(View document, const Pkcs12Identity& identity,
                          const SignatureTexts& texts,
                          const std::optional<timestamp::TsaSettings>& tsa,
                          const std::string& password = {});

}  // namespace folvane::sign::crypto
