#include "protection.h"

#include <exception>

#include "folvane/base/error.h"
#include "folvane/base/log.h"
#include "folvane/objects/qpdf_rewrite.h"

namespace folvane::app {

namespace {

constexpr const char* kLog = "folvane_app::protection";

}  // namespace

std::shared_ptr<const OpenedProtection> current_protection(EditorState& state) {
  return *state.protection.lock();
}

Bytes decrypted_copy(const Bytes& file, const std::string& password) {
  try {
    return qpdf_rewrite::write_decrypted(file, password);
  } catch (const std::exception& e) {
    throw FolvaneError::encryption(
        std::string("Geschütztes Dokument konnte nicht gelesen werden: ") +
        e.what());
  }
}

Bytes bytes_to_write(EditorState& state, const Bytes& held) {
  const auto p = current_protection(state);
  if (!p) return held;
  if (held == p->plain) return p->file;
  return protect::with_protection_of(held, p->file, p->password);
}

Bytes bytes_to_write_incrementally(EditorState& state, const Bytes& held) {
  // The held bytes are a whole file already: whatever an edit or a
  // signature changed was written into them (a signature as an update
  // appended to the file it signed). An update of nothing on top would only
  // leave the last signature short of the file's end.
  return bytes_to_write(state, held);
}

Bytes keep_protection(EditorState& state, const Bytes& before, Bytes after) {
  bool protected_before = false;
  try {
    protected_before = protect::is_encrypted(before);
  } catch (const std::exception&) {
    // Unreadable for the object model: then no protection of its own.
  }
  if (!protected_before) return after;
  bool protected_after = true;
  try {
    protected_after = protect::is_encrypted(after);
  } catch (const std::exception&) {
    protected_after = false;
  }
  if (protected_after) return after;
  {
    auto change = state.protection_change.lock();
    if (*change && (*change)->after == after && (*change)->before == before)
      return after;
  }
  try {
    return protect::with_protection_of(after, before, std::string());
  } catch (const std::exception& e) {
    log::warn(kLog, std::string("Schutz nicht übertragbar: ") + e.what());
    throw FolvaneError::encryption(
        "Das Dokument ist geschützt, und die Änderung würde den Schutz "
        "entfernen; sie wurde nicht ausgeführt");
  }
}

void note_written(EditorState& state, const Bytes& held, Bytes written) {
  auto p = state.protection.lock();
  if (!*p) return;
  *p = std::make_shared<const OpenedProtection>(
      OpenedProtection{std::move(written), (*p)->password, held});
}

void install_signed(EditorState& state, DocumentLock& doc,
                    SignedVersion version) {
  doc.replace(std::move(version.held));
  if (version.protection)
    *state.protection.lock() = std::move(version.protection);
}

FileForm file_form_of(EditorState& state, const Bytes& held,
                      std::shared_ptr<const OpenedProtection>& keep) {
  keep = current_protection(state);
  if (keep && held == keep->plain) return {&keep->file, keep->password};
  return {&held, std::string()};
}

protect::SecurityInfo next_save_security(EditorState& state,
                                         const Bytes& held) {
  const auto p = current_protection(state);
  return protect::get_security_info(p ? p->file : held);
}

void protection_replaced(EditorState& state, const Bytes& before,
                         const Bytes& after) {
  std::shared_ptr<const OpenedProtection> dropped;
  {
    auto p = state.protection.lock();
    dropped = std::move(*p);
    p->reset();
  }
  // Recorded also when nothing was dropped: keep_protection must let a
  // deliberate removal stand.
  *state.protection_change.lock() = ProtectionChange{before, after, dropped};
}

void protection_after_restore(EditorState& state, const Bytes& restored) {
  std::shared_ptr<const OpenedProtection> back;
  bool drop = false;
  {
    auto change = state.protection_change.lock();
    if (!*change) return;
    if (restored == (*change)->before)
      back = (*change)->dropped;
    else if (restored == (*change)->after)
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
