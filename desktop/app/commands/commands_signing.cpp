// Signing the open document: CMS signatures with a key from a PKCS#12 file
// (with or without an RFC 3161 time stamp), the list of time-stamp services,
// the summary of a PKCS#12 file's certificate and the rating of its
// algorithms, and the visible signature stamp with its document hash.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_error.h"
#include "command_frame.h"
#include "command_table.h"
#include "file_io.h"
#include "folvane/base/error.h"
#include "folvane/sign/pdf_signature.h"
#include "folvane/sign/sign.h"
#include "folvane/sign/timestamp.h"
#include "protection.h"
#include "signing_records.h"
#include "state.h"

namespace folvane::app {

namespace {

namespace crypto = sign::crypto;

// Public RFC 3161 services that take an unauthenticated request; the first
// is the default of a time-stamped signature.
const std::vector<std::string> kTsaServers = {
    "http://timestamp.digicert.com",
    "https://freetsa.org/tsr",
    "http://timestamp.sectigo.com",
    "http://time.certum.pl",
};

constexpr std::uint64_t kTsaTimeoutSecs = 15;

// The whole file at `path`, or CommandError with `prefix` before the
// system's message.
Bytes read_or_fail(const std::string& path, const char* prefix) {
  Bytes bytes;
  if (auto ec = read_file(path, bytes))
    throw CommandError(std::string(prefix) + os_error_text(ec));
  return bytes;
}

crypto::Pkcs12Identity open_identity(const std::string& path,
                                     const std::string& password,
                                     const char* read_prefix) {
  const Bytes file = read_or_fail(path, read_prefix);
  return crypto::load_pkcs12(file, password);
}

// A cryptographic signature of the open document, in the form its next
// save writes (a protected document is signed protected). The undo
// snapshot is taken once the signature stands, so a failed signing (a
// refused key, an unreachable time-stamp service) changes nothing at all,
// and undo after success brings back the unsigned document.
template <typename Sign>
SignResult sign_held(EditorState& state, Sign&& sign, SignResult result) {
  auto doc = state.lock_document();
  ByteView current = doc.require();
  SignedVersion version = sign_file_form(state, current, sign);
  const std::size_t count = state.engine().page_count(version.held);
  push_undo_snapshot(state, doc.held());
  install_signed(state, doc, std::move(version));
  *state.page_count.lock() = count;
  return result;
}

// A page-changing edit that replies a value: undo snapshot, the body's new
// bytes, their page count; only when both succeed are bytes and count
// stored.
template <typename T, typename F>
T change_pages_replying(EditorState& state, F&& body) {
  auto doc = state.lock_document();
  ByteView working = doc.require();
  push_undo_snapshot(state, doc.held());
  Edited<T> result = body(working);
  result.bytes = keep_protection(state, working, std::move(result.bytes));
  const std::size_t count = state.engine().page_count(result.bytes);
  doc.replace(std::move(result.bytes));
  *state.page_count.lock() = count;
  return std::move(result.value);
}

}  // namespace

void register_signing_commands(CommandTable& table) {
  table.add_document(
      "sign_document_crypto",
      {"certPath", "password", "reason", "location", "contact"},
      [](CommandContext& ctx, std::string cert_path, std::string password,
         std::optional<std::string> reason, std::optional<std::string> location,
         std::optional<std::string> contact) {
        // The key is opened before the document is looked at, so a bad file
        // or password never leaves an undo entry.
        const crypto::Pkcs12Identity id = open_identity(
            cert_path, password, "Zertifikatsdatei nicht lesbar: ");
        const crypto::SignatureTexts texts{
            std::move(reason), std::move(location), std::move(contact)};
        return to_json(sign_held(
            ctx.state(),
            [&](ByteView base, const std::string& password) {
              return crypto::build_cms_signature(base, id, texts, std::nullopt,
                                                 password);
            },
            SignResult{true, id.info.common_name,
                       "Dokument erfolgreich kryptografisch signiert"}));
      });

  table.add_document(
      "sign_document_with_timestamp",
      {"certPath", "password", "reason", "location", "contact", "tsaUrl"},
      [](CommandContext& ctx, std::string cert_path, std::string password,
         std::optional<std::string> reason, std::optional<std::string> location,
         std::optional<std::string> contact,
         std::optional<std::string> tsa_url) {
        const crypto::Pkcs12Identity id =
            open_identity(cert_path, password, "Zertifikat lesen: ");
        const crypto::SignatureTexts texts{
            std::move(reason), std::move(location), std::move(contact)};
        const sign::timestamp::TsaSettings tsa{
            tsa_url ? *tsa_url : kTsaServers.front(), kTsaTimeoutSecs};
        // The lock is held through the request to the service. The undo
        // snapshot is taken once the signature stands, so a failed request
        // changes nothing at all, and undo after success brings back the
        // unsigned document.
        return to_json(sign_held(
            ctx.state(),
            [&](ByteView base, const std::string& password) {
              return crypto::build_cms_signature(base, id, texts, tsa,
                                                 password);
            },
            SignResult{true, id.info.common_name,
                       "Dokument mit RFC 3161 Zeitstempel signiert (TSA: " +
                           tsa.url + ")"}));
      });

  table.add("list_tsa_servers",
            [](CommandContext&) { return Json(kTsaServers); });

  table.add("load_certificate", {"certPath", "password"},
            [](CommandContext&, std::string cert_path, std::string password) {
              return to_json(open_identity(cert_path, password,
                                           "Zertifikatsdatei nicht lesbar: ")
                                 .info);
            });

  table.add("analyze_pkcs12", {"path"}, [](CommandContext&, std::string path) {
    const Bytes file =
        read_or_fail(path, "Datei konnte nicht gelesen werden: ");
    return to_json(crypto::analyze_pkcs12_algorithms(file));
  });

  table.add_document(
      "sign_document",
      {"page", "x", "y", "width", "height", "reason", "location"},
      [](CommandContext& ctx, std::size_t page, double x, double y,
         double width, double height, std::optional<std::string> reason,
         std::optional<std::string> location) {
        sign::SignConfig config;
        config.signature_field =
            sign::SignatureField{page, x, y, width, height};
        // A visible stamp reads no certificate; the fixed name passes the
        // extension check.
        config.cert_path = "cert.p12";
        config.reason = std::move(reason);
        config.location = std::move(location);
        config.visible = true;
        return to_json(change_pages_replying<sign::SignDocumentResult>(
            ctx.state(), [&](ByteView doc) {
              sign::StampedDocument s =
                  sign::sign_document(ctx.engine(), doc, config);
              return Edited<sign::SignDocumentResult>{std::move(s.bytes),
                                                      std::move(s.result)};
            }));
      });
}

}  // namespace folvane::app
