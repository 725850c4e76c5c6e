/*
 * Checks for, downloads, verifies and installs a new version of the running program, and makes and
 * restores a backup of it. Settings stored by configure are read by Updater::build, which
 * validates endpoints and the public key. check fetches a JSON manifest and accepts a release only
 * when the version in its minisign signature matches. download writes to a temporary file that
 * FileGuard deletes unless it is handed on, and install renames it over the executable. All HTTP
 * goes through http_request, which follows redirects itself under the same URL and socket rules,
 * with size, stall, rate and cancel limits enforced from libcurl callbacks. Cancellation works
 * through a global epoch that transfers compare against and that Replacement guards.
 */
#include "updater.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "file_io.h"
#include "folvane/base/error.h"
#include "minisign.h"

namespace folvane::app::update {

namespace fs = std::filesystem;

namespace {

std::mutex g_settings_mutex;
// Shared by configure, settings and executable_path. It is only touched under g_settings_mutex,
// and settings() hands out a copy.
std::optional<UpdaterSettings> g_settings;

// Returns uname's machine field, such as "x86_64" or "aarch64", and falls back to "x86_64" when
// uname fails.
std::string machine_arch() {
  utsname u{};
  if (uname(&u) == 0) return u.machine;
  return "x86_64";
}

void replace_all(std::string& s, const std::string& from,
                 const std::string& to) {
  // The next search starts after the inserted text, so a replacement that contains `from` is not
  // scanned again.
  for (std::size_t at = s.find(from); at != std::string::npos;
       at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string errno_text(int e) { return os_error_text(e); }

// Constructed as a function-local static in http_request, so libcurl's global init runs once, on
// first use.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Per-hop state that the three libcurl callbacks share through their user pointer. A fresh one is
// built for each redirect hop.
struct Transfer {
  const HttpOptions* options;
  HttpResponse response;
  long status = 0;  // of the response being received
  // The parsed Content-Length of the current response, or 0 when it is absent or not a number. It
  // is passed to the progress callback as the expected total.
  std::uint64_t announced = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  bool refused_announced = false;  // by its Content-Length
  bool write_failed = false;
  int write_errno = 0;
  // When the last byte (of a header or the body) arrived.
  std::chrono::steady_clock::time_point last_data =
      std::chrono::steady_clock::now();
  bool stalled = false;
  // The minimum rate is judged over windows of rate_window_seconds.
  std::chrono::steady_clock::time_point window_start{};
  std::uint64_t window_bytes = 0;
  bool too_slow = false;
  bool cancelled = false;
};

// Ends a transfer that has received nothing for the stall limit: waiting
// for the answer, or in the middle of the body.
// Also ends one that moves slower than the minimum rate, or that the user
// cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  // Checked in this order: cancel, then stall, then rate. A nonzero return makes libcurl abort,
  // and http_request reports the flag set here rather than libcurl's generic code.
  if (t->options->cancelled && t->options->cancelled()) {
    t->cancelled = true;
    return 1;
  }
  if (t->options->stall_seconds > 0 &&
      now - t->last_data >= std::chrono::seconds(t->options->stall_seconds)) {
    t->stalled = true;
    return 1;
  }
  const auto window = std::chrono::seconds(t->options->rate_window_seconds);
  // Example: 1000 B/s over a 10 s window needs 10,000 bytes per window. window_bytes counts every
  // body byte, including those of redirect or error pages, but not headers.
  if (t->options->min_bytes_per_second > 0 &&
      t->options->rate_window_seconds > 0 && now - t->window_start >= window) {
    const std::uint64_t wanted =
        t->options->min_bytes_per_second *
        static_cast<std::uint64_t>(t->options->rate_window_seconds);
    if (t->window_bytes < wanted) {
      t->too_slow = true;
      return 1;
    }
    t->window_start = now;
    t->window_bytes = 0;
  }
  return 0;
}

bool is_success(long status) { return status >= 200 && status < 300; }

std::size_t on_header(char* data, std::size_t size, std::size_t count,
                      void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_data = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  const auto colon = line.find(':');
  // Status line, for example "HTTP/1.1 200 OK" or "HTTP/2 301": the three characters after the
  // first blank are parsed, and status stays 0 if they are not a number.
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect): forget the previous one's headers.
    t->response.content_length.reset();
    t->announced = 0;
    t->status = 0;
    const auto blank = line.find(' ');
    if (blank != std::string_view::npos) {
      std::string_view code = line.substr(blank + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->status);
    }
  } else if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") {
      // The header line still carries its CRLF. "  12345\r\n" is trimmed to "12345"; a value with
      // trailing garbage counts as no number and is not refused.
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
      const bool number = ec == std::errc() && p == value.data() + value.size();
      t->announced = number ? n : 0;
      // Refused before a byte of the body arrives (a HEAD request only
      // asks for the length).
      const bool too_long = ec == std::errc::result_out_of_range ||
                            (number && n > t->options->max_body);
      // Only a 2xx answer is refused, so a large length on a redirect or error page does not
      // matter. Returning a count other than the line's length makes libcurl abort the transfer.
      if (too_long && is_success(t->status) && t->options->method != "HEAD") {
        t->too_large = t->refused_announced = true;
        return 0;
      }
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count,
                    void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_data = std::chrono::steady_clock::now();
  const std::size_t n = size * count;
  t->window_bytes += n;
  // A redirect's or an error page's body is not the download.
  if (!is_success(t->status)) return n;
  // Written as a subtraction because received never exceeds max_body, so it cannot wrap. Example:
  // max_body 1,048,576, received 1,048,000, n 1000 leaves room 576, and the chunk is refused.
  if (n > t->options->max_body - t->received) {
    t->too_large = true;
    return 0;
  }
  if (t->options->body_fd >= 0) {
    std::size_t done = 0;
    // Loops over partial writes and retries on EINTR. Any other write error ends the transfer and
    // keeps errno for the message.
    while (done < n) {
      const ssize_t w = ::write(t->options->body_fd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        t->write_failed = true;
        t->write_errno = errno;
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
  } else {
    t->response.body.insert(t->response.body.end(), data, data + n);
  }
  t->received += n;
  if (t->options->progress) t->options->progress(t->received, t->announced);
  return n;
}

std::string size_text(std::uint64_t bytes) {
  // Exact mebibytes read as "100 MiB"; otherwise plain bytes, such as "1500000 Bytes".
  if (bytes % (std::uint64_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " Bytes";
}

ServiceError transport_error(CURLcode code, long os_errno,
                             const HttpOptions& options, bool whole_time_used) {
  // Cases built with a second value of true set that member of ServiceError; the others leave it
  // at its default.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {"Update-Server nicht erreichbar: Name nicht auflösbar", true};
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED)
        return {"Update-Server nicht erreichbar: Verbindung abgelehnt", true};
      return {"Update-Server nicht erreichbar: Verbindung fehlgeschlagen",
              true};
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl reports both the connect and the overall time limit as CURLE_OPERATION_TIMEDOUT.
      // whole_time_used tells them apart.
      if (whole_time_used)
        return {"Zeitüberschreitung: keine vollständige Antwort nach " +
                    std::to_string(options.timeout_ms / 1000) + " s",
                true};
      return {"Zeitüberschreitung beim Verbindungsaufbau", true};
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {"Adresse nicht erlaubt: nur HTTPS wird verwendet"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {"Zu viele Weiterleitungen"};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return {"Zertifikat des Update-Servers nicht vertrauenswürdig"};
    case CURLE_SSL_CONNECT_ERROR:
      return {"Sichere Verbindung zum Update-Server fehlgeschlagen"};
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return {"Verbindung zum Update-Server unterbrochen", true};
    default:
      return {"Übertragung fehlgeschlagen (libcurl-Fehler " +
              std::to_string(static_cast<int>(code)) + ")"};
  }
}

struct UrlParts {
  std::string scheme, host;
};

std::optional<UrlParts> url_parts(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(),
                                                        &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme},
                           std::pair{CURLUPART_HOST, &parts.host}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, 0) != CURLUE_OK) {
      // A file address has no host; without a scheme it is no address.
      if (part == CURLUPART_SCHEME) return std::nullopt;
      continue;
    }
    *out = text;
    curl_free(text);
  }
  for (char& c : parts.scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return parts;
}

// The loopback interface by address, or the one name that always means it
// (libcurl answers "localhost" itself, without asking a name server). A name
// that merely starts with "127." is someone else's host.
bool is_loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

// Removes a download's file unless it was handed on.
struct FileGuard {
  // Clearing path hands the file on; a nonempty path is unlinked on destruction.
  fs::path path;
  int fd = -1;
  ~FileGuard() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

MappedFile::MappedFile(const fs::path& path, std::uint64_t max_bytes) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The descriptor
  // is closed right after mapping, which leaves the mapping valid.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error_ = errno_text(errno);
    return;
  }
  map(fd, max_bytes);
  ::close(fd);
}

