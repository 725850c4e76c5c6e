// The frame of every command that works on the open document.
//
// A document command is registered in the command table (command_table.h),
// which reads and checks all of its arguments before the body runs. The body
// then picks one of the four shapes below; each takes the document lock,
// answers "Kein Dokument geöffnet" (CommandError) when no document is open,
// and lets engine errors (FolvaneError) through unchanged, which the
// dispatcher replies as their German text.
//
//  read_document(state, fn)       reading command: fn(ByteView) runs
//                                 under the document lock; nothing changes.
//                                 Engine calls on these bytes reuse one
//                                 parsed copy while the bytes are unchanged
//                                 (DocumentLock::reuse_parsed), so a small
//                                 command on a large document does not parse
//                                 it again.
//  read_document_copy(state, fn)  reading command on a copy: the bytes are
//                                 copied, the lock is released, fn(const
//                                 Bytes&) runs on the copy without it.
//  edit_document(state, fn)       editing command: undo snapshot, fn(const
//                                 Bytes& working) returns the new bytes,
//                                 which are stored; the page count stays.
//                                 Reply null. fn may instead return
//                                 Edited<T>{bytes, value}: value is replied.
//                                 Engine calls on the working bytes load
//                                 copies of their own but read the view of
//                                 the version (DocumentLock::reuse_view):
//                                 its pages are not checked again.
//  change_pages(state, fn[, takes]) page-changing command: as
//                                 edit_document, then the pages of the new
//                                 bytes are counted; only when that succeeds
//                                 are the bytes and the count stored. The
//                                 parse that counts them is kept for the
//                                 new version (IncomingDocument).
//                                 Returns the count. TakesAway::Nothing for
//                                 an edit that only turns, adds or moves
//                                 pages (see below).
//
// In all shapes the lock is held until the result is ready (for the copy
// form: until the bytes are copied) and released before the reply is written.
// The undo snapshot (push_undo_snapshot) is taken before the engine call, so
// a failed edit leaves its undo entry (equal to the unchanged document) and
// an empty redo stack; the document itself is replaced only after every step
// has succeeded. The new bytes keep the protection the held bytes carry
// (keep_protection, protection.h).
//
// Example, a page-changing command in full:
//
//   table.add("rotate_page", {"pageIndex", "degrees"},
//             [](CommandContext& ctx, std::size_t page, std::uint16_t deg) {
//               return change_pages(ctx.state(), [&](ByteView doc) {
//                 return ctx.engine().rotate_page(doc, page, deg);
//               });
//             });
//
// Work that must happen before the document check (reading a file an argument
// names, decoding base64) goes in the body before the shape call; work that
// must happen under the lock but outside the shapes can use
// state.lock_document() directly (see state.h for the lock rules).
#pragma once

#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "command_error.h"
#include "folvane/engine/engine.h"
#include "protection.h"
#include "state.h"

namespace folvane::app {

// The result of an editing body that replies a value besides new bytes.
template <typename T>
struct Edited {
  Bytes bytes;
  T value;
};

namespace detail {
template <typename T>
struct is_edited : std::false_type {};
template <typename T>
struct is_edited<Edited<T>> : std::true_type {};
}  // namespace detail

// A command that writes the document anew on qpdf's object model writes
// what qpdf reads; where qpdf and PDFium lead a reference the document
// reaches to different definitions, that is not what PDFium showed the
// user (nor what a redaction checked). The readings are judged while
// `write` runs; where they part, its result is dropped and the command
// refuses, naming the cause, the document as it was (a write that fails
// on its own, such as on a page the viewer cannot read, says why itself).
// Damage every reader repairs alike is written as usual.
inline CommandError readers_part_error(const char* what) {
  return CommandError(std::string(what) +
                      ": Der Aufbau der Datei lässt sich nicht eindeutig "
                      "lesen; das Dokument bleibt unverändert");
}

template <typename F>
auto write_where_readers_agree(const PdfEngine& engine, ByteView doc,
                               const char* what, F&& write) {
  const std::shared_future<bool> parts = engine.judge_readings(doc);
  auto result = write();
  if (parts.get()) throw readers_part_error(what);
  return result;
}

template <typename F>
auto read_document(EditorState& state, F&& body) {
  auto doc = state.lock_document();
  ByteView bytes = doc.require();
  const auto reuse = doc.reuse_parsed();
  return body(bytes);
}

template <typename F>
auto read_document_copy(EditorState& state, F&& body) {
  Bytes copy;
  {
    auto doc = state.lock_document();
    copy = doc.copy();
  }
  return body(static_cast<const Bytes&>(copy));
}

// Returns nullptr (replied as null) or the Edited value.
// The engine reads the stored bytes directly: they stay unchanged until the
// edit has succeeded, so no separate working copy is needed.
template <typename F>
auto edit_document(EditorState& state, F&& body) {
  auto doc = state.lock_document();
  ByteView working = doc.require();
  push_undo_snapshot(state, doc.held());
  const auto view = doc.reuse_view();
  using R = std::decay_t<decltype(body(working))>;
  if constexpr (detail::is_edited<R>::value) {
    R result = body(working);
    doc.replace(keep_protection(state, working, std::move(result.bytes)));
    return std::move(result.value);
  } else {
    static_assert(std::is_same_v<R, Bytes>,
                  "an editing body returns Bytes or Edited<T>");
    Bytes result = body(working);
    doc.replace(keep_protection(state, working, std::move(result)));
    return nullptr;
  }
}

// Whether an edit takes away anything the document showed (a page, text, an
// annotation). The update of one that takes nothing away (turning, adding or
// moving pages) is appended to the held bytes, and what their earlier
// sections hold is still all part of the document: when the version it
// started from is written as it is, so is the new one (keep_as_is_after).
enum class TakesAway { Something, Nothing };

template <typename F>
std::size_t change_pages(EditorState& state, F&& body,
                         TakesAway takes = TakesAway::Something) {
  auto doc = state.lock_document();
  ByteView working = doc.require();
  push_undo_snapshot(state, doc.held());
  const FileIdentity before = identity_of(working);
  std::optional<Bytes> made;
  {
    const auto view = doc.reuse_view();
    made = keep_protection(state, working, body(working));
  }
  Bytes result = std::move(*made);
  const IncomingDocument incoming(state, result);
  const std::size_t count = state.engine().page_count(result);
  if (takes == TakesAway::Nothing) keep_as_is_after(state, before, result);
  doc.replace(std::move(result));
  *state.page_count.lock() = count;
  return count;
}

}  // namespace folvane::app
