#include "protection.h"

#include <exception>

#include "folvane/base/error.h"
#include "folvane/base/log.h"
#include "folvane/objects/incremental_save.h"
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
  if (!p) return whole_form(state, held);
  if (held == p->plain) return p->file;
  return protect::with_protection_of(held, p->file, p->password);
}

Bytes bytes_to_write_incrementally(EditorState& state, const Bytes& held) {
  const auto p = current_protection(state);
  if (!p) {
    if (*state.opened_form.lock() == identity_of(held))
      return state.engine().save_bytes_incremental(held);
    // Edits since opening: appended to the document written whole, as a
    // whole save would write it.
    return state.engine().save_bytes_incremental(whole_form(state, held));
  }
  if (held != p->plain) return bytes_to_write(state, held);
  try {
    return append_unchanged_update(p->file, p->password);
  } catch (const std::exception& e) {
    log::warn(kLog, std::string("Inkrementelles Speichern: ") + e.what());
    throw FolvaneError::compression("Dokument speichern fehlgeschlagen");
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
  // A signed version is written as it is: a whole write would break the
  // signature.
  *state.opened_form.lock() = identity_of(version.held);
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
  if (dropped)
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
