// Opening, saving, closing, undo and redo, printing, page counts.
#include <string>

#include "command_error.h"
#include "command_frame.h"
#include "command_table.h"
#include "file_io.h"
#include "folvane/base/error.h"
#include "folvane/base/free_memory.h"
#include "json_reply.h"
#include "protection.h"
#include "size_text.h"
#include "state.h"

namespace folvane::app {

namespace {

// Moves one version from `from` to the document and the current bytes onto
// `to`: the shared body of undo and redo. When the restored version's pages
// cannot be counted, the version goes back where it came from and nothing
// changes.
template <typename From, typename To>
std::size_t restore_version(EditorState& state, From& from, To& to,
                            const char* empty_text) {
  auto doc = state.lock_document();
  HeldBytes current = doc.held();
  HeldBytes version;
  {
    auto stack = from.lock();
    if (stack->empty()) throw CommandError(empty_text);
    version = std::move(stack->back());
    stack->pop_back();
  }
  // A version equal to the document (left by an edit that failed) changes
  // nothing and keeps the count: it must not need counting, or the pages of
  // a document protected in this session, which cannot be counted without
  // its password, would block every undo behind it.
  std::size_t count = *state.page_count.lock();
  try {
    if (!same_bytes(version, current))
      count = state.engine().page_count(version);
  } catch (...) {
    from.lock()->push_back(std::move(version));
    throw;
  }
  to.lock()->push_back(std::move(current));
  doc.replace(std::move(version));
  protection_after_restore(state, doc.require());
  *state.page_count.lock() = count;
  drop_page_texts(state);
  return count;
}

}  // namespace

void register_lifecycle_commands(CommandTable& table) {
  table.add("open_document", {"path"},
            [](CommandContext& ctx, std::string path) {
              HeldBytes bytes = load_pdf_held(path);
              // The parse that counts the pages serves the reading commands
              // after.
              const IncomingDocument incoming(ctx.state(), bytes);
              const std::size_t count = ctx.engine().page_count(bytes);
              DocumentInfo info{path, count, size_human(bytes.size()),
                                std::nullopt, std::nullopt};
              install_document(ctx.state(), std::move(bytes), path, count);
              return Json(info);
            });

  table.add("open_document_with_password", {"path", "password"},
            [](CommandContext& ctx, std::string path, std::string password) {
              Bytes file;
              if (auto ec = read_file(path, file))
                throw CommandError(os_error_text(ec));
              // AES-256 files compare the SASLprep form of the password.
              const std::string effective =
                  protect::password_for(file, password);
              Bytes plain = ctx.engine().decrypt_document(file, effective);
              const std::size_t count = ctx.engine().page_count(plain);
              DocumentInfo info{path, count, compact_size_text(file.size()),
                                std::nullopt, std::nullopt};
              auto kept = std::make_shared<const OpenedProtection>(
                  OpenedProtection{file, effective, plain});
              install_document(ctx.state(), std::move(plain), path, count);
              // The held bytes are decrypted; every write protects them
              // again with the protection the file was opened with.
              if (protect::is_encrypted(file))
                *ctx.state().protection.lock() = std::move(kept);
              return Json(info);
            });

  table.add("get_page_count", [](CommandContext& ctx) {
    const std::size_t count = *ctx.state().page_count.lock();
    if (count == 0) throw CommandError(kNoDocument);
    return count;
  });

  table.add("get_pdf_file_page_count", {"path"},
            [](CommandContext& ctx, std::string path) {
              PdfDocument doc = load_pdf_file(path);
              return ctx.engine().page_count(doc.bytes);
            });

  table.add("close_document", [](CommandContext& ctx) {
    EditorState& s = ctx.state();
    s.lock_document().clear();
    s.protection.lock()->reset();
    s.protection_change.lock()->reset();
    s.base_files.lock()->clear();
    remove_print_copy(s);
    s.document_path.lock()->reset();
    *s.page_count.lock() = 0;
    drop_page_texts(s);
    release_free_memory();
  });

  // Both saves write the bytes their protection decision gives, then the
  // path becomes the document's.
  const auto save_with = [](Bytes (*form)(EditorState&, ByteView)) {
    return [form](CommandContext& ctx, OutputPath target) {
      const std::string& path = target.path;
      EditorState& s = ctx.state();
      {
        auto doc = s.lock_document();
        ByteView held = doc.require();
        if (!current_protection(s) && written_as_is(s, held)) {
          // Written as it is, straight from the held bytes: a copy would
          // double the document in memory for the length of the write.
          if (auto ec = write_file_atomic(path, held))
            throw CommandError(os_error_text(ec));
          hold_written_as_is(s, doc);
          *s.document_path.lock() = path;
          return;
        }
        Bytes out = form(s, held);
        if (auto ec = write_file_atomic(path, out))
          throw CommandError(os_error_text(ec));
        // What was written becomes the held version, so that the next save
        // writes it as it is (a protected document keeps holding its
        // decrypted form).
        if (current_protection(s))
          note_written(s, held, std::move(out));
        else
          hold_written(s, doc, std::move(out));
      }
      *s.document_path.lock() = path;
    };
  };
  table.add_document("save_document", {"path"}, save_with(&bytes_to_write));
  table.add_document("save_document_incremental", {"path"},
                     save_with(&bytes_to_write_incrementally));

  table.add_document("undo", [](CommandContext& ctx) {
    EditorState& s = ctx.state();
    return restore_version(s, s.undo_stack, s.redo_stack,
                           "Nichts zum Rückgängigmachen");
  });

  table.add_document("redo", [](CommandContext& ctx) {
    EditorState& s = ctx.state();
    return restore_version(s, s.redo_stack, s.undo_stack,
                           "Nichts zum Wiederherstellen");
  });

  table.add_document("print_document", [](CommandContext& ctx) {
    std::string full;
    {
      auto doc = ctx.state().lock_document();
      // Written whole like a save, so that what edits replaced (a redacted
      // text) is not in the copy.
      const Bytes printed = whole_form(ctx.state(), doc.require());
      if (auto ec = write_private_temp_file("folvane_print.pdf", printed, full))
        throw CommandError(os_error_text(ec));
      // The copy holds the document as held (a protected one decrypted): it
      // goes with the document at the latest.
      *ctx.state().print_copy.lock() = full;
    }
    return lossy_utf8(full);
  });

  table.add(
      "save_text_file", {"path", "content"},
      [](CommandContext&, OutputPath path, std::string content) {
        const ByteView data(
            reinterpret_cast<const std::uint8_t*>(content.data()),
            content.size());
        if (auto ec = write_file_atomic(path.path, data))
          throw CommandError("Fehler beim Speichern: " + os_error_text(ec));
      });

  // Stops a long run the page started with this task id (a folder search, a
  // merge): true when such a run was going on. Runs on the worker pool, so
  // it is heard while the command thread is busy with the run itself.
  table.add_task("cancel_task", {"taskId"},
                 [](CommandContext& ctx, std::string task_id) {
                   return ctx.state().cancels().cancel(task_id);
                 });
}

}  // namespace folvane::app
