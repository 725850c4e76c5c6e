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

namespace {

// Protected in this session with passwords the state does not keep: the
// held bytes cannot be read here, and the encryption rewrote every byte a
// signature of the file before it covered (a base file holds those).
bool encrypted_here(EditorState& state, ByteView held) {
  auto change = state.protection_change.lock();
  return *change && identity_of((*change)->after) == identity_of(held) &&
         same_bytes((*change)->after, held) && protect::is_encrypted(held);
}

// The signatures of the open document `output(held)` does not keep: those
// that hold over the file the held version stands for (on disk, or as
// signed here) or over a file an edit since opening or the last save
// replaced.
template <typename Output>
sign::crypto::LostSignatures count_losses(EditorState& state, ByteView held,
                                          Output&& output) {
  std::shared_ptr<const OpenedProtection> keep;
  const FileForm form = file_form_of(state, held, keep);
  const std::vector<BaseFile> bases = base_files_of_held(state);
  std::vector<sign::crypto::SignedFile> files;
  if (!encrypted_here(state, held))
    files.push_back({form.bytes, form.password});
  for (const BaseFile& b : bases) files.push_back({b.bytes.view(), b.password});
  const auto p = current_protection(state);
  return sign::crypto::count_lost_signatures(
      files, [&] { return output(held); }, p ? p->password : std::string());
}

}  // namespace

void register_verify_commands(CommandTable& table) {
  table.add("validate_signatures", [](CommandContext& ctx) {
    EditorState& state = ctx.state();
    // Chains end at the system's CA store or at a certificate the user
    // placed in the certificate folders.
    sign::crypto::TrustAnchors anchors;
    anchors.folders =
        sign::certificate_folders(get_env("XDG_DATA_HOME"), get_env("HOME"));
    return read_document(state, [&](ByteView doc) {
      // Signatures cover the protected file's bytes, not the decrypted copy
      // held for editing.
      std::shared_ptr<const OpenedProtection> keep;
      const FileForm form = file_form_of(state, doc, keep);
      Json list = Json::array();
      for (const auto& v : sign::crypto::validate_pdf_signatures(
               form.bytes, form.password, anchors))
        list.push_back(to_json(v));
      return list;
    });
  });

  // The signatures of the open document saving it would not keep byte for
  // byte or carry no more, by what the saved file then shows of them:
  // {lost, outdated (kept as signed, the changes appended after them),
  // broken (written anew: no longer valid), removed (gone from the file)}.
  // The document as it will be written is judged, whatever edit led there
  // and whatever `path` names or holds.
  table.add("check_save_signatures", {"path"},
            [](CommandContext& ctx, std::string /*path*/) {
              EditorState& state = ctx.state();
              auto doc = state.lock_document();
              ByteView held = doc.require();
              const auto lost = count_losses(state, held, [&](ByteView h) {
                return bytes_to_write(state, h);
              });
              return Json{{"lost", lost.total()},
                          {"outdated", lost.outdated},
                          {"broken", lost.broken},
                          {"removed", lost.removed}};
            });

  // How many signatures of the open document a copy written anew from it
  // (the PDF/A export) will not carry as valid: all it holds.
  table.add("check_copy_signatures", [](CommandContext& ctx) {
    EditorState& state = ctx.state();
    auto doc = state.lock_document();
    return count_losses(state, doc.require(), [](ByteView) { return Bytes(); })
        .total();
  });

  table.add("validate_document_hash", {"expectedHash"},
            [](CommandContext& ctx, std::string expected) {
              return read_document(ctx.state(), [&](ByteView doc) {
                return Json(sign::verify_document_hash(doc, expected));
              });
            });
}

}  // namespace folvane::app
