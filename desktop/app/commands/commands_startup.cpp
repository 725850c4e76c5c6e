/*
 * Collects start-up data for the page and registers four commands that serve it. Launches add
 * paths to a queue file in the temporary folder with append_to_merge_queue. The page empties that
 * queue through take_merge_queue, which renames the file, reads it under the file lock, deletes it
 * and passes the text to parse_merge_queue. Appenders and the reader meet only at the file name
 * and the flock on its inode. The file also posts notifications through sinks that support them
 * and builds the notice list from a static table.
 */
#include "commands_startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "command_table.h"
#include "file_io.h"
#include "folvane/base/log.h"
// Written by the shell's build; a build without the window shell has no
// version texts for the components.
#if __has_include("third_party_versions.h")
#include "third_party_versions.h"
#else
// The version text that every component falls back to when the generated header is absent, so the
// notice table still compiles.
#define FOLVANE_VERSION_UNKNOWN "unbekannt"
#define FOLVANE_PDFIUM_VERSION FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_QPDF FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_OPENSSL FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_GTK FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_GLIB FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_WEBKIT FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_SOUP FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_CAIRO FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_PCRE2 FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_ICU FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_SPNG FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_PNG FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_TURBOJPEG FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_ZLIB FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_BROTLI FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_SODIUM FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_CURL FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_SPDLOG FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_FMT FOLVANE_VERSION_UNKNOWN
#define FOLVANE_VERSION_JSON FOLVANE_VERSION_UNKNOWN
#endif

