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

  // How many signatures the file at `path` holds that saving the open
  // document there would invalidate: those of a file the save does not
  // merely extend (an edit, or a new protection, rewrites the file whole).
  // 0 when there is no such file or it holds no signature.
  table.add("check_save_signatures", {"path"},
            [](CommandContext& ctx, std::string path) {
              EditorState& state = ctx.state();
              Bytes disk;
              if (read_file(path, disk)) {
                state.lock_document().require();
                return std::size_t{0};
              }
              auto doc = state.lock_document();
              const Bytes& held = doc.require();
              const auto p = current_protection(state);
              const std::size_t count = sign::crypto::count_signatures(
                  disk, p ? p->password : std::string());
              if (count == 0) return std::size_t{0};
              const Bytes out = bytes_to_write(state, held);
              const bool extends =
                  out.size() >= disk.size() &&
                  std::equal(disk.begin(), disk.end(), out.begin());
              return extends ? std::size_t{0} : count;
            });

  table.add("validate_document_hash", {"expectedHash"},
            [](CommandContext& ctx, std::string expected) {
              return read_document(ctx.state(), [&](const Bytes& doc) {
                return Json(sign::verify_document_hash(doc, expected));
              });
            });
}

}  // namespace folvane::app