MappedFile::MappedFile(int fd, std::uint64_t max_bytes) { map(fd, max_bytes); }

void MappedFile::map(int fd, std::uint64_t max_bytes) {
  struct stat st {};
  // A zero-byte regular file is neither an error nor mapped: data_ and error_ both stay empty.
  // mmap does not accept a length of zero.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = "keine reguläre Datei";
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    error_ = "zu groß: " + std::to_string(st.st_size) + " Bytes (höchstens " +
             size_text(max_bytes) + ")";
    too_large_ = true;
  } else if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                     MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED)
      error_ = errno_text(errno);
    else
      data_ = {static_cast<const std::uint8_t*>(p),
               static_cast<std::size_t>(st.st_size)};
  }
}

MappedFile::~MappedFile() {
  if (!data_.empty())
    ::munmap(const_cast<std::uint8_t*>(data_.data()), data_.size());
}

void configure(UpdaterSettings s) {
  std::lock_guard g(g_settings_mutex);
  g_settings = std::move(s);
}

std::optional<UpdaterSettings> settings() {
  std::lock_guard g(g_settings_mutex);
  return g_settings;
}

namespace {
std::atomic<std::uint64_t> g_cancel_epoch{0};
// A cancel and the start of a replacement exclude each other: either the
// cancel comes first and the replacement does not start, or the cancel
// learns that it came too late.
std::mutex g_replacement_mutex;
int g_replacements = 0;
}  // namespace

