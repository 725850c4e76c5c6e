// Compression with profiles or custom settings, the size estimate, and the
// PDF/A export into a file of the user's choice.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_error.h"
#include "command_frame.h"
#include "command_table.h"
#include "file_io.h"
#include "folvane/base/error.h"
#include "folvane/base/log.h"
#include "folvane/base/utf.h"
#include "folvane/objects/pdfa.h"
#include "folvane/objects/whole_save.h"
#include "json_reply.h"
#include "protection.h"
#include "state.h"

namespace folvane::app {

namespace {

// The options of a profile name; names are compared exactly, and no name at
// all is "balanced". Any other name is refused before the document is
// looked at: a misspelt profile would otherwise compress with settings the
// user did not choose.
CompressOptions profile_options(const std::optional<std::string>& profile) {
  if (profile && *profile != "balanced" && *profile != "email" &&
      *profile != "maximum" && *profile != "quality" && *profile != "lossless")
    throw CommandError("Unbekanntes Komprimierungsprofil: " + *profile);
  // Every profile runs the lossless step (streams, unused objects,
  // duplicates). None linearizes: a linearized file is larger, and a file
  // opened from disk gains nothing from it.
  CompressOptions o;  // balanced: 200 dpi, quality 75, mode 1
  o.linearize = false;
  if (profile == "email" || profile == "maximum") {
    o.max_dpi = 150;
    o.image_quality = 40;
    o.compression_mode = 2;
    o.strip_metadata = true;
  } else if (profile == "quality" || profile == "lossless") {
    o.max_dpi = 0;
    o.image_quality = 100;
    o.compression_mode = 0;
  }
  return o;
}

Json compression_result(std::uint64_t original, std::uint64_t compressed) {
  const auto saved = static_cast<std::int64_t>(original) -
                     static_cast<std::int64_t>(compressed);
  Json j = Json::object();
  j["original_size"] = original;
  j["compressed_size"] = compressed;
  j["saved_bytes"] = saved;
  j["saved_percent"] =
      original == 0
          ? 0.0
          : static_cast<double>(saved) / static_cast<double>(original) * 100.0;
  return j;
}

// Compresses the open document. Only a result that is smaller and keeps the
// text of every page is installed (with its undo step); otherwise the
// document stays as it was and the reply shows its unchanged size. Sizes
// are those of the files a save writes, before and after: the held bytes
// edited since opening still carry what the edits replaced, and a document
// opened with its password is saved protected again. The result is saved
// as the compression wrote it, so that it stays linearized when asked.
Json compress(CommandContext& ctx, const CompressOptions& options) {
  EditorState& state = ctx.state();
  const PdfEngine& engine = ctx.engine();
  auto doc = state.lock_document();
  const Bytes& current = doc.require();
  const Bytes saved_now = bytes_to_write(state, current);
  const std::uint64_t original = saved_now.size();
  Bytes result = keep_protection(
      state, current, engine.compress_document_with_options(current, options));
  const std::uint64_t compressed = current_protection(state)
                                       ? bytes_to_write(state, result).size()
                                       : result.size();
  if (compressed >= original) {
    if (options.linearize && !is_linearized(saved_now))
      throw CommandError(
          "Linearisieren nicht ausgeführt: Die linearisierte Datei wäre nicht "
          "kleiner als das Dokument (" +
          std::to_string(compressed) + " statt " + std::to_string(original) +
          " Bytes); das Dokument bleibt unverändert");
    return compression_result(original, original);
  }
  const auto before = engine.extract_all_text(current);
  const auto after = engine.extract_all_text(result);
  for (std::size_t i = 0; i < before.size(); ++i)
    if (i >= after.size() || before[i] != after[i])
      throw CommandError(
          "Komprimierung abgebrochen: Der Text von Seite " +
          std::to_string(i + 1) +
          " wäre verloren gegangen; das Dokument bleibt unverändert");
  push_undo_snapshot(state, current);
  doc.replace(std::move(result));
  hold_rewritten(state, doc);
  return compression_result(original, compressed);
}

// The file name of the document's path without its last extension, or
// "Dokument".
std::string pdfa_title(const std::optional<std::string>& path) {
  if (!path) return "Dokument";
  const std::filesystem::path p(*path);
  if (!p.has_filename()) return "Dokument";
  const std::string stem = p.stem().string();
  return stem.empty() ? "Dokument" : utf::replace_invalid_utf8(stem);
}

}  // namespace

void register_compress_commands(CommandTable& table) {
  table.add_document(
      "compress_document", {"profile"},
      [](CommandContext& ctx, std::optional<std::string> profile) {
        return compress(ctx, profile_options(profile));
      });

  table.add_document(
      "compress_custom",
      {"imageQuality", "maxDpi", "removeUnused", "compressStreams",
       "deduplicate", "stripMetadata", "linearize"},
      [](CommandContext& ctx, std::uint8_t quality, std::uint16_t max_dpi,
         bool remove_unused, bool compress_streams, bool deduplicate,
         bool strip_metadata, bool linearize) {
        CompressOptions o;
        o.max_dpi = max_dpi;
        o.image_quality = quality;
        o.compression_mode = 3;
        o.remove_unused = remove_unused;
        o.compress_streams = compress_streams;
        o.deduplicate = deduplicate;
        o.strip_metadata = strip_metadata;
        o.linearize = linearize;
        return compress(ctx, o);
      });

  table.add("estimate_compression", {"profile"},
            [](CommandContext& ctx, std::optional<std::string> profile) {
              const CompressOptions o = profile_options(profile);
              return read_document(ctx.state(), [&](const Bytes& doc) {
                const auto [size, images] =
                    ctx.engine().estimate_compressed_size(doc, o);
                return Json::array({size, images});
              });
            });

  table.add_document(
      "export_pdfa", {"outputPath"},
      [](CommandContext& ctx, OutputPath output) {
        EditorState& state = ctx.state();
        auto doc = state.lock_document();
        const Bytes& bytes = doc.require();
        const std::string title = pdfa_title(*state.document_path.lock());
        pdfa::Report report;
        // Converted as the file it stands for: a document opened with its
        // password is refused like any protected file, since the standard
        // forbids encryption and a copy must not silently drop it.
        const Bytes as_written =
            current_protection(state) ? bytes_to_write(state, bytes) : Bytes();
        const Bytes converted = pdfa::convert_to_pdfa(
            as_written.empty() ? bytes : as_written, title, &report);
        if (auto ec = write_file_atomic(output.path, converted))
          throw CommandError("Speichern fehlgeschlagen: " + os_error_text(ec));
        log::info("folvane_desktop", "PDF/A-Export: " + pdfa::summary(report));
        return nullptr;
      });
}

}  // namespace folvane::app
