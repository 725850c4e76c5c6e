// Checking the open document: its CMS signatures and its SHA-256 fingerprint.
#include <string>

#include "command_frame.h"
#include "command_table.h"
#include "file_io.h"
#include "protection.h"
#include "sign/cert_store.h"
#include "sign/sign.h"
#include "sign/verify.h"
#include "signing_records.h"
#include "state.h"

namespace folvane::app {

void register_verify_commands(CommandTable& table) {
  table.add("validate_signatures", [](CommandContext& ctx) {
    EditorState& state = ctx.state();
    // Chains end at the system's CA store or at a certificate the user
    // placed in the certificate folders.
    sign::crypto::TrustAnchors anchors;
    anchors.folders =
        sign::certificate_folders(get_env("XDG_DATA_HOME"), get_env("HOME"));
    return read_document(state, [&](const Bytes& doc) {
      // Signatures cover the protected file's bytes, not the decrypted copy
      // held for editing.
      std::shared_ptr<const OpenedProtection> keep;
      const FileForm form = file_form_of(state, doc, keep);
      Json list = Json::array();
      for (const auto& v : sign::crypto::validate_pdf_signatures(
               *form.bytes, form.password, anchors))
        list.push_back(to_json(v));
      return list;
    });
  });

  table.add("validate_document_hash", {"expectedHash"},
            [](CommandContext& ctx, std::string expected) {
              return read_document(ctx.state(), [&](const Bytes& doc) {
                return Json(sign::verify_document_hash(doc, expected));
              });
            });
}

}  // namespace folvane::app