std::uint64_t cancel_epoch() { return g_cancel_epoch.load(); }
// Every transfer captured an earlier epoch, so after the increment all of them see cancelled().
// Returns true only when no replacement has started, meaning the cancel came in time.
bool cancel_transfers() {
  std::lock_guard g(g_replacement_mutex);
  ++g_cancel_epoch;
  return g_replacements == 0;
}
bool cancelled(std::uint64_t since_epoch) {
  return g_cancel_epoch.load() != since_epoch;
}

// started_ stays false when a cancel has already moved the epoch. Under the same mutex as
// cancel_transfers, so the two cannot interleave.
Replacement::Replacement(std::uint64_t epoch) {
  std::lock_guard g(g_replacement_mutex);
  if (cancelled(epoch)) return;
  started_ = true;
  ++g_replacements;
}

Replacement::~Replacement() {
  if (!started_) return;
  std::lock_guard g(g_replacement_mutex);
  --g_replacements;
}

std::string url_refusal(const std::string& url) {
  const auto parts = url_parts(url);
  if (!parts) return "Ungültige Update-Adresse: " + url;
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && is_loopback(parts->host)) return {};
  return "Update-Adresse nicht erlaubt (nur HTTPS): " + url;
}

namespace {

// Whether a connection may be opened to this address: any address for
// https (the certificate vouches for the server), only the loopback
// interface for the local test server's http. Checked on the socket itself,
// so a name that resolves elsewhere is never connected to.
struct SocketRule {
  bool loopback_only = false;
  bool refused = false;
};

bool is_loopback_address(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// Called for each address libcurl tries. Returning CURL_SOCKET_BAD fails that connection, and
// refused lets http_request name the cause. SOCK_CLOEXEC keeps the socket from leaking into child
// processes.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* rule = static_cast<SocketRule*>(user);
  if (rule->loopback_only && !is_loopback_address(&address->addr)) {
    rule->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC,
                  address->protocol);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

}  // namespace

std::variant<HttpResponse, ServiceError> http_request(
    const std::string& url, const HttpOptions& options) {
  static CurlGlobal global;
  if (auto why = url_refusal(url); !why.empty()) return ServiceError{why};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                           &curl_easy_cleanup);
  if (!curl) return ServiceError{"HTTP-Client nicht verfügbar"};
  CURL* c = curl.get();
  const auto started = std::chrono::steady_clock::now();
  std::string address = url;
  // Redirects are followed here, not by libcurl, so that every target is
  // judged by the same rule as the first address before it is contacted.
  constexpr int kMaxRedirects = 5;
  // The handle is reused across hops so its connection cache survives, while curl_easy_reset
  // clears every option, callbacks included. That is why all options are set again on each pass.
  for (int hop = 0;; ++hop) {
    const bool local_http = url_parts(address)->scheme == "http";
    Transfer t{&options, {}};
    t.window_start = std::chrono::steady_clock::now();
    SocketRule rule{local_http};
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Restricts libcurl to the one scheme the address itself uses.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, local_http ? "http" : "https");
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &rule);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Folvane-Updater");
    if (options.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (options.timeout_ms > 0) {
      // The overall limit is shared across all hops. Example: 30,000 ms with 12,000 used gives the
      // next hop 18,000 ms. The floor of 1 ms matters because 0 would mean no limit to libcurl.
      const long used = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - started)
              .count());
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                       std::max(1L, options.timeout_ms - used));
    }
    if (options.connect_timeout_ms > 0)
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                       options.connect_timeout_ms);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Without this the progress callback is never called, and stall, rate and cancel checks would
    // not run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(c);
    // Callback flags are checked before rc because their aborts surface only as generic libcurl
    // codes.
    if (t.cancelled) return ServiceError{"Update abgebrochen"};
    if (rule.refused)
      return ServiceError{"Adresse nicht erlaubt: nur HTTPS wird verwendet (" +
                          address + " führt nicht zu diesem Rechner)"};
    if (t.too_large) {
      const std::string most =
          " (höchstens " + size_text(options.max_body) + ")";
      if (t.refused_announced)
        return ServiceError{
            "Update-Paket zu groß: " + *t.response.content_length +
            " Bytes angekündigt" + most};
      return ServiceError{"Update-Paket zu groß: mehr als " +
                          size_text(options.max_body) + " empfangen" + most};
    }
    if (t.stalled)
      return ServiceError{
          "Übertragung abgebrochen: " + std::to_string(options.stall_seconds) +
              " s lang keine Daten empfangen",
          true};
    if (t.too_slow)
      return ServiceError{
          "Übertragung abgebrochen: weniger als " +
              std::to_string(options.min_bytes_per_second) + " Bytes/s in " +
              std::to_string(options.rate_window_seconds) + " s empfangen",
          true};
    if (t.write_failed)
      return ServiceError{"Download nicht speicherbar: " +
                          errno_text(t.write_errno)};
    if (rc != CURLE_OK) {
      long os_errno = 0;
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - started)
              .count();
      // Within 100 ms of the limit the timeout counts as the overall one. Example: limit 30,000
      // ms, elapsed 29,950 ms.
      return transport_error(
          rc, os_errno, options,
          options.timeout_ms > 0 && elapsed + 100 >= options.timeout_ms);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
    char* next = nullptr;
    // A redirect status without a usable Location is returned as an ordinary response.
    // CURLINFO_REDIRECT_URL gives the resolved absolute target even though libcurl does not follow
    // it.
    if (!is_redirect(t.response.status) ||
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK ||
        next == nullptr)
      return std::move(t.response);
    // hop runs from 0, so five redirects are followed and a sixth is refused.
    if (hop == kMaxRedirects) return ServiceError{"Zu viele Weiterleitungen"};
    if (!url_refusal(next).empty())
      return ServiceError{"Adresse nicht erlaubt: nur HTTPS wird verwendet"};
    address = next;
  }
}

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
  // A release beats its pre-releases ("1.3.0" > "1.3.0-rc1"). Two pre-release parts are compared
  // as plain strings, byte by byte.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty();
  return a.pre > b.pre;
}

