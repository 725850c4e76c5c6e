// The protection every write of the open document carries. A document
// opened with its password is held decrypted (the engine works on plain
// bytes); what is written for it -- save, save as, incremental save, a
// signature -- is protected again with the protection it was opened with:
// the same handler, passwords, permissions and file key. Only removing the
// protection or a new password protection changes that, and the security
// information describes what the next save writes.
//
// All functions take the document lock's bytes: call them while holding
// it (they take the protection locks briefly themselves).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "folvane/objects/document.h"
#include "folvane/objects/protect.h"
#include "state.h"

namespace folvane::app {

// The bytes a whole save of `held` writes: `held` as a whole file
// (whole_form) when the document carries no opened protection
// (unprotected, or protected in this session, whose held bytes are
// encrypted already); the protected file unchanged
// when `held` is still what it stands for (so signatures in it stay
// intact); else `held` written whole with that protection.
Bytes bytes_to_write(EditorState& state, ByteView held);

// The bytes an incremental save of `held` writes: only what changed is
// appended, and the held bytes carry every change already (an edit rewrote
// them, a signature appended its update), so these are bytes_to_write's:
// right after signing, the signed file itself.
Bytes bytes_to_write_incrementally(EditorState& state, ByteView held);

// The bytes an edit of the held document `before` stores as `after`: a
// document whose held bytes carry their protection themselves (a
// restrictions-only file opened without a password, or one protected in
// this session) keeps it through a rewrite that dropped it (compression,
// page operations on the object model); `after` is protected again as
// `before` was, or the edit is refused. A change of the protection itself
// (remove_password_protection, encrypt_document) is kept as it is.
Bytes keep_protection(EditorState& state, ByteView before, Bytes after);
HeldBytes keep_protection(EditorState& state, ByteView before, HeldBytes after);

// Looks now whether `before` carries protection of its own, for an edit
// whose keep_protection comes after the steps that still read `before`'s
// parsed view (once the edit's result has taken its place, the look would
// read `before` again).
void learn_protection(ByteView before);

// After `written` went to disk for `held`: a protected document's file is
// now `written`.
void note_written(EditorState& state, ByteView held, Bytes written);

// Signs the document in the form its next save writes, so the signature
// covers the protected file. `sign(base, password)` signs `base` (an
// encrypted base opened with `password`). Returns the new held bytes and
// the protection that goes with them; nothing is stored.
struct SignedVersion {
  Bytes held;
  std::shared_ptr<const OpenedProtection> protection;
};
template <typename Sign>
SignedVersion sign_file_form(EditorState& state, ByteView held, Sign&& sign);
// Stores a signed version: the held bytes and its protection.
void install_signed(EditorState& state, DocumentLock& doc,
                    SignedVersion version);

// The bytes whose signatures are checked, and the password that opens
// them: the protected file when `held` is what it stands for (signatures
// cover the file's bytes, not a decrypted copy), else `held`.
struct FileForm {
  ByteView bytes;
  std::string password;
};
FileForm file_form_of(EditorState& state, ByteView held,
                      std::shared_ptr<const OpenedProtection>& keep);

// The security settings the next save writes.
protect::SecurityInfo next_save_security(EditorState& state, ByteView held);

// Called by the commands that change the protection itself, after the
// document went from `before` to `after`: the opened protection is
// dropped, and kept for undo.
void protection_replaced(EditorState& state, ByteView before, ByteView after);
// Called by undo and redo after the document became `restored`.
void protection_after_restore(EditorState& state, ByteView restored);

// The opened protection of the document, if any.
std::shared_ptr<const OpenedProtection> current_protection(EditorState& state);
// `file` opened with `password` and written unencrypted (FolvaneError
// Encryption on failure).
Bytes decrypted_copy(ByteView file, const std::string& password);

template <typename Sign>
SignedVersion sign_file_form(EditorState& state, ByteView held, Sign&& sign) {
  const auto p = current_protection(state);
  // The signature is appended to the document as it would be saved, so
  // that what edits since opening replaced is not signed along with it.
  if (!p) return {sign(whole_form(state, held), std::string()), nullptr};
  const Bytes base = bytes_to_write(state, held);
  Bytes file = sign(base, p->password);
  Bytes plain = decrypted_copy(file, p->password);
  auto next = std::make_shared<OpenedProtection>(
      OpenedProtection{std::move(file), p->password, plain});
  return {std::move(plain), std::move(next)};
}

}  // namespace folvane::app
