/*
 * Finds the folder of Tesseract's language files, keeps the download settings behind a lock and
 * fetches one language file over HTTP with libcurl. kLanguages is the single list of codes: the
 * dialog offers its first ten, is_known_ocr_language() accepts any of them, and
 * language_download_url() turns a code into a URL. tessdata_dir() picks the folder and writes it
 * to TESSDATA_PREFIX, so later calls find it there. download_ocr_model() fills one Transfer
 * through three libcurl callbacks and turns the Transfer and libcurl's result into either the body
 * or a single CommandError.
 */
#include "ocr_language_data.h"

#include <curl/curl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "command_error.h"
#include "file_io.h"
#include "folvane/base/utf.h"

#ifndef FOLVANE_APP_IDENTIFIER
// The build may define its own; the value names the application's folder under the XDG data
// folder.
#define FOLVANE_APP_IDENTIFIER "de.folvane.Folvane"
#endif

namespace folvane::app {

namespace {

// Each code is a file name: language_download_url() appends ".traineddata".
constexpr OcrLanguage kLanguages[] = {
    {"deu", "Deutsch"},
    {"eng", "Englisch"},
    {"fra", "Französisch"},
    {"spa", "Spanisch"},
    {"ita", "Italienisch"},
    {"por", "Portugiesisch"},
    {"nld", "Niederländisch"},
    {"pol", "Polnisch"},
    {"chi_sim", "Chinesisch (vereinfacht)"},
    {"jpn", "Japanisch"},
    {"rus", "Russisch"},
    {"ara", "Arabisch"},
    {"hin", "Hindi"},
    {"kor", "Koreanisch"},
    {"tur", "Türkisch"},
    {"vie", "Vietnamesisch"},
    {"tha", "Thailändisch"},
    {"swe", "Schwedisch"},
    {"nor", "Norwegisch"},
    {"dan", "Dänisch"},
    {"fin", "Finnisch"},
    {"ces", "Tschechisch"},
    {"ron", "Rumänisch"},
    {"hun", "Ungarisch"},
    {"ell", "Griechisch"},
    {"heb", "Hebräisch"},
    {"ukr", "Ukrainisch"},
    {"cat", "Katalanisch"},
    {"hrv", "Kroatisch"},
    {"bul", "Bulgarisch"},
    {"slk", "Slowakisch"},
    {"slv", "Slowenisch"},
    {"lit", "Litauisch"},
    {"lav", "Lettisch"},
    {"est", "Estnisch"},
    {"srp", "Serbisch"},
    {"ind", "Indonesisch"},
    {"msa", "Malaiisch"},
};

// The recognition dialog offers the head of the table (deu to jpn); the
// table's order is fixed, so the offer cannot shift.
constexpr std::size_t kOfferedCount = 10;

constexpr const char* kPrefixVariable = "TESSDATA_PREFIX";
constexpr std::size_t kMaxRedirects = 10;

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// HOME is used when it is set and not empty; otherwise the passwd entry of the real user id is
// used. If getpwuid_r fails, for instance because the entry does not fit in 4096 bytes, the result
// is nullopt.
std::optional<std::string> home_dir() {
  if (auto home = get_env("HOME"); home && !home->empty()) return home;
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 &&
      found && found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

// The application's data folder under the XDG rules: $XDG_DATA_HOME when it
// is an absolute path, else ~/.local/share.
std::optional<std::string> xdg_data_home() {
  if (auto xdg = get_env("XDG_DATA_HOME");
      xdg && !xdg->empty() && xdg->front() == '/')
    return xdg;
  if (auto home = home_dir()) return *home + "/.local/share";
  return std::nullopt;
}

// The settings are copied out and replaced whole under the lock, so a reader never sees half of an
// update.
std::mutex g_settings_lock;
LanguageDownloadSettings g_settings;

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};

using Clock = std::chrono::steady_clock;

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  // The limit applies to each phase on its own: from the start until the final head, and again
  // from the final head to the end of the body.
  std::chrono::milliseconds limit{};
  Clock::time_point phase_start = Clock::now();
  bool head_done = false;  // the final response head has arrived
  // saw_location and line_code describe only the head being received; each status line resets
  // them.
  bool saw_location = false;
  long line_code = 0;  // status code of the head being received
  long status = 0;
  bool timed_out = false;
  Bytes body;
};

// Only line is lowered, so prefix must be given in lower case.
bool starts_with_nocase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count,
                      void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // For "HTTP/2 200", the blank is at index 6 and the digits give 200. Digits stop at the first
  // non-digit or once the value reaches 100000, so a long run cannot overflow.
  if (starts_with_nocase(line, "http/")) {
    // "HTTP/1.1 404 Not Found", "HTTP/2 200": the code follows the first
    // blank.
    t.saw_location = false;
    t.line_code = 0;
    const auto blank = line.find(' ');
    for (std::size_t i = blank == std::string_view::npos ? line.size()
                                                         : blank + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9' &&
         t.line_code < 100000;
         ++i)
      t.line_code = t.line_code * 10 + (line[i] - '0');
  } else if (starts_with_nocase(line, "location:")) {
    t.saw_location = true;
  } else if (line == "\r\n" || line == "\n") {
    // A blank line ends a head. A 1xx head is followed by another head, and a 3xx head with
    // Location is a redirect that libcurl follows. Any other head is final, including a 3xx
    // without Location.
    const long code = t.line_code;
    const bool interim = code >= 100 && code < 200;
    const bool redirect = code >= 300 && code < 400 && t.saw_location;
    if (!interim && !redirect) {
      // The final head: the body's own time limit starts now. A failure
      // status ends the transfer here; its body is of no use.
      t.head_done = true;
      t.status = code;
      t.phase_start = Clock::now();
      // Returning less than n makes libcurl stop the transfer with an error. The caller checks
      // status before that error, so the user sees the HTTP status.
      if (code < 200 || code > 299) return 0;
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count,
                    void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // No exception may leave this C callback, so a failed allocation becomes the short return that
  // stops libcurl.
  try {
    t.body.insert(t.body.end(), data, data + n);
  } catch (...) {
    return 0;  // out of memory: the transfer fails
  }
  return n;
}

// A nonzero return aborts the transfer; timed_out lets the caller tell this abort from others.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (Clock::now() - t.phase_start > t.limit) {
    t.timed_out = true;
    return 1;
  }
  return 0;
}

