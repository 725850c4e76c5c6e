/*
 * Checks an update server for a newer release, downloads and verifies the package, and swaps it in
 * for the running executable. configure stores process-wide settings under a mutex, and
 * Updater::build validates them and decodes the public key. check, download and install reach the
 * network through http_request, a libcurl wrapper whose header and body callbacks share one
 * Transfer. check reads a JSON manifest and returns a Release whose url and signature feed
 * download and verify. install writes the package beside the executable and renames it over it;
 * create_update_backup and restore_update_backup copy and rename the same executable path.
 */
#include "updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "error.h"
#include "file_io.h"
#include "minisign.h"

namespace folvane::app::update {

namespace fs = std::filesystem;

namespace {

// Shared by configure and settings. settings hands out a copy, so a caller never holds a reference
// that a later configure could change.
std::mutex g_settings_mutex;
std::optional<UpdaterSettings> g_settings;

// Used by build when the settings give no arch: the kernel's machine name from uname, or x86_64
// when uname fails.
std::string machine_arch() {
  utsname u{};
  if (uname(&u) == 0) return u.machine;
  return "x86_64";
}

// Searching resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again. For example, replacing {{arch}} in a{{arch}}b with x86_64 gives ax86_64b in one
// pass.
void replace_all(std::string& s, const std::string& from,
                 const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos;
       at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string errno_text(int e) { return os_error_text(e); }

// Constructed once as a function-local static in http_request, so curl_global_init runs before the
// first easy handle is made.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// State shared by on_header and on_body for one request through curl's HEADERDATA and WRITEDATA
// pointers. announced holds the parsed Content-Length, or 0 when it is absent or not a plain
// number. too_large tells http_request that the body callback stopped the transfer.
struct Transfer {
  const HttpOptions* options;
  HttpResponse response;
  std::uint64_t announced = 0;
  bool too_large = false;
};

// Header names are lowered before comparing, so any capitalisation matches. For "Content-Length:
// 1234\r\n" the text 1234 goes into content_length and announced becomes 1234. A value such as 12x
// keeps its text but leaves announced at 0, so progress reports an unknown total.
std::size_t on_header(char* data, std::size_t size, std::size_t count,
                      void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                                value.back() == ' '))
        value.remove_suffix(1);
      t->response.content_length = std::string(value);
      std::uint64_t n = 0;
      auto [p, ec] =
          std::from_chars(value.data(), value.data() + value.size(), n);
      t->announced =
          (ec == std::errc() && p == value.data() + value.size()) ? n : 0;
    }
  } else if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect): forget the previous one's headers.
    t->response.content_length.reset();
    t->announced = 0;
  }
  return size * count;
}

// Returning fewer bytes than given makes curl abort the transfer, which is how a body beyond
// max_body is stopped. The limit is checked before appending, so body never exceeds it. progress
// gets the bytes so far and the announced total.
std::size_t on_body(char* data, std::size_t size, std::size_t count,
                    void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->response.body.size() + n > t->options->max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.insert(t->response.body.end(), data, data + n);
  if (t->options->progress)
    t->options->progress(t->response.body.size(), t->announced);
  return n;
}

// Prefers curl's error-buffer text and falls back to curl_easy_strerror when the buffer is empty.
// A refused connection, judged by the saved OS errno, gets a fixed message instead of curl's
// detail.
ServiceError transport_error(CURLcode code, long os_errno, const char* detail) {
  std::string d = detail && *detail ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {"dns error: " + d};
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED)
        return {"connect error: connection refused"};
      return {"connect error: " + d};
    case CURLE_OPERATION_TIMEDOUT:
      return {"operation timed out: " + d};
    default:
      return {d};
  }
}

}  // namespace

void configure(UpdaterSettings s) {
  std::lock_guard g(g_settings_mutex);
  g_settings = std::move(s);
}

std::optional<UpdaterSettings> settings() {
  std::lock_guard g(g_settings_mutex);
  return g_settings;
}

