// Hardware tokens: the tokens of the known PKCS#11 modules, the certificates
// on one token, and signing the open document with a token's key.
//
// Each command loads the module it needs and ends it (C_Finalize, unload)
// before it replies; nothing of a module, a login or a PIN outlives it.
#include <cstdint>
#include <optional>
#include <string>

#include "command_error.h"
#include "command_frame.h"
#include "command_table.h"
#include "file_io.h"
#include "folvane/base/error.h"
#include "folvane/sign/cms.h"
#include "folvane/sign/pdf_signature.h"
#include "folvane/sign/pkcs11.h"
#include "json_reply.h"
#include "protection.h"
#include "signing_records.h"
#include "state.h"

namespace folvane::app {

namespace {

using namespace sign::pkcs11;

Json to_json(const Pkcs11Token& t) {
  Json j = Json::object();
  j["slot_id"] = t.slot_id;
  j["label"] = t.label;
  j["manufacturer"] = t.manufacturer;
  j["model"] = t.model;
  j["serial"] = t.serial;
  return j;
}

Json to_json(const Pkcs11Certificate& c) {
  Json j = Json::object();
  j["label"] = c.label;
  j["id_hex"] = c.id_hex;
  j["subject_cn"] = optional_json(c.subject_cn);
  return j;
}

}  // namespace

void register_pkcs11_commands(CommandTable& table) {
  table.add("discover_pkcs11_tokens", [](CommandContext&) {
    Json modules = Json::array();
    const ModuleSearch search =
        default_module_search(get_env("HOME"), get_env("XDG_CONFIG_HOME"));
    for (const std::string& path : discover_pkcs11_libraries(search)) {
      Json tokens = Json::array();
      try {
        Pkcs11Context module = Pkcs11Context::open(path);
        try {
          for (const Pkcs11Token& t : module.list_tokens())
            tokens.push_back(to_json(t));
        } catch (const FolvaneError&) {
          // Listed without tokens.
        }
      } catch (const FolvaneError&) {
        continue;  // a module that does not load is left out
      }
      Json m = Json::object();
      m["path"] = path;
      m["tokens"] = std::move(tokens);
      modules.push_back(std::move(m));
    }
    return modules;
  });

  table.add("list_pkcs11_certificates", {"libraryPath", "slotId", "pin"},
            [](CommandContext&, std::string library, std::uint64_t slot,
               std::string pin) {
              Pkcs11Context module = Pkcs11Context::open(library);
              return json_list(module.list_certificates(slot, pin), to_json);
            });

  table.add_document(
      "sign_document_pkcs11",
      {"libraryPath", "slotId", "pin", "certIdHex", "reason", "location"},
      [](CommandContext& ctx, std::string library, std::uint64_t slot,
         std::string pin, std::string cert_id_hex,
         std::optional<std::string> reason,
         std::optional<std::string> location) {
        EditorState& state = ctx.state();
        auto doc = state.lock_document();
        ByteView working = doc.require();
        SignedVersion version;
        std::string mechanism;
        {
          Pkcs11Context module = Pkcs11Context::open(library);
          module.with_key(slot, pin, cert_id_hex, [&](TokenKey& key) {
            sign::crypto::CmsSigner signer;
            signer.certificate = key.certificate();
            signer.scheme = key.kind() == KeyKind::Ec
                                ? sign::crypto::SignatureScheme::EcdsaSha256
                                : sign::crypto::SignatureScheme::RsaPkcs1Sha256;
            // The host hashes the signed bytes once; the token signs the
            // digest.
            signer.sign = [&key](const sign::crypto::SignInput& in) {
              return key.sign_digest(in.digest);
            };
            version = sign_file_form(
                state, working,
                [&](ByteView base, const std::string& password) {
                  return sign::crypto::sign_pdf(
                      base, signer, {reason, location, std::nullopt},
                      std::nullopt, password);
                });
            mechanism = key.mechanism_name();
          });
        }  // the module is ended here, before the reply
        const std::size_t count = ctx.engine().page_count(version.held);
        // The undo snapshot only once the signature stands: a refused PIN
        // or a failing token leaves no step that changes nothing.
        push_undo_snapshot(state, doc.held());
        install_signed(state, doc, std::move(version));
        *state.page_count.lock() = count;
        return to_json(SignResult{
            true, "PKCS#11 Token (" + cert_id_hex + ")",
            "Dokument erfolgreich mit Hardware-Token signiert (Mechanismus: " +
                mechanism + ")"});
      });
}

}  // namespace folvane::app
