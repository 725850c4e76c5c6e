/*
 * Builds a real SoftHSM token for tests by running softhsm2-util, pkcs11-tool and openssl as shell
 * commands. make_soft_token writes a SoftHSM configuration under the given folder and points
 * SOFTHSM2_CONF at it. It creates the signing files and initialises a token, reading the slot
 * number from the tool's output. It then imports keys and DER certificates under fixed IDs. Every
 * command goes through must, which records a test failure with the command and its output but lets
 * the setup carry on.
 */
#include "kit/token_kit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

namespace folvane::testkit {

namespace fs = std::filesystem;

namespace {

// Single quotes keep paths with spaces as one shell word.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A failing command does not stop the caller: its output is still returned, so later steps run and
// may fail too.
std::string must(const std::string& command) {
  CommandResult r = run(command);
  if (r.exit_code != 0) ADD_FAILURE() << command << "\n" << r.output;
  return r.output;
}

}  // namespace

std::string softhsm_module() {
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
                        "/usr/lib/aarch64-linux-gnu/softhsm/libsofthsm2.so",
                        "/usr/lib/softhsm/libsofthsm2.so"})
    if (fs::exists(p)) return p;
  // The empty module returned here is what the token fields and pkcs11-tool then receive.
  ADD_FAILURE() << "SoftHSM ist nicht installiert";
  return {};
}

SoftToken make_soft_token(const fs::path& dir) {
  SoftToken t;
  t.dir = dir;
  t.module = softhsm_module();
  fs::create_directories(dir / "tokens");
  const fs::path conf = dir / "softhsm2.conf";
  // The configuration must exist and SOFTHSM2_CONF must be set before the first softhsm2-util
  // call, because the tools run below inherit this process's environment. The overwrite flag of 1
  // replaces any earlier value for the rest of the process.
  std::ofstream(conf) << "directories.tokendir = " << (dir / "tokens").string()
                      << "\nobjectstore.backend = file\nlog.level = ERROR\n";
  ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);

  t.files = make_signing_files(dir);
  // --free lets SoftHSM choose a free slot, so the slot number is only known from the tool's
  // output, parsed below by the first "slot N" it prints.
  const std::string init =
      must("softhsm2-util --init-token --free --label '" + t.label +
           "' --pin " + t.pin + " --so-pin 5678 2>&1");
  std::smatch m;
  if (std::regex_search(init, m, std::regex("slot ([0-9]+)")))
    t.slot_id = std::stoull(m[1]);
  else
    ADD_FAILURE() << "no slot in: " << init;

  const std::string token = " --token '" + t.label + "' --pin " + t.pin;
  const std::string tool = "pkcs11-tool --module " + q(t.module) +
                           " --token-label '" + t.label + "' --login --pin " +
                           t.pin;
  // softhsm2-util --import is fed an unencrypted PKCS#8 copy of the key, written next to the other
  // files.
  auto put_key = [&](const fs::path& key, const std::string& id) {
    const fs::path p8 = dir / ("key" + id + ".p8");
    must("openssl pkcs8 -topk8 -nocrypt -in " + q(key) + " -out " + q(p8) +
         " 2>&1");
    must("softhsm2-util --import " + q(p8) + token + " --label key" + id +
         " --id " + id + " 2>&1");
  };
  // pkcs11-tool writes the certificate object from its DER form, so the PEM is converted first.
  auto put_cert = [&](const fs::path& pem, const std::string& id,
                      const std::string& label) {
    const fs::path der = dir / ("cert" + id + ".der");
    must("openssl x509 -in " + q(pem) + " -outform DER -out " + q(der) +
         " 2>&1");
    must(tool + " --write-object " + q(der) + " --type cert --id " + id +
         " --label '" + label + "' 2>&1");
  };

  // The key and the certificate share the ID "01ab", which pairs them on the token; the label's
  // leading and trailing spaces are kept as written.
  put_key(t.files.user_key, "01ab");
  put_cert(t.files.user_cert, "01ab", "  Signatur  ");

  const fs::path ec_key = dir / "ec.key";
  t.ec_cert = dir / "ec.pem";
  must(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout " +
      q(ec_key) + " -out " + q(t.ec_cert) +
      " -subj '/CN=EC Signer' -days 30 2>&1");
  put_key(ec_key, "02");
  put_cert(t.ec_cert, "02", "EC");

  // The ID "03" gets a certificate with no key.
  put_cert(t.files.ca_cert, "03", "Nur Zertifikat");

  const fs::path nocn_key = dir / "plain.key";
  const fs::path nocn = dir / "plain.pem";
  // The subject names only an organisation, so this certificate has no common name.
  must("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + q(nocn_key) +
       " -out " + q(nocn) + " -subj '/O=Ohne Namen' -days 30 2>&1");
  put_cert(nocn, "04", "Ohne Namen");
  return t;
}

}  // namespace folvane::testkit