// Uses one easy handle per call, freed by the unique_ptr on every return. too_large is checked
// before the curl code because the aborted write also makes perform fail, and the size message is
// the more exact one. The status code is read only after a successful perform.
std::variant<HttpResponse, ServiceError> http_request(
    const std::string& url, const HttpOptions& options) {
  static CurlGlobal global;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                           &curl_easy_cleanup);
  if (!curl) return ServiceError{"HTTP-Client nicht verfügbar"};
  Transfer t{&options, {}, 0, false};
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  // Keeps curl from using signals for its timeouts, which libcurl requires when requests run on
  // threads other than the main one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed at most five times, and only to http or https.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Folvane-Updater");
  if (options.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // A timeout of 0 or less sets nothing and leaves curl's own default in place. download relies on
  // this to have no overall limit.
  if (options.timeout_ms > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  if (options.connect_timeout_ms > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  if (t.too_large) return ServiceError{"Antwort zu groß"};
  if (rc != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    return transport_error(rc, os_errno, detail);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

// Compares major.minor.patch numerically, then ranks a release above a pre-release with the same
// numbers, then compares pre-release tags as plain strings. If either string fails to parse, the
// result is false. Examples: 1.10.0 against 1.9.3 is newer because 10 > 9. 1.2.0 against 1.2.0-rc1
// is newer. 1.2.0+build7 against 1.2.0 is not, since build metadata after + is dropped.
bool is_newer_version(const std::string& candidate,
                      const std::string& current) {
  struct Version {
    std::uint64_t part[3] = {0, 0, 0};
    std::string pre;
    bool ok = false;
  };
  auto parse = [](std::string_view s) {
    Version v;
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V'))
      s.remove_prefix(1);
    if (auto plus = s.find('+'); plus != std::string_view::npos)
      s = s.substr(0, plus);
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
      v.pre = std::string(s.substr(dash + 1));
      s = s.substr(0, dash);
    }
    const char* p = s.data();
    const char* end = s.data() + s.size();
    for (int i = 0; i < 3; ++i) {
      auto [q, ec] = std::from_chars(p, end, v.part[i]);
      if (ec != std::errc() || q == p) return v;
      p = q;
      if (i < 2) {
        if (p == end || *p != '.') return v;
        ++p;
      }
    }
    v.ok = (p == end);
    return v;
  };
  const Version a = parse(candidate), b = parse(current);
  if (!a.ok || !b.ok) return false;
  for (int i = 0; i < 3; ++i)
    if (a.part[i] != b.part[i]) return a.part[i] > b.part[i];
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty();
  // This is string order, so rc10 sorts before rc9.
  return a.pre > b.pre;
}

std::variant<Updater, ServiceError> Updater::build() {
  auto s = update::settings();
  if (!s) return ServiceError{"keine Update-Einstellungen"};
  if (s->endpoints.empty()) return ServiceError{"keine Update-Adresse"};
  for (const auto& e : s->endpoints)
    if (e.rfind("https://", 0) != 0 && e.rfind("http://", 0) != 0)
      return ServiceError{"ungültige Update-Adresse: " + e};
  const minisign::Decoded key = minisign::decode_base64(s->pubkey);
  if (!key.error.empty() || key.bytes.empty())
    return ServiceError{"öffentlicher Schlüssel ungültig"};
  std::string key_text(key.bytes.begin(), key.bytes.end());
  if (minisign::split_lines(key_text).size() < 2)
    return ServiceError{"öffentlicher Schlüssel ungültig"};
  if (s->arch.empty()) s->arch = machine_arch();
  return Updater(std::move(*s), std::move(key_text));
}

std::string Updater::server_base() const {
  const std::string& e = settings_.endpoints.front();
  const auto scheme_end = e.find("://");
  const auto path = e.find('/', scheme_end + 3);
  return path == std::string::npos ? e : e.substr(0, path);
}

// Endpoints are tried in order after substituting {{target}}, {{arch}} and {{current_version}}. A
// transport error, a non-2xx status or an unreadable manifest is remembered and moves on to the
// next endpoint, so the last such error is returned when all fail. A 204, or a version not newer
// than the current one, means no update. Once a newer version is found, a missing platform entry
// or a bad signature ends the check with an error and no further endpoints are tried.
std::variant<std::optional<Release>, ServiceError> Updater::check() const {
  ServiceError last{"keine Update-Adresse"};
  for (std::string url : settings_.endpoints) {
    replace_all(url, "{{target}}", settings_.target);
    replace_all(url, "{{arch}}", settings_.arch);
    replace_all(url, "{{current_version}}", settings_.current_version);
    HttpOptions options;
    // The manifest gets a 30 s overall timeout and is capped at 1 << 20 bytes (1 MiB).
    options.timeout_ms = 30000;
    options.max_body = 1 << 20;
    auto r = http_request(url, options);
    if (auto* e = std::get_if<ServiceError>(&r)) {
      last = *e;
      continue;
    }
    const HttpResponse& res = std::get<HttpResponse>(r);
    if (res.status == 204) return std::optional<Release>{};
    if (res.status < 200 || res.status >= 300) {
      last = {"Update-Server antwortete mit Status " +
              std::to_string(res.status)};
      continue;
    }
    // Parses without exceptions: malformed JSON yields a discarded value, which then fails
    // is_object below.
    const auto manifest =
        nlohmann::json::parse(res.body.begin(), res.body.end(), nullptr, false);
    if (!manifest.is_object() || !manifest.contains("version") ||
        !manifest["version"].is_string()) {
      last = {"Ungültige Antwort des Update-Servers"};
      continue;
    }
    std::string version = manifest["version"].get<std::string>();
    // Release.version is stored without the leading v, and it is also compared without it.
    if (!version.empty() && (version[0] == 'v' || version[0] == 'V'))
      version.erase(0, 1);
    if (!is_newer_version(version, settings_.current_version))
      return std::optional<Release>{};
    Release rel;
    rel.version = version;
    if (manifest.contains("notes") && manifest["notes"].is_string())
      rel.notes = manifest["notes"].get<std::string>();
    // Platform entries are keyed by target-arch; for example, target linux with arch x86_64 looks
    // up linux-x86_64.
    const std::string platform = settings_.target + "-" + settings_.arch;
    const auto platforms =
        manifest.value("platforms", nlohmann::json::object());
    if (!platforms.is_object() || !platforms.contains(platform) ||
        !platforms[platform].is_object()) {
      return ServiceError{"Kein Update-Paket für die Plattform " + platform};
    }
    const auto& entry = platforms[platform];
    if (!entry.contains("url") || !entry["url"].is_string() ||
        !entry.contains("signature") || !entry["signature"].is_string())
      return ServiceError{"Ungültige Antwort des Update-Servers"};
    rel.url = entry["url"].get<std::string>();
    // The signature travels as base64 of the minisign signature file.
    const minisign::Decoded sig =
        minisign::decode_base64(entry["signature"].get<std::string>());
    if (!sig.error.empty())
      return ServiceError{"Ungültige Signatur in der Update-Antwort"};
    // The decoded signature file is kept as text; verify takes it as signature_text.
    rel.signature.assign(sig.bytes.begin(), sig.bytes.end());
    return std::optional<Release>(std::move(rel));
  }
  return last;
}

// Uses the HttpOptions defaults for everything except the overall timeout and progress. A non-2xx
// status is reported as an error even though the transfer itself succeeded.
std::variant<Bytes, ServiceError> Updater::download(
    const std::string& url, const Progress& progress) const {
  HttpOptions options;
  options.timeout_ms = 0;  // large packages on slow lines: no overall limit
  options.progress = progress;
  auto r = http_request(url, options);
  if (auto* e = std::get_if<ServiceError>(&r)) return *e;
  HttpResponse& res = std::get<HttpResponse>(r);
  if (res.status < 200 || res.status >= 300)
    return ServiceError{"Download fehlgeschlagen: Status " +
                        std::to_string(res.status)};
  return std::move(res.body);
}

// Checks data against the signature text with the key text decoded in build, and returns whatever
// minisign::verify reports.
std::string Updater::verify(const Bytes& data,
                            const std::string& signature_text) const {
  return minisign::verify(data, key_text_, signature_text);
}

// Refuses anything that does not start with the ELF magic bytes. The package is written to a
// sibling .new file with the executable's permission bits and then renamed over the executable in
// the same folder, so the path names either the old file or the complete new one. If the rename
// fails, the .new file is removed.
std::optional<ServiceError> Updater::install(const Bytes& package) const {
  auto exe = executable_path();
  if (auto* why = std::get_if<std::string>(&exe))
    return ServiceError{"exe-Pfad nicht ermittelbar: " + *why};
  const fs::path& target = std::get<fs::path>(exe);
  if (package.size() < 4 || package[0] != 0x7F || package[1] != 'E' ||
      package[2] != 'L' || package[3] != 'F')
    return ServiceError{"Update-Paket ist kein ausführbares Programm"};
  const fs::path fresh = sibling_with_extension(target, "new");
  if (auto why = write_with_mode_of(fresh, package, target))
    return ServiceError{"Neue Datei nicht schreibbar: " + *why};
  std::error_code ec;
  fs::rename(fresh, target, ec);
  if (ec) {
    fs::remove(fresh, ec);
    return ServiceError{"Datei nicht ersetzbar: " + os_error_text(ec)};
  }
  return std::nullopt;
}

// A configured executable path takes precedence. Otherwise the /proc/self/exe link gives the
// running binary's path.
std::variant<fs::path, std::string> executable_path() {
  if (auto s = settings(); s && !s->executable.empty())
    return fs::path(s->executable);
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error_text(ec);
  return p;
}

// replace_extension swaps only the last extension: /opt/x/app becomes /opt/x/app.new, and
// /opt/x/app.bin also becomes /opt/x/app.new.
fs::path sibling_with_extension(const fs::path& exe, const std::string& ext) {
  fs::path p = exe;
  p.replace_extension(ext);
  return p;
}

// The mode comes from mode_from, or 0755 when it cannot be stat'ed. Any existing file at path is
// unlinked first so that open creates a fresh one, and O_NOFOLLOW refuses a symbolic link left in
// its place. The file is created 0700 and gets the real mode only after all bytes are written,
// then is fsynced before close. A failed write, fchmod or fsync removes the partial file.
std::optional<std::string> write_with_mode_of(const fs::path& path,
                                              const Bytes& bytes,
                                              const fs::path& mode_from) {
  struct stat st {};
  mode_t mode = 0755;
  if (::stat(mode_from.c_str(), &st) == 0) mode = st.st_mode & 07777;
  ::unlink(path.c_str());
  const int fd =
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return errno_text(errno);
  std::size_t done = 0;
  // Short writes and EINTR are retried until every byte is written.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return errno_text(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // The mode is set explicitly: the umask must not take the execute bits.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return errno_text(e);
  }
  if (::close(fd) != 0) return errno_text(errno);
  return std::nullopt;
}

// Copies the executable byte for byte to a sibling .backup with the same mode, and returns that
// path for restore_update_backup.
std::variant<fs::path, std::string> create_update_backup() {
  auto exe = executable_path();
  if (auto* why = std::get_if<std::string>(&exe))
    return "Konnte exe-Pfad nicht ermitteln: " + *why;
  const fs::path& target = std::get<fs::path>(exe);
  const fs::path backup = sibling_with_extension(target, "backup");
  Bytes data;
  if (auto ec = read_file(target.string(), data))
    return "Backup fehlgeschlagen: " + os_error_text(ec);
  if (auto why = write_with_mode_of(backup, data, target))
    return "Backup fehlgeschlagen: " + *why;
  return backup;
}

std::optional<std::string> restore_update_backup(const fs::path& backup) {
  auto exe = executable_path();
  if (auto* why = std::get_if<std::string>(&exe))
    return "Konnte exe-Pfad nicht ermitteln: " + *why;
  // A rename replaces the file even while the old program still runs from
  // it (writing into a running executable fails), and takes the backup away.
  std::error_code ec;
  fs::rename(backup, std::get<fs::path>(exe), ec);
  if (ec) return "Wiederherstellung fehlgeschlagen: " + os_error_text(ec);
  return std::nullopt;
}

// install and the backup functions create and rename files beside the executable, so a folder this
// process cannot write blocks self-update. An exe path without a folder is checked against the
// current directory.
std::optional<std::string> self_update_blocked(const fs::path& exe) {
  const fs::path folder =
      exe.parent_path().empty() ? fs::path(".") : exe.parent_path();
  if (::access(folder.c_str(), W_OK) == 0) return std::nullopt;
  return "Folvane kann sich nicht selbst aktualisieren: Der Programmordner " +
         folder.string() +
         " ist schreibgeschützt (das Programm wurde über die Paketverwaltung "
         "installiert). Bitte aktualisieren Sie es über die Paketverwaltung.";
}

}  // namespace folvane::app::update
