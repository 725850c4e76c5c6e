// Self-update: release check, full and delta updates with a backup of the
// executable and a rollback, offline packages. All five run on the worker
// pool and hold no document lock.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <variant>

#include "command_error.h"
#include "command_table.h"
#include "commands_startup.h"
#include "delta.h"
#include "file_io.h"
#include "folvane/base/error.h"
#include "folvane/base/log.h"
#include "folvane/base/utf.h"
#include "json_reply.h"
#include "minisign.h"
#include "updater.h"

namespace folvane::app {

namespace {

namespace fs = std::filesystem;
using update::ServiceError;
using update::Updater;

constexpr std::string_view kLogTarget = "folvane_desktop";

bool is_valid_utf8(const std::string& s) {
  return utf::replace_invalid_utf8(s) == s;
}

void emit_update_progress(const CommandContext& ctx, std::uint64_t downloaded,
                          std::uint64_t total) {
  Json p = Json::object();
  p["downloaded"] = downloaded;
  p["total"] = total;
  ctx.emit_json_event("update-progress", p);
}

void emit_rollback(const CommandContext& ctx, bool success,
                   const std::string& error) {
  Json p = Json::object();
  p["success"] = success;
  p["error"] = error;
  ctx.emit_json_event("update-rollback", p);
}

Json no_update_reply() {
  Json j = Json::object();
  j["available"] = false;
  j["version"] = nullptr;
  j["notes"] = nullptr;
  j["download_size"] = nullptr;
  return j;
}

Json delta_reply(bool available, std::optional<std::string> version,
                 std::optional<std::uint64_t> patch_size) {
  Json j = Json::object();
  j["available"] = available;
  j["version"] = version ? Json(*version) : Json(nullptr);
  j["patch_size"] = patch_size ? Json(*patch_size) : Json(nullptr);
  j["full_size"] = nullptr;
  j["savings_percent"] = nullptr;
  return j;
}

// "content-length" as a decimal u64 with an optional leading "+".
std::optional<std::uint64_t> parse_length(const std::optional<std::string>& h) {
  if (!h) return std::nullopt;
  std::string_view v = *h;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Updater build_or_throw(bool log_and_prefix) {
  auto built = Updater::build();
  if (auto* e = std::get_if<ServiceError>(&built)) {
    if (log_and_prefix) {
      log::warn(kLogTarget, "Updater nicht konfiguriert: " + e->description);
      throw CommandError("Updater nicht konfiguriert: " + e->description);
    }
    throw CommandError(e->description);
  }
  return std::get<Updater>(std::move(built));
}

// The release the server offers for installing; CommandError with the
// server's error, or `none_text` when there is no newer release. A cancel
// after `epoch` ends the check.
update::Release offered_release(const Updater& u, const char* none_text,
                                std::uint64_t epoch) {
  auto result = u.check(epoch);
  if (auto* e = std::get_if<ServiceError>(&result))
    throw CommandError(e->description);
  auto& release = std::get<std::optional<update::Release>>(result);
  if (!release) throw CommandError(none_text);
  return std::move(*release);
}

std::string delta_address(const Updater& u, const std::string& new_version) {
  return u.server_base() + "/updates/delta/" + u.settings().current_version +
         "/" + new_version;
}

void restart_program(const Updater& u) {
  if (u.settings().restart) u.settings().restart();
}

Json check_for_update(CommandContext& ctx) {
  Updater u = build_or_throw(true);
  auto result = u.check();
  if (auto* e = std::get_if<ServiceError>(&result)) {
    if (e->network) {
      log::warn(kLogTarget, "Netzwerk nicht erreichbar: " + e->description);
      return no_update_reply();
    }
    log::error(kLogTarget, "Update-Prüfung fehlgeschlagen: " + e->description);
    throw CommandError("Update-Prüfung fehlgeschlagen: " + e->description);
  }
  const auto& release = std::get<std::optional<update::Release>>(result);
  if (!release) return no_update_reply();
  show_notification(ctx.sink(), "Folvane Update verfügbar",
                    "Version " + release->version +
                        " ist verfügbar. Klicken Sie auf Jetzt aktualisieren.");
  Json j = Json::object();
  j["available"] = true;
  j["version"] = release->version;
  j["notes"] = release->notes ? Json(*release->notes) : Json(nullptr);
  j["download_size"] = nullptr;
  return j;
}

// `confirmed`: the version the user agreed to install. The server is asked
// again here and may offer another by now: then nothing is installed, and
// the page asks about the version now offered.
void install_update(CommandContext& ctx, std::optional<std::string> confirmed) {
  const std::uint64_t epoch = update::cancel_epoch();
  Updater u = build_or_throw(false);
  const update::Release release =
      offered_release(u, "Kein Update verfügbar", epoch);
  if (confirmed && *confirmed != release.version)
    throw CommandError("Der Update-Server bietet inzwischen Version " +
                       release.version + " an (bestätigt war " + *confirmed +
                       "); es wurde nichts installiert");

  auto exe = update::executable_path();
  if (auto* p = std::get_if<fs::path>(&exe))
    if (auto blocked = update::self_update_blocked(*p))
      throw CommandError(*blocked);

  std::optional<fs::path> backup;
  if (auto b = update::create_update_backup();
      std::holds_alternative<fs::path>(b))
    backup = std::get<fs::path>(b);

  std::optional<std::string> failure;
  const fs::path folder = std::holds_alternative<fs::path>(exe)
                              ? std::get<fs::path>(exe).parent_path()
                              : fs::path();
  auto package = u.download(
      release.url, folder.empty() ? "." : folder,
      [&](std::uint64_t got, std::uint64_t total) {
        emit_update_progress(ctx, got, total);
      },
      epoch);
  // Held from the replacement until the restart: a cancel in that time is
  // told that it came too late.
  std::optional<update::Replacement> replacing;
  if (auto* e = std::get_if<ServiceError>(&package)) {
    failure = e->description;
  } else {
    const fs::path& file = std::get<fs::path>(package);
    if (auto why = u.verify_file(file, release.signature); !why.empty()) {
      std::error_code ec;
      fs::remove(file, ec);
      failure = "Signatur des Update-Pakets ungültig: " + why;
    } else {
      // A cancel that came after the last byte, during the check, still
      // stops it here.
      replacing.emplace(epoch);
      if (auto err = u.install(file, *replacing)) failure = err->description;
    }
  }

  if (!failure) {
    std::error_code ec;
    if (backup) fs::remove(*backup, ec);
    restart_program(u);
    return;
  }
  if (update::cancelled(epoch) && !(replacing && *replacing)) {
    // The user stopped it before anything was replaced: the program is as
    // it was, nothing to report but that.
    if (backup) update::restore_update_backup(*backup);
    log::info(kLogTarget, "Update abgebrochen");
    throw CommandError("Update abgebrochen");
  }
  log::error(kLogTarget, "Update-Installation fehlgeschlagen: " + *failure);
  std::optional<std::string> rollback_error;
  if (backup) {
    rollback_error = update::restore_update_backup(*backup);
  } else {
    rollback_error = "Kein Backup verfügbar";
  }
  if (!rollback_error) {
    log::info(kLogTarget, "Rollback erfolgreich durchgeführt.");
    emit_rollback(ctx, true, "");
  } else {
    log::error(kLogTarget, "Rollback fehlgeschlagen: " + *rollback_error);
    emit_rollback(ctx, false, *rollback_error);
  }
  throw CommandError(*failure);
}

Json check_delta_update(CommandContext&) {
  auto built = Updater::build();
  if (!std::holds_alternative<Updater>(built))
    return delta_reply(false, std::nullopt, std::nullopt);
  const Updater& u = std::get<Updater>(built);
  auto result = u.check();
  if (!std::holds_alternative<std::optional<update::Release>>(result))
    return delta_reply(false, std::nullopt, std::nullopt);
  const auto& release = std::get<std::optional<update::Release>>(result);
  if (!release) return delta_reply(false, std::nullopt, std::nullopt);

  update::HttpOptions head;
  head.method = "HEAD";
  head.timeout_ms = 10000;
  auto r = update::http_request(delta_address(u, release->version), head);
  if (auto* res = std::get_if<update::HttpResponse>(&r);
      res && res->status < 400)
    return delta_reply(true, release->version,
                       parse_length(res->content_length));
  return delta_reply(false, release->version, std::nullopt);
}

// Removes a file of the update unless it was handed on.
struct RemoveUnlessKept {
  fs::path path;
  ~RemoveUnlessKept() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

void install_delta_update(CommandContext& ctx) {
  const std::uint64_t epoch = update::cancel_epoch();
  Updater u = build_or_throw(false);
  const update::Release release =
      offered_release(u, "Kein Update verfuegbar", epoch);

  auto exe = update::executable_path();
  if (auto* why = std::get_if<std::string>(&exe))
    throw CommandError("exe-Pfad nicht ermittelbar: " + *why);
  const fs::path target = std::get<fs::path>(exe);
  if (auto blocked = update::self_update_blocked(target))
    throw CommandError(*blocked);
  const fs::path folder =
      target.parent_path().empty() ? fs::path(".") : target.parent_path();

  // The patch goes to a file beside the program, never into memory.
  const std::string address = delta_address(u, release.version);
  auto downloaded = u.download(address, folder, {}, epoch);
  if (auto* e = std::get_if<ServiceError>(&downloaded)) {
    std::string text = e->description;
    const std::string plain = "Download fehlgeschlagen: ";
    if (text.rfind(plain, 0) == 0) text.erase(0, plain.size());
    throw CommandError("Delta-Download fehlgeschlagen: " + text);
  }
  RemoveUnlessKept patch_file{std::get<fs::path>(downloaded)};

  // A patch rewrites the program: it must carry the maker's signature, like
  // every full package does.
  update::HttpOptions sig_get;
  sig_get.timeout_ms = 30000;
  sig_get.stall_seconds = u.settings().stall_seconds;
  sig_get.max_body = 64 * 1024;
  sig_get.cancelled = [epoch] { return update::cancelled(epoch); };
  auto sig = update::http_request(address + ".sig", sig_get);
  std::string why;
  if (auto* e = std::get_if<ServiceError>(&sig)) {
    if (update::cancelled(epoch)) throw CommandError(e->description);
    why = "Signatur nicht abrufbar: " + e->description;
  } else if (const auto& s = std::get<update::HttpResponse>(sig);
             s.status >= 400) {
    why = "Signatur nicht abrufbar: Status " + std::to_string(s.status);
  } else {
    const std::string text(s.body.begin(), s.body.end());
    why = u.verify_file(patch_file.path, text);
    // The patch must be the one signed for the version being installed,
    // not an older one's.
    if (why.empty()) {
      auto version = u.signed_version(text);
      if (auto* e = std::get_if<ServiceError>(&version))
        why = e->description;
      else if (std::get<std::string>(version) != release.version)
        why = "Patch ist für Version " + std::get<std::string>(version) +
              " signiert, nicht für " + release.version;
    }
  }
  if (!why.empty())
    throw CommandError("Signaturprüfung des Delta-Patches fehlgeschlagen: " +
                       why);

  const update::MappedFile patch(patch_file.path);
  if (!patch.error().empty())
    throw CommandError("Datei nicht lesbar: " + patch.error());
  emit_update_progress(ctx, patch.data().size(), patch.data().size());
  const update::MappedFile base(target);
  if (!base.error().empty())
    throw CommandError("Datei nicht lesbar: " + base.error());

  // The result is written as it is made, to a file beside the program, and
  // put in place only when it is complete and its digest matches.
  const fs::path fresh = update::sibling_with_extension(target, "new");
  ::unlink(fresh.c_str());
  RemoveUnlessKept fresh_file{fresh};
  const int fd =
      ::open(fresh.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0)
    throw CommandError("Neue Datei nicht schreibbar: " + os_error_text(errno));
  int write_errno = 0;
  auto failed = delta::apply_patch_to(
      base.data(), patch.data(), u.settings().max_download_bytes,
      [&](std::span<const std::uint8_t> piece) {
        if (update::cancelled(epoch)) return false;
        std::size_t done = 0;
        while (done < piece.size()) {
          const ssize_t n =
              ::write(fd, piece.data() + done, piece.size() - done);
          if (n < 0) {
            if (errno == EINTR) continue;
            write_errno = errno;
            return false;
          }
          done += static_cast<std::size_t>(n);
        }
        return true;
      });
  struct stat st {};
  mode_t mode = 0755;
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // The mode is set explicitly: the umask must not take the execute bits.
  if (!failed && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0))
    write_errno = errno;
  if (::close(fd) != 0 && !failed && write_errno == 0) write_errno = errno;
  if (update::cancelled(epoch)) throw CommandError("Update abgebrochen");
  if (failed && failed->kind() != delta::DeltaError::Kind::WriteFailed)
    throw CommandError("Delta-Patch fehlgeschlagen: " + failed->message());
  if (failed || write_errno != 0)
    throw CommandError("Neue Datei nicht schreibbar: " +
                       os_error_text(write_errno ? write_errno : EIO));

  auto backup = update::create_update_backup();
  if (auto* e = std::get_if<std::string>(&backup)) {
    // The helper's text already starts with the prefix when the copy failed.
    const std::string prefix = "Backup fehlgeschlagen: ";
    throw CommandError(e->rfind(prefix, 0) == 0 ? *e : prefix + *e);
  }
  const fs::path backup_path = std::get<fs::path>(backup);
  std::error_code ec;
  const update::Replacement replacing(epoch);
  if (!replacing) {
    fs::remove(backup_path, ec);
    throw CommandError("Update abgebrochen");
  }
  fs::rename(fresh, target, ec);
  if (ec) {
    update::restore_update_backup(backup_path);
    throw CommandError("Datei nicht ersetzbar: " + os_error_text(ec));
  }
  fresh_file.path.clear();
  fs::remove(backup_path, ec);
  log::info(kLogTarget,
            "Delta-Update erfolgreich: " + u.settings().current_version +
                " -> " + release.version +
                " (Patch: " + std::to_string(patch.data().size()) + " Bytes)");
  restart_program(u);
}

// The extension of the file name (after its last ".", a leading "." not
// counting), lower-cased; empty when there is none.
std::string package_extension(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

void import_update_package(CommandContext&, std::string package_path,
                           std::string signature_path) {
  // The same bound and the same mapped reading as a downloaded package: the
  // package is never copied into memory.
  const auto s = update::settings();
  int fd = -1;
  if (auto ec = open_regular_file(package_path, fd))
    throw CommandError("Update-Paket konnte nicht gelesen werden: " +
                       os_error_text(ec));
  const update::MappedFile package(
      fd,
      s ? s->max_download_bytes : update::UpdaterSettings{}.max_download_bytes);
  ::close(fd);
  if (package.too_large())
    throw CommandError("Update-Paket " + package.error());
  if (!package.error().empty())
    throw CommandError("Update-Paket konnte nicht gelesen werden: " +
                       package.error());
  Bytes sig_bytes;
  if (auto ec = read_file(signature_path, sig_bytes))
    throw CommandError("Signatur konnte nicht gelesen werden: " +
                       os_error_text(ec));
  const std::string signature(sig_bytes.begin(), sig_bytes.end());
  if (!is_valid_utf8(signature))
    throw CommandError(
        "Signatur konnte nicht gelesen werden: kein gültiger UTF-8-Text");

  auto fail = [](const std::string& reason) {
    return CommandError(
        "Signaturprüfung fehlgeschlagen: " + reason +
        ". Das Update-Paket ist ungültig oder wurde manipuliert.");
  };
  const minisign::Decoded key = minisign::decode_base64(s ? s->pubkey : "");
  if (!key.error.empty())
    throw fail("Öffentlicher Schlüssel ungültig: " + key.error);
  const std::string key_text(key.bytes.begin(), key.bytes.end());
  if (!is_valid_utf8(key_text))
    throw fail("Öffentlicher Schlüssel ist kein UTF-8");
  const auto sig_lines = minisign::split_lines(signature);
  if (sig_lines.size() < 2)
    throw fail("Ungültiges Signatur-Format (zu wenige Zeilen)");

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(package.data().data(), package.data().size(), digest);
  log::info(kLogTarget, "Offline-Update: Paket-Hash (SHA-256) = " +
                            minisign::to_hex({digest, sizeof digest}));

  const auto key_lines = minisign::split_lines(key_text);
  if (key_lines.size() < 2)
    throw fail("Öffentlicher Schlüssel ungültig (zu wenige Zeilen)");
  const minisign::Decoded key_line = minisign::decode_base64(key_lines[1]);
  if (!key_line.error.empty())
    throw fail("Öffentlicher Schlüssel: Base64-Dekodierung fehlgeschlagen");
  if (key_line.bytes.size() < 10) throw fail("Öffentlicher Schlüssel zu kurz");
  const minisign::Decoded sig_line = minisign::decode_base64(sig_lines[1]);
  if (!sig_line.error.empty())
    throw fail("Signatur: Base64-Dekodierung fehlgeschlagen");
  if (sig_line.bytes.size() < 10) throw fail("Signatur zu kurz");
  if (!std::equal(key_line.bytes.begin() + 2, key_line.bytes.begin() + 10,
                  sig_line.bytes.begin() + 2))
    throw fail(
        "Signatur wurde mit einem anderen Schlüssel erstellt (Key-ID stimmt "
        "nicht überein)");
  log::info(kLogTarget, "Offline-Update: Signatur-Key-ID stimmt überein");
  // The key id alone proves nothing: anyone can copy it into a signature.
  if (auto why = minisign::verify(package.data(), key_text, signature);
      !why.empty())
    throw fail(why);

  auto backup = update::create_update_backup();
  if (auto* e = std::get_if<std::string>(&backup))
    throw CommandError("Backup der aktuellen Version fehlgeschlagen: " + *e);
  // No package format installs on this platform: the backup goes back and
  // the program stays as it is.
  const std::string reason =
      "Nicht unterstütztes Paketformat: ." + package_extension(package_path);
  update::restore_update_backup(std::get<fs::path>(backup));
  throw CommandError("Installation fehlgeschlagen (Rollback durchgeführt): " +
                     reason);
}

}  // namespace

void register_update_commands(CommandTable& table) {
  table.add_task("check_for_update", check_for_update);
  table.add_task("install_update", {"version"}, install_update);
  table.add_task("check_delta_update", check_delta_update);
  table.add_task("install_delta_update", install_delta_update);
  table.add_task("import_update_package", {"packagePath", "signaturePath"},
                 import_update_package);
  // Ends a running download (full or delta) and what follows it up to the
  // replacement of the program; answered at once with whether it came in
  // time (false: the program is being replaced and restarts), the update's
  // own command then fails with "Update abgebrochen".
  table.add("cancel_update",
            [](CommandContext&) { return update::cancel_transfers(); });
}

}  // namespace folvane::app
