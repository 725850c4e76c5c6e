// Page structure: rotate, delete, insert (blank, from a file, an image),
// duplicate, move, and extract pages into a new file.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "command_error.h"
#include "command_frame.h"
#include "command_table.h"
#include "file_io.h"
#include "folvane/base/error.h"
#include "state.h"

namespace folvane::app {

namespace {

// A4 portrait in points.
constexpr double kA4Width = 595.28;
constexpr double kA4Height = 841.89;

// A blank page's slot at or past the page count appends it; a slot no
// document can reach (PDFium numbers pages with an int) is a wrong number,
// not "at the end", and is refused before the document is touched.
void check_insertion_slot(std::size_t slot) {
  constexpr std::size_t kMostPages = std::numeric_limits<int>::max();
  if (slot > kMostPages)
    throw CommandError("Ungültige Einfügeposition: " + std::to_string(slot) +
                       " (ein Dokument hat höchstens " +
                       std::to_string(kMostPages) + " Seiten)");
}

}  // namespace

void register_page_commands(CommandTable& table) {
  table.add_document(
      "rotate_page", {"pageIndex", "degrees"},
      [](CommandContext& ctx, std::size_t page, std::uint16_t degrees) {
        return change_pages(
            ctx.state(),
            [&](ByteView doc) {
              return ctx.engine().rotate_page(doc, page, degrees);
            },
            TakesAway::Nothing);
      });

  table.add_document("delete_page", {"pageIndex"},
                     [](CommandContext& ctx, std::size_t page) {
                       return change_pages(ctx.state(), [&](ByteView doc) {
                         return ctx.engine().delete_page(doc, page);
                       });
                     });

  table.add_document("insert_blank_page", {"atIndex"},
                     [](CommandContext& ctx, std::size_t at) {
                       check_insertion_slot(at);
                       return change_pages(
                           ctx.state(),
                           [&](ByteView doc) {
                             return ctx.engine().insert_blank_page(
                                 doc, at, kA4Width, kA4Height);
                           },
                           TakesAway::Nothing);
                     });

  table.add_document(
      "insert_page_from_file", {"sourcePath", "sourcePageIndex", "targetIndex"},
      [](CommandContext& ctx, std::string source_path, std::size_t source_page,
         std::size_t target_slot) {
        // The source is read under the lock, after the undo snapshot.
        return change_pages(
            ctx.state(),
            [&](ByteView doc) {
              Bytes source;
              if (auto ec = read_file(source_path, source))
                throw CommandError("Quelldatei konnte nicht gelesen werden: " +
                                   os_error_text(ec));
              return ctx.engine().insert_page_from_source(
                  doc, source, source_page, target_slot);
            },
            TakesAway::Nothing);
      });

  table.add_document(
      "insert_image_as_page", {"imagePath", "atIndex"},
      [](CommandContext& ctx, std::string image_path,
         std::optional<std::size_t> at) {
        // The image is read and converted before the document is locked.
        Bytes image;
        if (auto ec = read_file(image_path, image))
          throw CommandError(os_error_text(ec));
        const Bytes image_page = ctx.engine().image_to_pdf_page(image);
        // The image page is imported into the document itself rather than
        // merged with slices of it: a merge builds a new document and
        // would drop the outline, form definitions, attachments and
        // metadata.
        return change_pages(
            ctx.state(),
            [&](ByteView doc) {
              const PdfEngine& engine = ctx.engine();
              const std::size_t slot = at ? *at : engine.page_count(doc);
              return engine.insert_page_from_source(doc, image_page, 0, slot);
            },
            TakesAway::Nothing);
      });

  table.add_document(
      "duplicate_page", {"pageIndex"},
      [](CommandContext& ctx, std::size_t page) {
        // Imported from the document into itself, directly after the
        // page it copies, so that everything else the document holds
        // stays (a merge would build a new document of pages only).
        return change_pages(
            ctx.state(),
            [&](ByteView doc) {
              const std::size_t slot = page == SIZE_MAX ? page : page + 1;
              return ctx.engine().insert_page_from_source(doc, doc, page, slot);
            },
            TakesAway::Nothing);
      });

  table.add_document(
      "move_page", {"fromIndex", "toIndex"},
      [](CommandContext& ctx, std::size_t from, std::size_t to) {
        return change_pages(
            ctx.state(),
            [&](ByteView doc) { return ctx.engine().move_page(doc, from, to); },
            TakesAway::Nothing);
      });

  table.add_document(
      "extract_pages", {"pageIndices", "outputPath"},
      [](CommandContext& ctx, std::vector<std::size_t> pages,
         OutputPath output) {
        read_document(ctx.state(), [&](ByteView doc) {
          const Bytes extracted = ctx.engine().extract_pages(doc, pages);
          // Written beside the target and renamed over it: a failure
          // leaves no half-written file.
          if (auto ec = write_file_atomic(output.path, extracted))
            throw CommandError(os_error_text(ec));
        });
        return pages.size();
      });
}

}  // namespace folvane::app
