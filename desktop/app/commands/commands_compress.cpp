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
#include "folvane/base/free_memory.h"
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

// The page texts of `before` and `after` compared: the pages the
// compression may have changed, or all pages where that may be any of them.
// Throws CommandError naming the first page whose text would be lost.
void confirm_text(const PdfEngine& engine, ByteView before, ByteView after,
                  const std::optional<std::vector<std::size_t>>& pages) {
  std::vector<std::string> was, is;
  if (pages) {
    if (pages->empty()) return;
    was = engine.extract_page_texts(before, *pages);
    is = engine.extract_page_texts(after, *pages);
  } else {
    was = engine.extract_all_text(before);
    is = engine.extract_all_text(after);
  }
  for (std::size_t i = 0; i < was.size(); ++i)
    if (i >= is.size() || was[i] != is[i])
      throw CommandError(
          "Komprimierung abgebrochen: Der Text von Seite " +
          std::to_string((pages ? (*pages)[i] : i) + 1) +
          " wäre verloren gegangen; das Dokument bleibt unverändert");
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
  ByteView current = doc.require();
  // The compression reads the whole document anew and replaces it. PDFium's
  // parse kept for showing it would only add to the peak; a result that is
  // not installed is parsed again when a page is next shown. The version's
  // view stays: the compression loads the document once every few scan
  // pages, and each load would otherwise read its cross-reference data and
  // judge the whole file again, and each scan page the estimate judged
  // would be checked again.
  engine.close_kept_copy();
  const auto view = doc.reuse_view();
  // What the parse and the estimate freed goes back to the system before
  // the rewrite's own peak.
  release_free_memory();
  std::uint64_t original = 0;
  bool was_linearized = false;
  if (!current_protection(state) && written_as_is(state, current)) {
    // The held bytes are what a save writes: measured without a copy.
    original = current.size();
    was_linearized = is_linearized(current);
  } else {
    const Bytes saved_now = bytes_to_write(state, current);
    original = saved_now.size();
    was_linearized = is_linearized(saved_now);
  }
  CompressedDocument compressed = write_where_readers_agree(
      engine, current, "Komprimierung nicht ausgeführt",
      [&] { return engine.compress_document_reporting(current, options); });
  Bytes result = keep_protection(state, current, std::move(compressed.bytes));
  const std::uint64_t size = current_protection(state)
                                 ? bytes_to_write(state, result).size()
                                 : result.size();
  if (size >= original) {
    if (options.linearize && !was_linearized)
      throw CommandError(
          "Linearisieren nicht ausgeführt: Die linearisierte Datei wäre nicht "
          "kleiner als das Dokument (" +
          std::to_string(size) + " statt " + std::to_string(original) +
          " Bytes); das Dokument bleibt unverändert");
    return compression_result(original, original);
  }
  confirm_text(engine, current, result, compressed.changed_pages);
  push_undo_snapshot(state, doc.held());
  doc.replace(std::move(result));
  // A complete rewrite: nothing of what edits replaced is left in it, so a
  // save writes it as it is.
  keep_as_is(state, doc.require());
  return compression_result(original, size);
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
              return read_document(ctx.state(), [&](ByteView doc) {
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
        ByteView bytes = doc.require();
        const std::string title = pdfa_title(*state.document_path.lock());
        pdfa::Report report;
        // Converted as the file it stands for: a document opened with its
        // password is refused like any protected file, since the standard
        // forbids encryption and a copy must not silently drop it.
        const Bytes as_written =
            current_protection(state) ? bytes_to_write(state, bytes) : Bytes();
        const Bytes converted = write_where_readers_agree(
            ctx.engine(), bytes, "PDF/A-Export nicht ausgeführt", [&] {
              return pdfa::convert_to_pdfa(
                  as_written.empty() ? bytes : as_written, title, &report);
            });
        if (auto ec = write_file_atomic(output.path, converted))
          throw CommandError("Speichern fehlgeschlagen: " + os_error_text(ec));
        log::info("folvane_desktop", "PDF/A-Export: " + pdfa::summary(report));
        return nullptr;
      });
}

}  // namespace folvane::app
