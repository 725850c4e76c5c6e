// Reply records of the signature commands and their JSON forms, shared by
// every command area that signs or reports on signatures (PKCS#12 files,
// tokens, verification).
#pragma once

#include <optional>
#include <string>

#include "folvane/sign/crypto.h"
#include "folvane/sign/sign.h"
#include "folvane/sign/verify.h"
#include "json_reply.h"

namespace folvane::app {

// The reply of every command that signs the open document.
struct SignResult {
  bool success = true;
  std::optional<std::string> signer_name;
  std::string message;
};

Json to_json(const SignResult& r);
Json to_json(const sign::crypto::CertificateInfo& info);
Json to_json(const sign::crypto::Pkcs12Analysis& analysis);
Json to_json(const sign::crypto::SignatureValidation& v);
Json to_json(const sign::SignDocumentResult& r);

}  // namespace folvane::app
