// A real PKCS#11 token for tests: SoftHSM initialised in a temporary folder
// with keys and certificates put on it by softhsm2-util and OpenSC's
// pkcs11-tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "kit/sign_kit.h"

namespace folvane::testkit {

// What a wrong PIN gets from the test token: SoftHSM counts failed logins
// and flags the count as low from the first one on.
inline constexpr const char* kLowCountText =
    "Signaturfehler: C_Login fehlgeschlagen: Falsche PIN. Nur noch wenige "
    "Versuche, bevor die PIN gesperrt wird: 0x000000a0";

struct SoftToken {
  std::filesystem::path dir;
  std::string module;  // the SoftHSM module file
  std::string label = "Folvane Test";
  std::string pin = "1234";
  std::uint64_t slot_id = 0;
  SigningFiles files;
  // On the token, by CKA_ID:
  //   "01ab" RSA key and files.user_cert (CN Erika Mustermann, issued by
  //          CN Folvane Test CA), certificate label "  Signatur  "
  //   "02"   EC P-256 key and a self-signed certificate, CN EC Signer
  //   "03"   files.ca_cert alone, without a private key
  //   "04"   a certificate without any common name, without a key
  std::filesystem::path ec_cert;  // PEM of "02"
};

// The SoftHSM module of this machine.
std::string softhsm_module();

// Sets SOFTHSM2_CONF for this process (and the tools it runs) to a
// configuration whose token folder is inside `dir`, initialises one token
// and fills it. Fails the test (ADD_FAILURE) when a tool fails.
SoftToken make_soft_token(const std::filesystem::path& dir);

}  // namespace folvane::testkit
