// Text recognition: the language-data folder and its downloads, scan-page
// detection, recognition runs (the program holds no recognition engine, so
// every recognition reports "Feature nicht verfügbar: ocr") and invisible
// text layers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_error.h"
#include "command_frame.h"
#include "command_table.h"
#include "commands_startup.h"
#include "file_io.h"
#include "folvane/base/error.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/utf.h"
#include "json_reply.h"
#include "ocr_language_data.h"
#include "protection.h"
#include "state.h"

namespace folvane::app {

// A page text to lay invisibly over its page, given by the page as
// {"page_index", "text"} or as the pair [page_index, text].
template <>
struct ArgTraits<OcrLayerPage> {
  static OcrLayerPage read(const Json& v) {
    if (v.is_array()) {
      const std::vector<Json> f = read_tuple_record(v, "OcrLayerPage", 2);
      return {ArgTraits<std::size_t>::read(f[0]),
              ArgTraits<std::string>::read(f[1])};
    }
    RecordReader r(v, "OcrLayerPage");
    return {r.field<std::size_t>("page_index"), r.field<std::string>("text")};
  }
};

namespace {

constexpr const char* kDownloadEvent = "ocr-download-progress";
constexpr const char* kProgressEvent = "ocr-progress";
// Pages of text below this many bytes (after trimming) count as scans.
constexpr std::size_t kScanTextBytes = 20;
// Runs of more pages than this end with a system notification.
constexpr std::size_t kNotifyAbovePages = 3;

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The extension of a file name: the text after its last dot, where a dot
// that begins the name does not count.
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::uint64_t tessdata_total_size(const std::string& dir) {
  namespace fs = std::filesystem;
  if (!path_exists(dir)) return 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec)
    throw CommandError("Fehler beim Lesen des tessdata-Verzeichnisses: " +
                       os_error_text(ec));
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (extension_of(name) != "traineddata") continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_size > 0)
      total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

void require_known(const std::string& lang) {
  if (!is_known_ocr_language(lang))
    throw CommandError("Unbekannte Sprache: " + lang);
}

Json download_event(const std::string& lang, const char* status) {
  Json j = Json::object();
  j["lang"] = lang;
  j["status"] = status;
  return j;
}

std::string download_language(CommandContext& ctx, const std::string& lang) {
  require_known(lang);
  const std::string dir = tessdata_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    throw CommandError("tessdata-Verzeichnis konnte nicht erstellt werden: " +
                       os_error_text(ec));
  const std::string target = dir + "/" + lang + ".traineddata";
  if (path_exists(target)) return lang + " ist bereits installiert";

  const LanguageDownloadSettings settings = language_download_settings();
  ctx.emit_json_event(kDownloadEvent, download_event(lang, "downloading"));
  Bytes body;
  try {
    body = download_ocr_model(language_download_url(settings, lang),
                              settings.time_limit);
  } catch (const CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw CommandError("Task-Fehler: " + failure_text(e));
  }
  // Written beside the target under a temporary name and renamed over it:
  // a failed write never leaves a partial file that would count as an
  // installed language.
  if (auto wec = replace_file(target, body))
    throw CommandError("Datei konnte nicht gespeichert werden: " +
                       os_error_text(wec));
  ctx.emit_json_event(kDownloadEvent, download_event(lang, "done"));

  const auto prefix = get_env("TESSDATA_PREFIX");
  if (!prefix || !utf::is_valid_utf8(*prefix))
    set_tessdata_prefix(utf::is_valid_utf8(dir) ? dir : ".");
  return lang + ".traineddata heruntergeladen (" +
         std::to_string(body.size() >> 10) + " KB)";
}

// A page is a scan when it holds less than 20 bytes of text of its own, or
// when its text cannot be read at all.
bool is_scan_page(const PdfEngine& engine, ByteView doc, std::size_t page) {
  try {
    return utf::trim_unicode_space(engine.extract_page_text(doc, page)).size() <
           kScanTextBytes;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return true;
  }
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

Json progress_event(std::size_t done, std::optional<std::size_t> page,
                    std::size_t total) {
  Json j = Json::object();
  j["done"] = done;
  j["page"] = page ? Json(*page) : Json(nullptr);
  j["total"] = total;
  return j;
}

Json run_ocr(CommandContext& ctx, const std::vector<std::size_t>& pages,
             bool scan_only) {
  // One private copy; the document lock is held only while it is made.
  const Bytes doc = ctx.state().lock_document().copy();
  const PdfEngine& engine = ctx.engine();
  const std::size_t count = engine.page_count(doc);

  std::vector<std::size_t> selection;
  if (pages.empty()) {
    for (std::size_t i = 0; i < count; ++i) selection.push_back(i);
  } else {
    for (std::size_t p : pages)
      if (p < count) selection.push_back(p);
  }
  const std::size_t n = selection.size();
  // Without a recognition engine every recognition ends in this error.
  const std::string entry_text =
      "[OCR fehlgeschlagen: " +
      std::string(FolvaneError::feature_unavailable("ocr").what()) + "]";
  const std::size_t entry_chars = code_points(entry_text);

  Json entries = Json::array();
  std::size_t total_chars = 0;
  std::size_t scan_pages = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t page = selection[k];
    ctx.emit_json_event(kProgressEvent, progress_event(k, page, n));
    const bool scan = is_scan_page(engine, doc, page);
    if (scan) ++scan_pages;
    if (scan_only && !scan) continue;
    Json entry = Json::object();
    entry["page"] = page;
    entry["text"] = entry_text;
    entry["char_count"] = entry_chars;
    entry["was_scan"] = scan;
    entries.push_back(std::move(entry));
    total_chars += entry_chars;
  }
  ctx.emit_json_event(kProgressEvent, progress_event(n, std::nullopt, n));
  if (n > kNotifyAbovePages)
    show_notification(ctx.sink(), "Folvane — OCR abgeschlossen",
                      std::to_string(n) + " Seite(n) erkannt, " +
                          std::to_string(total_chars) + " Zeichen extrahiert.");

  Json result = Json::object();
  result["pages"] = std::move(entries);
  result["total_chars"] = total_chars;
  result["scan_pages_count"] = scan_pages;
  return result;
}

// The recognition commands that need a recognition engine: after the
// document check they can only report that there is none.
[[noreturn]] void recognition_unavailable(EditorState& state) {
  state.lock_document().require();
  throw FolvaneError::feature_unavailable("ocr");
}

}  // namespace

