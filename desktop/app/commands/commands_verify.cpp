// Checking the open document: its CMS signatures and its SHA-256 fingerprint.
#include <algorithm>
#include <string>

#include "command_frame.h"
#include "command_table.h"
#include "file_io.h"
#include "folvane/sign/cert_store.h"
#include "folvane/sign/sign.h"
#include "folvane/sign/verify.h"
#include "protection.h"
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

  // How many signatures of the open document saving it would leave broken:
  // those whose signed bytes the written file does not keep byte for byte
  // (an edit after signing, a compression or a new protection rewrites the
  // file whole). The document as it will be written is judged, whatever
  // `path` names or holds.
  table.add("check_save_signatures", {"path"},
            [](CommandContext& ctx, std::string /*path*/) {
              EditorState& state = ctx.state();
              auto doc = state.lock_document();
              const Bytes& held = doc.require();
              const auto p = current_protection(state);
              const std::string password = p ? p->password : std::string();
              std::shared_ptr<const OpenedProtection> keep;
              const FileForm form = file_form_of(state, held, keep);
              Bytes rewritten;
              const Bytes* out = form.bytes;
              // Held bytes edited since opening or signing are written
              // whole: that write is what the signatures must survive.
              if (form.bytes == &held &&
                  (p || sign::crypto::count_signatures(held, password) > 0)) {
                rewritten = bytes_to_write(state, held);
                out = &rewritten;
              }
              if (sign::crypto::count_signatures(*out, password) > 0)
                return sign::crypto::count_broken_signatures(*out, password);
              // Protected in this session with a password the state does
              // not know: the encryption rewrote every byte the signatures
              // of the document before it covered.
              auto change = state.protection_change.lock();
              if (*change && (*change)->after == held)
                return sign::crypto::count_signatures((*change)->before);
              return std::size_t{0};
            });

  table.add("validate_document_hash", {"expectedHash"},
            [](CommandContext& ctx, std::string expected) {
              return read_document(ctx.state(), [&](const Bytes& doc) {
                return Json(sign::verify_document_hash(doc, expected));
              });
            });
}

}  // namespace folvane::app
