#include "protection.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>

#include "folvane/base/error.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/log.h"
#include "folvane/objects/qpdf_rewrite.h"

namespace folvane::app {

namespace {

constexpr const char* kLog = "folvane_app::protection";

// Whether the bytes an edit stored carry a protection of their own, kept
// for the next edit: asking the object model costs a parse of the whole
// cross-reference data, which on a document of thousands of pages is more
// than many edits. The stored buffer is recognised by its address, size and
// the bytes at both ends (where header and trailer are).
struct KnownProtection {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint64_t print = 0;
  bool encrypted = false;
};
std::mutex known_mutex;
KnownProtection known;

std::uint64_t fingerprint(ByteView b) {
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  };
  const std::size_t head = std::min<std::size_t>(b.size(), 1024);
  mix(0, head);
  mix(std::max(head, b.size() - std::min<std::size_t>(b.size(), 4096)),
      b.size());
  return h;
}

bool encrypted_safely(ByteView b) {
  try {
    return protect::is_encrypted(b);
  } catch (const std::exception&) {
    return false;  // unreadable for the object model: no protection of its own
  }
}

bool carries_protection(ByteView b) {
  {
    std::lock_guard<std::mutex> lock(known_mutex);
    if (known.data == b.data() && known.size == b.size() &&
        known.print == fingerprint(b))
      return known.encrypted;
  }
  return encrypted_safely(b);
}

void remember(ByteView b, bool encrypted) {
  std::lock_guard<std::mutex> lock(known_mutex);
  known = {b.data(), b.size(), fingerprint(b), encrypted};
}

}  // namespace

std::shared_ptr<const OpenedProtection> current_protection(EditorState& state) {
  return *state.protection.lock();
}

Bytes decrypted_copy(ByteView file, const std::string& password) {
  try {
    return qpdf_rewrite::write_decrypted(file, password);
  } catch (const std::exception& e) {
    throw FolvaneError::encryption(
        "Geschütztes Dokument konnte nicht gelesen werden: " + failure_text(e));
  }
}

Bytes bytes_to_write(EditorState& state, ByteView held) {
  const auto p = current_protection(state);
  if (!p) return whole_form(state, held);
  if (same_bytes(held, p->plain)) return p->file;
  return protect::with_protection_of(held, p->file, p->password);
}

Bytes bytes_to_write_incrementally(EditorState& state, ByteView held) {
  // The held bytes are the file as opened or signed, with what edits since
  // then changed appended. Those appended sections still hold what the edits
  // replaced (a redacted text, a removed page), so such bytes are written
  // whole once, as a whole save writes them; bytes still as opened or as
  // signed are written as they are, and an update of nothing on top would
  // only leave the last signature short of the file's end.
  return bytes_to_write(state, held);
}

void learn_protection(ByteView before) {
  remember(before, carries_protection(before));
}

namespace {

// The protection `after` needs to keep that of `before`: nullopt where
// `after` stands as it is, else `after` protected again.
std::optional<Bytes> protected_again(EditorState& state, ByteView before,
                                     ByteView after) {
  // A change of the protection itself (encrypt_document,
  // remove_password_protection) stands as it is.
  bool deliberate = false;
  {
    auto change = state.protection_change.lock();
    deliberate = *change && (*change)->after.size() == after.size() &&
                 same_bytes((*change)->after, after) &&
                 same_bytes((*change)->before, before);
  }
  if (deliberate) {
    remember(after, encrypted_safely(after));
    return std::nullopt;
  }
  if (!carries_protection(before)) {
    remember(after, false);
    return std::nullopt;
  }
  if (encrypted_safely(after)) {
    remember(after, true);
    return std::nullopt;
  }
  Bytes out;
  try {
    out = protect::with_protection_of(after, before, std::string());
  } catch (const std::exception& e) {
    log::warn(kLog, std::string("Schutz nicht übertragbar: ") + e.what());
    throw FolvaneError::encryption(
        "Das Dokument ist geschützt, und die Änderung würde den Schutz "
        "entfernen; sie wurde nicht ausgeführt");
  }
  remember(out, true);
  return out;
}

}  // namespace

Bytes keep_protection(EditorState& state, ByteView before, Bytes after) {
  if (auto again = protected_again(state, before, after))
    return std::move(*again);
  return after;
}

HeldBytes keep_protection(EditorState& state, ByteView before,
                          HeldBytes after) {
  if (auto again = protected_again(state, before, after))
    return HeldBytes(std::move(*again));
  return after;
}

void note_written(EditorState& state, ByteView held, Bytes written) {
  {
    auto p = state.protection.lock();
    if (!*p) return;
    *p = std::make_shared<const OpenedProtection>(OpenedProtection{
        std::move(written), (*p)->password, Bytes(held.begin(), held.end())});
  }
  // What is on disk now is what the document stands for.
  state.base_files.lock()->clear();
}

void install_signed(EditorState& state, DocumentLock& doc,
                    SignedVersion version) {
  // A signed version is written as it is: a whole write would break the
  // signature.
  *state.opened_form.lock() = identity_of(version.held);
  keep_as_is(state, version.held);
  doc.replace(std::move(version.held));
  if (version.protection)
    *state.protection.lock() = std::move(version.protection);
}

FileForm file_form_of(EditorState& state, ByteView held,
                      std::shared_ptr<const OpenedProtection>& keep) {
  keep = current_protection(state);
  if (keep && same_bytes(held, keep->plain))
    return {keep->file, keep->password};
  return {held, std::string()};
}

protect::SecurityInfo next_save_security(EditorState& state, ByteView held) {
  const auto p = current_protection(state);
  return protect::get_security_info(p ? p->file : held);
}

void protection_replaced(EditorState& state, ByteView before, ByteView after) {
  std::shared_ptr<const OpenedProtection> dropped;
  {
    auto p = state.protection.lock();
    dropped = std::move(*p);
    p->reset();
  }
  // Recorded also when nothing was dropped: keep_protection must let a
  // deliberate removal stand.
  *state.protection_change.lock() =
      ProtectionChange{Bytes(before.begin(), before.end()),
                       Bytes(after.begin(), after.end()), dropped};
}

void protection_after_restore(EditorState& state, ByteView restored) {
  std::shared_ptr<const OpenedProtection> back;
  bool drop = false;
  {
    auto change = state.protection_change.lock();
    if (!*change) return;
    if (same_bytes(restored, (*change)->before))
      back = (*change)->dropped;
    else if (same_bytes(restored, (*change)->after))
      drop = true;
    else
      return;
  }
  auto p = state.protection.lock();
  if (back)
    *p = std::move(back);
  else if (drop)
    p->reset();
}

}  // namespace folvane::app