namespace folvane::app {
namespace {

constexpr const char* kLogTarget = "folvane_desktop";

// U8_NEXT sets c to a negative value on an ill-formed sequence, so the first bad byte rejects the
// whole string; an empty string counts as valid.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Opens a fixed name in the shared temporary folder: no symbolic link, a
// regular file owned by this user. Opened without blocking, so that a FIFO
// planted under the name is refused instead of waiting for its other end.
int open_private(const std::string& path, int flags) {
  // O_NOFOLLOW makes the open fail when the final name is a symbolic link; mode 0600 applies only
  // when the file is created here.
  const int fd =
      ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // O_NONBLOCK is cleared only after the checks pass, so later reads and writes block normally; a
  // failing fcntl refuses the file like a failed check.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    // Set after close, so every refusal reaches the caller as EPERM, whichever check failed.
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Loops over short writes and retries EINTR, so the whole text goes out in one locked section or
// the call reports failure.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool show_notification(const std::shared_ptr<EventSink>& sink,
                       const std::string& title, const std::string& body) {
  // A null sink or a sink without notification support both fail the cast, so both give false.
  auto* notifier = dynamic_cast<NotificationSink*>(sink.get());
  if (notifier == nullptr) return false;
  try {
    notifier->notify(title, body);
  } catch (...) {
    return false;
  }
  return true;
}

std::string merge_queue_path() {
  std::string dir = temp_dir();
  // Adds a slash only when missing: "/tmp" and "/tmp/" both give "/tmp/folvane_merge_queue.txt";
  // an empty folder leaves the bare name.
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir + "folvane_merge_queue.txt";
}

bool append_to_merge_queue(const std::vector<std::string>& paths,
                           const std::string& queue_file) {
  // The text is built before locking so that the lock covers a single write of all lines.
  std::string text;
  for (const auto& p : paths) {
    if (!valid_utf8(p) || p.find_first_of("\r\n") != std::string::npos) {
      log::warn(kLogTarget,
                "Pfad für die Zusammenführung übersprungen "
                "(kein gültiger UTF-8-Text oder Zeilenumbruch)");
      continue;
    }
    text += p;
    text += '\n';
  }
  // The reader renames the queue away before it reads. Appending under the
  // file lock to the inode that still carries the queue's name means an
  // entry lands either in the queue the reader takes (it waits for the lock)
  // or in a fresh queue; retries cover a reader taking it meanwhile.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Each failed open ends the call at once; only a queue renamed away by a reader leads to
    // another attempt.
    const int fd = open_private(queue_file, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    // Retries only while interrupted by a signal.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat by_fd {
    }, by_name{};
    // Compares the inode held open with the inode the name points to now. If a reader renamed the
    // queue between open and lock, they differ (or lstat fails), and the next attempt creates a
    // new queue under the name.
    const bool current = ::fstat(fd, &by_fd) == 0 &&
                         ::lstat(queue_file.c_str(), &by_name) == 0 &&
                         by_fd.st_dev == by_name.st_dev &&
                         by_fd.st_ino == by_name.st_ino;
    if (!current) {
      ::close(fd);
      continue;
    }
    const bool ok = write_all(fd, text);
    ::close(fd);
    // Closing releases the lock, which lets a waiting reader go on.
    return ok;
  }
  return false;
}

std::vector<std::string> take_merge_queue(const std::string& queue_file) {
  // The pid keeps names apart across processes and the counter keeps them apart within one, e.g.
  // "queue.txt.4242.0.taken", then ".4242.1.taken".
  static std::atomic<unsigned> counter{0};
  const std::string taken = queue_file + "." + std::to_string(::getpid()) +
                            "." + std::to_string(counter++) + ".taken";
  // No queue under the name (nothing appended since the last take) makes the rename fail, giving
  // no entries.
  if (::rename(queue_file.c_str(), taken.c_str()) != 0) return {};
  std::string text;
  // If the renamed file cannot be opened, text stays empty and the file is still unlinked, so its
  // entries are lost.
  const int fd = open_private(taken, O_RDONLY);
  if (fd >= 0) {
    // Wait for a launch that is still writing its entries.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is retried; end of file or another error ends the loop with
      // what was read so far.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  ::unlink(taken.c_str());
  // Parsing runs even on empty text and then yields an empty list.
  return parse_merge_queue(text);
}

// Example: "a\r\n  b \n\nc" gives "a", "b", "c": the "\r" is removed, the spaces are trimmed, the
// empty line is dropped and the last line counts without a final "\n".
std::vector<std::string> parse_merge_queue(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Removes only one "\r", and only at the end of the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!valid_utf8(line)) {
      log::warn(kLogTarget,
                "Ungültige Zeile in der Zusammenführungsliste "
                "übersprungen");
      continue;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(line.data());
    int32_t b = 0;
    int32_t e = static_cast<int32_t>(line.size());
    // Trims from the front one code point at a time; the line was validated above, so U8_NEXT
    // meets no ill-formed sequence here.
    while (b < e) {
      int32_t i = b;
      UChar32 c;
      U8_NEXT(p, i, e, c);
      if (!u_isUWhiteSpace(c)) break;
      b = i;
    }
    // Trims from the back with U8_PREV, which never steps below b, so the two loops cannot cross.
    while (e > b) {
      int32_t i = e;
      UChar32 c;
      U8_PREV(p, b, i, c);
      if (!u_isUWhiteSpace(c)) break;
      e = i;
    }
    // A line made only of white space ends with e == b and is dropped.
    if (e > b) out.emplace_back(line.substr(b, e - b));
  }
  return out;
}

nlohmann::ordered_json third_party_licenses() {
  struct Entry {
    const char* name;
    const char* version;
    const char* license;
    const char* url;
    const char* description;
  };
  // Only what the program links or loads: a component joins this list with
  // the change that makes the program use it.
  static const Entry kEntries[] = {
      {"PDFium", FOLVANE_PDFIUM_VERSION, "Apache-2.0, BSD",
       "https://www.npmjs.com/package/@craftlions/pdfium-rs-linux-x64-gnu",
       "PDF-Rendering-Engine von Google Chromium"},
      {"qpdf", FOLVANE_VERSION_QPDF, "Apache-2.0",
       "https://qpdf.sourceforge.io",
       "PDF-Objektmodell: Lesen und Schreiben der Dokumentstruktur"},
      {"OpenSSL", FOLVANE_VERSION_OPENSSL, "Apache-2.0",
       "https://www.openssl.org",
       "Kryptografie: Hashes, Signaturen, Zertifikate, Verschlüsselung"},
      {"GTK", FOLVANE_VERSION_GTK, "LGPL-2.1-or-later", "https://www.gtk.org",
       "Fenster, Dialoge und Ereignisschleife"},
      {"GLib", FOLVANE_VERSION_GLIB, "LGPL-2.1-or-later",
       "https://gitlab.gnome.org/GNOME/glib",
       "Einzelinstanz, Systembenachrichtigungen und Hilfsfunktionen"},
      {"WebKitGTK", FOLVANE_VERSION_WEBKIT, "LGPL-2.1, BSD-2-Clause",
       "https://webkitgtk.org", "Web-Engine der Programmoberfläche"},
      {"libsoup", FOLVANE_VERSION_SOUP, "LGPL-2.1-or-later",
       "https://libsoup.gnome.org", "HTTP-Bibliothek der Web-Engine"},
      {"cairo", FOLVANE_VERSION_CAIRO, "LGPL-2.1 OR MPL-1.1",
       "https://www.cairographics.org", "2D-Grafikbibliothek"},
      {"PCRE2", FOLVANE_VERSION_PCRE2, "BSD-3-Clause", "https://www.pcre.org",
       "Reguläre Ausdrücke"},
      {"ICU", FOLVANE_VERSION_ICU, "Unicode-DFS-2016",
       "https://icu.unicode.org",
       "Unicode-Textverarbeitung: Groß- und Kleinschreibung, Zeichenklassen"},
      {"libspng", FOLVANE_VERSION_SPNG, "BSD-2-Clause", "https://libspng.org",
       "PNG-Dekodierung und -Kodierung"},
      {"libpng", FOLVANE_VERSION_PNG, "libpng-2.0",
       "http://www.libpng.org/pub/png/libpng.html", "PNG-Bildformat"},
      {"libjpeg-turbo", FOLVANE_VERSION_TURBOJPEG,
       "IJG AND BSD-3-Clause AND Zlib", "https://libjpeg-turbo.org",
       "JPEG-Dekodierung und -Kodierung"},
      {"zlib", FOLVANE_VERSION_ZLIB, "Zlib", "https://zlib.net",
       "DEFLATE- und zlib-Kompression"},
      {"Brotli", FOLVANE_VERSION_BROTLI, "MIT",
       "https://github.com/google/brotli",
       "Kompression der eingebetteten Programmoberfläche"},
      {"spdlog", FOLVANE_VERSION_SPDLOG, "MIT",
       "https://github.com/gabime/spdlog", "Strukturierte Protokollierung"},
      {"{fmt}", FOLVANE_VERSION_FMT, "MIT", "https://fmt.dev",
       "Textformatierung der Protokollierung"},
      {"JSON for Modern C++", FOLVANE_VERSION_JSON, "MIT",
       "https://json.nlohmann.me", "JSON lesen und schreiben"},
  };
  // With ordered_json, each record keeps its keys in insertion order, so the page sees name,
  // version, license, url, description.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : kEntries) {
    nlohmann::ordered_json rec;
    rec["name"] = e.name;
    rec["version"] = e.version;
    rec["license"] = e.license;
    rec["url"] = e.url;
    rec["description"] = e.description;
    out.push_back(std::move(rec));
  }
  return out;
}

void register_startup_commands(CommandTable& table) {
  // Each call empties the queue at the default path, so a second call returns nothing until
  // another launch appends.
  table.add("get_pending_merge_files", [](CommandContext&) {
    Json out = Json::array();
    for (auto& p : take_merge_queue()) out.push_back(std::move(p));
    return out;
  });
  // Always the same fixed answer, whatever the context.
  table.add("get_install_method",
            [](CommandContext&) { return Json("standalone"); });
  table.add("get_third_party_licenses",
            [](CommandContext&) { return third_party_licenses(); });
  // The desktop has no jump list: the recent files are read and dropped.
  table.add("update_jump_list", {"paths"},
            [](CommandContext&, std::vector<std::string>) {});
}

}  // namespace folvane::app