void register_ocr_commands(CommandTable& table) {
  table.add("get_ocr_languages", [](CommandContext&) {
    Json list = Json::array();
    for (const auto& l : offered_ocr_languages())
      list.push_back(Json::array({l.code, l.name}));
    return list;
  });

  table.add("list_ocr_language_status", [](CommandContext&) {
    const std::string dir = tessdata_dir();
    Json list = Json::array();
    for (const auto& l : ocr_language_table()) {
      Json j = Json::object();
      j["code"] = l.code;
      j["name"] = l.name;
      j["installed"] =
          path_exists(dir + "/" + std::string(l.code) + ".traineddata");
      list.push_back(std::move(j));
    }
    return list;
  });

  table.add("get_tessdata_total_size", [](CommandContext&) {
    return tessdata_total_size(tessdata_dir());
  });

  table.add(
      "delete_ocr_language", {"lang"}, [](CommandContext&, std::string lang) {
        require_known(lang);
        const std::string file = tessdata_dir() + "/" + lang + ".traineddata";
        if (!path_exists(file))
          throw CommandError(lang + " ist nicht installiert");
        if (::unlink(file.c_str()) != 0)
          throw CommandError("Konnte " + lang + ".traineddata nicht löschen: " +
                             os_error_text(errno));
        return lang + ".traineddata gelöscht";
      });

  table.add_task("download_ocr_language", {"lang"},
                 [](CommandContext& ctx, std::string lang) {
                   return download_language(ctx, lang);
                 });

  table.add("detect_scan_page", {"pageIndex"},
            [](CommandContext& ctx, std::size_t page_index) {
              return read_document_copy(ctx.state(), [&](ByteView doc) {
                return is_scan_page(ctx.engine(), doc, page_index);
              });
            });

  table.add_task(
      "run_ocr", {"pages", "lang", "scanOnly", "deskew"},
      [](CommandContext& ctx, std::vector<std::size_t> pages,
         std::string /*lang*/, bool scan_only, std::optional<bool> /*deskew*/) {
        return run_ocr(ctx, pages, scan_only);
      });

  table.add_task("run_ocr_structured", {"page", "lang", "deskew"},
                 [](CommandContext& ctx, std::size_t /*page*/,
                    std::string /*lang*/, std::optional<bool> /*deskew*/) {
                   recognition_unavailable(ctx.state());
                 });

  table.add_document_task(
      "ocr_page_area",
      {"pageIndex", "x", "y", "width", "height", "lang", "deskew"},
      [](CommandContext& ctx, std::size_t /*page_index*/, double /*x*/,
         double /*y*/, double /*width*/, double /*height*/,
         std::optional<std::string> /*lang*/, std::optional<bool> /*deskew*/) {
        recognition_unavailable(ctx.state());
      });

  table.add_document_task(
      "apply_ocr_text_layer", {"pages"},
      [](CommandContext& ctx, std::vector<OcrLayerPage> pages) {
        // The document stays locked from reading to storing, so an
        // edit sent meanwhile waits and then applies to the document
        // with its text layer instead of being overwritten by it.
        auto doc = ctx.state().lock_document();
        Bytes layered =
            ctx.engine().add_invisible_text_layer(doc.require(), pages);
        // No undo entry here, so no snapshot keeps the version
        // it replaces for the save's signature check.
        keep_base_file(ctx.state(), doc.held());
        doc.replace(
            keep_protection(ctx.state(), doc.require(), std::move(layered)));
        // The pages' texts changed: searches must read them afresh.
        drop_page_texts(ctx.state());
      });
}

}  // namespace folvane::app