std::string scheme_of(const std::string& url) {
  const auto colon = url.find("://");
  return colon == std::string::npos ? std::string() : url.substr(0, colon);
}

}  // namespace

std::span<const OcrLanguage> ocr_language_table() { return kLanguages; }
std::span<const OcrLanguage> offered_ocr_languages() {
  return std::span<const OcrLanguage>(kLanguages).first(kOfferedCount);
}

bool is_known_ocr_language(std::string_view code) {
  for (const auto& l : kLanguages)
    if (code == l.code) return true;
  return false;
}

// An executable in /usr/bin gives /usr/lib/folvane when that folder exists; otherwise the
// executable's own folder is used.
std::optional<std::string> resource_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  const fs::path installed = exe.parent_path() / ".." / "lib" / "folvane";
  if (fs::is_directory(installed, ec))
    return installed.lexically_normal().string();
  return exe.parent_path().string();
}

void set_tessdata_prefix(const std::string& path) {
  set_env(kPrefixVariable, path);
}

// The search order is a TESSDATA_PREFIX that is valid UTF-8 and an existing folder, then the
// resources' tessdata, then the XDG folder (taken even when it does not exist yet), then the
// working folder. The result is written back to TESSDATA_PREFIX. While the XDG folder is missing,
// each call resolves again.
std::string tessdata_dir() {
  if (auto prefix = get_env(kPrefixVariable);
      prefix && utf::is_valid_utf8(*prefix) && !prefix->empty() &&
      is_directory(*prefix))
    return *prefix;

  std::string dir;
  if (auto res = resource_dir(); res && is_directory(*res + "/tessdata")) {
    dir = *res + "/tessdata";
  } else if (auto data = xdg_data_home()) {
    dir = *data + "/" FOLVANE_APP_IDENTIFIER "/tessdata";
  } else {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    dir = (ec ? std::string(".") : cwd.string()) + "/tessdata";
  }
  if (utf::is_valid_utf8(dir)) set_tessdata_prefix(dir);
  return dir;
}