std::variant<Updater, ServiceError> Updater::build() {
  auto s = update::settings();
  if (!s) return ServiceError{"keine Update-Einstellungen"};
  if (s->endpoints.empty()) return ServiceError{"keine Update-Adresse"};
  // Placeholders are replaced by "x" only so the template parses as a URL. The real values are
  // filled in by check.
  for (std::string e : s->endpoints) {
    for (const char* field : {"{{target}}", "{{arch}}", "{{current_version}}"})
      replace_all(e, field, "x");
    if (auto why = url_refusal(e); !why.empty()) return ServiceError{why};
  }
  const minisign::Decoded key = minisign::decode_base64(s->pubkey);
  if (!key.error.empty() || key.bytes.empty())
    return ServiceError{"öffentlicher Schlüssel ungültig"};
  std::string key_text(key.bytes.begin(), key.bytes.end());
  // The decoded key text must have at least two lines; it is kept as text for minisign::verify and
  // trusted_comment.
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

std::variant<std::optional<Release>, ServiceError> Updater::check(
    std::uint64_t epoch) const {
  ServiceError last{"keine Update-Adresse"};
  // Endpoints are tried in order. Transport errors, non-2xx answers and unreadable manifests move
  // on to the next and remember the error; a cancel returns at once.
  for (std::string url : settings_.endpoints) {
    replace_all(url, "{{target}}", settings_.target);
    replace_all(url, "{{arch}}", settings_.arch);
    replace_all(url, "{{current_version}}", settings_.current_version);
    HttpOptions options;
    options.timeout_ms = 30000;
    options.stall_seconds = settings_.stall_seconds;
    options.max_body = 1 << 20;
    options.cancelled = [epoch] { return update::cancelled(epoch); };
    auto r = http_request(url, options);
    if (auto* e = std::get_if<ServiceError>(&r)) {
      if (cancelled(epoch)) return *e;
      last = *e;
      continue;
    }
    const HttpResponse& res = std::get<HttpResponse>(r);
    // 204 means the server has no update for these parameters.
    if (res.status == 204) return std::optional<Release>{};
    if (res.status < 200 || res.status >= 300) {
      last = {"Update-Server antwortete mit Status " +
              std::to_string(res.status)};
      continue;
    }
    // Parsed without exceptions: invalid JSON yields a discarded value, which is not an object.
    // Expected shape: {"version", "notes", "platforms": {"<target>-<arch>": {"url",
    // "signature"}}}.
    const auto manifest =
        nlohmann::json::parse(res.body.begin(), res.body.end(), nullptr, false);
    if (!manifest.is_object() || !manifest.contains("version") ||
        !manifest["version"].is_string()) {
      last = {"Ungültige Antwort des Update-Servers"};
      continue;
    }
    std::string version = manifest["version"].get<std::string>();
    if (!version.empty() && (version[0] == 'v' || version[0] == 'V'))
      version.erase(0, 1);
    if (!is_newer_version(version, settings_.current_version))
      return std::optional<Release>{};
    Release rel;
    rel.version = version;
    if (manifest.contains("notes") && manifest["notes"].is_string())
      rel.notes = manifest["notes"].get<std::string>();
    const std::string platform = settings_.target + "-" + settings_.arch;
    const auto platforms =
        manifest.value("platforms", nlohmann::json::object());
    // Faults from here on return at once instead of trying the next endpoint.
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
    rel.signature.assign(sig.bytes.begin(), sig.bytes.end());
    // The manifest's version is not signed: the one to install is the one
    // the maker signed, and a manifest that names another is not trusted.
    auto signed_ver = signed_version(rel.signature);
    if (auto* e = std::get_if<ServiceError>(&signed_ver)) return *e;
    const std::string& genuine = std::get<std::string>(signed_ver);
    // Both sides have a leading "v" stripped, so "v1.4.0" in the manifest matches "1.4.0" in the
    // signature.
    if (genuine != version)
      return ServiceError{"Update-Server nennt Version " + version +
                          ", signiert ist Version " + genuine};
    if (!is_newer_version(genuine, settings_.current_version))
      return ServiceError{"Signierte Version " + genuine +
                          " ist nicht neuer als die installierte Version " +
                          settings_.current_version};
    return std::optional<Release>(std::move(rel));
  }
  return last;
}

std::variant<fs::path, ServiceError> Updater::download(
    const std::string& url, const fs::path& folder, const Progress& progress,
    std::uint64_t epoch) const {
  // Beside the executable, so that putting it in place is a rename.
  std::string name = (folder / ".folvane-download-XXXXXX").string();
  FileGuard file;
  file.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (file.fd < 0)
    return ServiceError{"Download nicht speicherbar: " + errno_text(errno)};
  file.path = name;
  HttpOptions options;
  options.timeout_ms = settings_.max_download_seconds * 1000;
  options.stall_seconds = settings_.stall_seconds;
  options.min_bytes_per_second = settings_.min_bytes_per_second;
  options.rate_window_seconds = settings_.rate_window_seconds;
  options.cancelled = [epoch] { return update::cancelled(epoch); };
  options.max_body = settings_.max_download_bytes;
  options.body_fd = file.fd;
  options.progress = progress;
  auto r = http_request(url, options);
  if (auto* e = std::get_if<ServiceError>(&r)) return *e;
  const HttpResponse& res = std::get<HttpResponse>(r);
  if (!is_success(res.status))
    return ServiceError{"Download fehlgeschlagen: Status " +
                        std::to_string(res.status)};
  // fsync before close so the data is on disk before install renames it. The descriptor is marked
  // closed either way, so FileGuard does not close it twice.
  if (::fsync(file.fd) != 0 || ::close(file.fd) != 0) {
    file.fd = -1;
    return ServiceError{"Download nicht speicherbar: " + errno_text(errno)};
  }
  file.fd = -1;
  // Clearing the guard's path keeps the file and hands its path to the caller.
  return std::exchange(file.path, {});
}

std::string Updater::verify(std::span<const std::uint8_t> data,
                            const std::string& signature_text) const {
  return minisign::verify(data, key_text_, signature_text);
}

std::string Updater::verify_file(const fs::path& file,
                                 const std::string& signature_text) const {
  MappedFile mapped(file, settings_.max_download_bytes);
  // error() then reads "zu groß: ..." from MappedFile::map, giving "Update-Paket zu groß: ...".
  if (mapped.too_large()) return "Update-Paket " + mapped.error();
  if (!mapped.error().empty()) return "Datei nicht lesbar: " + mapped.error();
  return verify(mapped.data(), signature_text);
}

std::variant<std::string, ServiceError> Updater::signed_version(
    const std::string& signature_text) const {
  std::string comment;
  if (auto why = minisign::trusted_comment(key_text_, signature_text, comment);
      !why.empty())
    return ServiceError{"Signatur der Update-Antwort ungültig: " + why};
  auto version = minisign::comment_field(comment, "version");
  if (!version || version->empty())
    return ServiceError{"Signatur nennt keine Version"};
  // Stripped like the manifest's version in check, so the two compare equal.
  if ((*version)[0] == 'v' || (*version)[0] == 'V') version->erase(0, 1);
  return *version;
}

std::optional<ServiceError> Updater::install(
    const fs::path& package, const Replacement& replacement) const {
  // The package is removed on every failure; the guard is cleared only after a successful rename.
  FileGuard left{package};
  if (!replacement) return ServiceError{"Update abgebrochen"};
  auto exe = executable_path();
  if (auto* why = std::get_if<std::string>(&exe))
    return ServiceError{"exe-Pfad nicht ermittelbar: " + *why};
  const fs::path& target = std::get<fs::path>(exe);
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return ServiceError{"Neue Datei nicht lesbar: " + errno_text(errno)};
  unsigned char magic[4] = {};
  const bool elf = ::read(fd, magic, 4) == 4 && magic[0] == 0x7F &&
                   magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
  struct stat st {};
  mode_t mode = 0755;
  // Copies the current executable's permission bits, or uses 0755 when it cannot be read.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // The mode is set explicitly: the umask must not take the execute bits.
  const bool moded = ::fchmod(fd, mode) == 0;
  // errno is saved before close, which could overwrite it.
  const int e = errno;
  ::close(fd);
  if (!elf) return ServiceError{"Update-Paket ist kein ausführbares Programm"};
  if (!moded)
    return ServiceError{"Neue Datei nicht schreibbar: " + errno_text(e)};
  std::error_code ec;
  // A rename replaces the target as one step, without writing into the running file.
  fs::rename(package, target, ec);
  if (ec) return ServiceError{"Datei nicht ersetzbar: " + os_error_text(ec)};
  left.path.clear();
  return std::nullopt;
}

std::variant<fs::path, std::string> executable_path() {
  // A configured executable path takes precedence over /proc/self/exe.
  if (auto s = settings(); s && !s->executable.empty())
    return fs::path(s->executable);
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error_text(ec);
  return p;
}

// Example: "/opt/folvane/folvane" gives "/opt/folvane/folvane.backup"; "app.bin" gives
// "app.backup".
fs::path sibling_with_extension(const fs::path& exe, const std::string& ext) {
  fs::path p = exe;
  p.replace_extension(ext);
  return p;
}

std::optional<std::string> write_with_mode_of(const fs::path& path,
                                              const Bytes& bytes,
                                              const fs::path& mode_from) {
  struct stat st {};
  mode_t mode = 0755;
  // Falls back to 0755 when mode_from cannot be read.
  if (::stat(mode_from.c_str(), &st) == 0) mode = st.st_mode & 07777;
  ::unlink(path.c_str());
  // The unlink means O_CREAT makes a new file with mode 0700 rather than truncating an existing
  // one. O_NOFOLLOW refuses a link placed at the path.
  const int fd =
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return errno_text(errno);
  std::size_t done = 0;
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
  // A failed close reports the error but leaves the written file in place.
  if (::close(fd) != 0) return errno_text(errno);
  return std::nullopt;
}

std::variant<fs::path, std::string> create_update_backup() {
  auto exe = executable_path();
  if (auto* why = std::get_if<std::string>(&exe))
    return "Konnte exe-Pfad nicht ermitteln: " + *why;
  const fs::path& target = std::get<fs::path>(exe);
  const fs::path backup = sibling_with_extension(target, "backup");
  Bytes data;
  // The program is copied, not moved, so the executable stays in place while the update runs.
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

std::optional<std::string> self_update_blocked(const fs::path& exe) {
  const fs::path folder =
      exe.parent_path().empty() ? fs::path(".") : exe.parent_path();
  // Install and backup create and rename files in this folder, so it must be writable. access
  // checks with the real user and group IDs.
  if (::access(folder.c_str(), W_OK) == 0) return std::nullopt;
  return "Folvane kann sich nicht selbst aktualisieren: Der Programmordner " +
         folder.string() +
         " ist schreibgeschützt (das Programm wurde über die Paketverwaltung "
         "installiert). Bitte aktualisieren Sie es über die Paketverwaltung.";
}

}  // namespace folvane::app::update
