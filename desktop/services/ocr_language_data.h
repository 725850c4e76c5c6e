// Text-recognition language data: the languages the program knows, the
// folder that holds their .traineddata files (and the TESSDATA_PREFIX
// variable under which a recognition engine looks for it), and the HTTPS
// download of one language file.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "folvane/objects/document.h"

namespace folvane::app {

struct OcrLanguage {
  const char* code;  // Tesseract's code, the file stem of its data file
  const char* name;  // German name
};

// The 38 known languages, in the order of every list built from them.
std::span<const OcrLanguage> ocr_language_table();
// The ten languages the recognition dialog offers (deu to jpn).
std::span<const OcrLanguage> offered_ocr_languages();
// Whether `code` is a code of ocr_language_table() (exact, case-sensitive).
bool is_known_ocr_language(std::string_view code);

// The application's resource folder: <program folder>/../lib/folvane when
// installed that way, else the program's own folder; nullopt when the
// program's path cannot be read.
std::optional<std::string> resource_dir();

// The language-data folder, resolved afresh on each call:
//  1. TESSDATA_PREFIX when it is valid UTF-8 and names an existing folder
//     (the variable stays as it is);
//  2. <resource folder>/tessdata when it is a folder;
//  3. the application's XDG data folder ($XDG_DATA_HOME, else
//     ~/.local/share) joined with "<application id>/tessdata", untested;
//     without a home folder <current folder>/tessdata.
// In cases 2 and 3 TESSDATA_PREFIX is set to the result when it is valid
// UTF-8. The environment is read and written through the one environment
// lock (file_io.h).
std::string tessdata_dir();
void set_tessdata_prefix(const std::string& path);

// Where the language files are downloaded from. The program always uses
// HTTPS on its fixed host; tests point it at a loopback server and shorten
// the time limit.
struct LanguageDownloadSettings {
  std::string base_url = "https://github.com";
  // Bounds the wait for the response head and, counted afresh, the reading
  // of the body.
  std::chrono::milliseconds time_limit{120'000};
};
LanguageDownloadSettings language_download_settings();
void set_language_download_settings(LanguageDownloadSettings settings);

// base_url + "/tesseract-ocr/tessdata_fast/raw/main/<lang>.traineddata".
std::string language_download_url(const LanguageDownloadSettings& settings,
                                  std::string_view lang);

// "404 Not Found"; "<unknown status code>" after the number for codes
// without a standard reason phrase.
std::string http_status_text(long code);

// GET of `url` with libcurl: redirects followed (at most 10, never to
// another scheme than the URL's own), the two-phase time limit. Returns the
// body of a 2xx answer; throws CommandError with the German text
// ("HTTP-Client-Fehler: ", "Download fehlgeschlagen: ", "Download-Fehler:
// HTTP ", "Download-Daten konnten nicht gelesen werden: " and the client's
// message). An empty body is refused: it cannot be a language file.
Bytes download_ocr_model(const std::string& url,
                         std::chrono::milliseconds time_limit);

}  // namespace folvane::app