LanguageDownloadSettings language_download_settings() {
  std::lock_guard guard(g_settings_lock);
  return g_settings;
}

void set_language_download_settings(LanguageDownloadSettings settings) {
  std::lock_guard guard(g_settings_lock);
  g_settings = std::move(settings);
}

// With base_url "B" and lang "deu", the URL is
// "B/tesseract-ocr/tessdata_fast/raw/main/deu.traineddata". base_url is used as it is.
std::string language_download_url(const LanguageDownloadSettings& settings,
                                  std::string_view lang) {
  return settings.base_url + "/tesseract-ocr/tessdata_fast/raw/main/" +
         std::string(lang) + ".traineddata";
}

// 404 gives "404 Not Found"; a code missing from the table, such as 0, gives "0 <unknown status
// code>".
std::string http_status_text(long code) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, text] : kReasons)
    if (c == code) return std::to_string(code) + " " + text;
  return std::to_string(code) + " <unknown status code>";
}

Bytes download_ocr_model(const std::string& url,
                         std::chrono::milliseconds time_limit) {
  // curl_global_init is not thread-safe and must run before any handle exists.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl)
    throw CommandError(
        "HTTP-Client-Fehler: libcurl konnte nicht eingerichtet werden");

  Transfer t;
  t.limit = time_limit;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Redirects stay on the URL's own scheme: an HTTPS download is never
  // continued over plain HTTP.
  const std::string scheme = scheme_of(url);
  CURL* c = curl.get();
  // libcurl fills errbuf only after CURLOPT_ERRORBUFFER has taken effect, so a failure of an
  // earlier option gives the fallback text. NOPROGRESS 0 is what lets on_progress be called.
  const bool set_up =
      curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str()) ==
          CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_MAXREDIRS,
                       static_cast<long>(kMaxRedirects)) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      // A proxy's answer to CONNECT is no answer of the server.
      curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!set_up)
    throw CommandError(std::string("HTTP-Client-Fehler: ") +
                       (*errbuf ? errbuf : "ungültige Einstellung"));

  // The checks run in this order: a failure status of the final head (whose abort also fails rc),
  // then libcurl's error, then a transfer without a final head, then an empty body.
  const CURLcode rc = curl_easy_perform(c);
  const bool status_ok = t.status >= 200 && t.status <= 299;
  if (t.head_done && !status_ok)
    throw CommandError("Download-Fehler: HTTP " + http_status_text(t.status));
  if (rc != CURLE_OK) {
    std::string message;
    // Only on_progress sets timed_out. head_done tells whether the limit ran out waiting for the
    // answer or during the body.
    if (t.timed_out)
      message = "Operation timed out: no " +
                std::string(t.head_done ? "complete body" : "response") +
                " within " + std::to_string(time_limit.count()) +
                " milliseconds";
    else
      message = *errbuf ? errbuf : curl_easy_strerror(rc);
    throw CommandError((t.head_done ? "Download-Daten konnten nicht gelesen "
                                      "werden: "
                                    : "Download fehlgeschlagen: ") +
                       message);
  }
  // Here libcurl succeeded but no head counted as final, so the code libcurl recorded is shown, or
  // 0 when there is none.
  if (!t.head_done) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    throw CommandError("Download-Fehler: HTTP " + http_status_text(code));
  }
  if (t.body.empty())
    throw CommandError(
        "Download-Daten konnten nicht gelesen werden: Der Server hat eine "
        "leere Datei geliefert");
  return std::move(t.body);
}

}  // namespace folvane::app
