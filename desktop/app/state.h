// EditorState: the one open document of the program, its path, its page
// count, its undo and redo history and its page-text cache, each field behind
// a lock of its own; plus the helpers every document command uses.
//
// Lock rules (keep them, or commands deadlock):
//  - The document lock is the only lock ever held while another one is
//    taken. Inside it, the path, page-count, undo, redo and cache locks are
//    each taken briefly and alone, never two together.
//  - The engine has its own lock, taken inside each engine call; it is not
//    re-entrant, so never call the engine from inside another engine call.
//  - cached_page_texts() takes the locks it needs itself: never call it while
//    holding the document lock or the cache lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "folvane/base/held_bytes.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/document.h"
#include "json_reply.h"
#include "task_cancel.h"

namespace folvane::app {

// A value and the lock that guards it, as one unit: the value is reachable
// only through lock().
template <typename T>
class Guarded {
 public:
  class Access {
   public:
    Access(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };
  Access lock() { return Access(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_{};
};

// The page texts of one version of the open document. Built once, never
// changed, shared by reference counting.
struct PageTextCache {
  std::vector<std::string> page_texts;
  // Each text in canonical composition, lower-cased with the full Unicode
  // mapping (byte lengths may differ from page_texts).
  std::vector<std::string> lowercase_page_texts;
  // The document version (EditorState generation) the texts were read from.
  std::uint64_t generation = 0;
};

// Page texts read so far, from the first page on, for one document version:
// the prefetch reads the text in short runs so that what the user looks at
// is never queued behind it for long; the next run, or a search that needs
// everything, continues where the last one stopped.
struct PartialPageTexts {
  std::uint64_t generation = 0;
  std::vector<std::string> page_texts;
  std::vector<std::string> lowercase_page_texts;
};

class EditorState;

// Tells the bytes of a file apart from the same document after an edit: an
// edit appends a section (another size, another end), and a rewrite changes
// the end of the file as well.
struct FileIdentity {
  std::size_t size = 0;
  std::size_t tail_hash = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(ByteView bytes);

// The protection of a document opened with its password, which is held
// decrypted: the protected file the held bytes stand for (as opened, or as
// last written or signed), the password that opened it, and those held
// bytes. Every write of the document takes its protection from here
// (protection.h).
struct OpenedProtection {
  Bytes file;
  std::string password;
  Bytes plain;
};

// A file the document stood for (as opened, last written or signed) when an
// edit replaced that version: a save keeps the signatures of this file, or
// asks first. For a protected document the protected file, with the
// password that opens it.
struct BaseFile {
  HeldBytes bytes;
  std::string password;
  std::uint64_t version = 0;  // its place in the history (history_index)
};

// The last command that changed the protection itself (removing it, or a
// new password protection over it): the document before and after, and the
// protection it dropped, so that undo and redo bring the protection back
// together with the bytes.
struct ProtectionChange {
  Bytes before;
  Bytes after;
  std::shared_ptr<const OpenedProtection> dropped;
};

// The document lock, held for as long as this object lives (or until
// unlock()). Gives the open document's bytes and replaces them.
//
// The lock is not re-entrant. Asking for it again on a thread that already
// holds it (for example calling cached_page_texts() inside a document
// command) throws std::logic_error instead of hanging the command thread.
class DocumentLock {
 public:
  DocumentLock(DocumentLock&& other) noexcept;
  DocumentLock& operator=(DocumentLock&&) = delete;
  ~DocumentLock();
  bool is_open() const { return doc_->has_value(); }
  // The bytes; CommandError "Kein Dokument geöffnet" when none is open.
  ByteView require() const;
  // The held bytes themselves (require() semantics), to share them.
  const HeldBytes& held() const;
  // A copy of the bytes (require() semantics).
  Bytes copy() const { return held().copy(); }
  // Stores a new version of the document. Every replacement gets a new
  // generation, so page texts of an older version are never served.
  void replace(HeldBytes bytes);
  void clear();
  std::uint64_t generation() const;
  // Lets the engine calls of this thread reuse one parsed copy of the stored
  // bytes until the returned scope ends (engine.h, ParsedReuse); the copy is
  // dropped by replace() and clear(). Only for reading: nothing may change
  // the document while the scope lives. Requires an open document.
  PdfEngine::ParsedReuse reuse_parsed() const;
  // For a step that changes what it loads (an edit): the engine calls of
  // this thread load copies of their own but read the view of the stored
  // version (engine.h, reuse_view) until the returned scope ends.
  PdfEngine::ParsedReuse reuse_view() const;
  void unlock();
  bool owns_lock() const { return lock_.owns_lock(); }

 private:
  friend class EditorState;
  DocumentLock(EditorState& s);
  EditorState* state_;
  std::unique_lock<std::mutex> lock_;
  std::optional<HeldBytes>* doc_;
};

class EditorState {
 public:
  // The state shares the engine; the engine outlives every command.
  explicit EditorState(std::shared_ptr<const PdfEngine> engine);
  EditorState(const EditorState&) = delete;
  EditorState& operator=(const EditorState&) = delete;
  // Drops the engine's parsed copy of the document's bytes before they go.
  ~EditorState();

  const PdfEngine& engine() const { return *engine_; }

  // Takes the document lock.
  DocumentLock lock_document() { return DocumentLock(*this); }
  // The generation of the stored document; changes with every replacement.
  std::uint64_t document_generation() const { return generation_.load(); }

  static constexpr std::size_t kUndoLimit = 50;

  Guarded<std::optional<std::string>> document_path;
  Guarded<std::size_t> page_count;  // 0: no document
  // Versions are held bytes, shared with the document (and a mapped file)
  // rather than copied.
  Guarded<std::deque<HeldBytes>> undo_stack;   // oldest first, at most 50
  Guarded<std::vector<HeldBytes>> redo_stack;  // most recently undone last
  Guarded<std::shared_ptr<const PageTextCache>> text_cache;
  Guarded<PartialPageTexts> text_progress;
  // Set while the open document was opened with its password.
  Guarded<std::shared_ptr<const OpenedProtection>> protection;
  Guarded<std::optional<ProtectionChange>> protection_change;
  // The copy print_document wrote to the temporary folder (decrypted, for a
  // protected document): removed when the document is closed or replaced,
  // and when the state ends with the program.
  Guarded<std::optional<std::string>> print_copy;
  // The version the document stands for on disk: as it was read (or made by
  // a merge), or as last written or signed.
  Guarded<FileIdentity> opened_form;
  // The base files of the versions since the document was opened or last
  // written, oldest first (keep_base_file, base_files_of_held).
  Guarded<std::vector<BaseFile>> base_files;
  // How many versions the undo limit took from the bottom of undo_stack.
  Guarded<std::uint64_t> undo_dropped;
  // The versions that are written as they are: every version the document
  // stood for (opened_form), a compression's result (a whole file in the
  // layout the user chose, linearized or not), and every
  // version an edit that takes nothing away made from one of these by
  // appending its update (keep_as_is_after). Any other version still holds
  // in its earlier sections what an edit took away (a redacted text, a
  // removed page) and is written whole once (whole_form). The newest
  // kAsIsLimit are kept.
  Guarded<std::deque<FileIdentity>> as_is_versions;
  static constexpr std::size_t kAsIsLimit = 2 * kUndoLimit + 2;

  // The long runs the page can stop (task_cancel.h).
  CancelRegistry& cancels() { return cancels_; }

 private:
  friend class DocumentLock;
  std::shared_ptr<const PdfEngine> engine_;
  std::mutex document_mutex_;
  std::atomic<std::thread::id> document_owner_{};
  std::optional<HeldBytes> document_;
  std::atomic<std::uint64_t> generation_{0};
  CancelRegistry cancels_;
};

// The held version's place in the history: how many versions lie before it
// (undone ones not counted).
std::uint64_t history_index(EditorState& state);

// Called with the held bytes before an edit replaces them
// (push_undo_snapshot does; an edit without an undo entry calls it itself):
// when they are the version the document stands for (opened_form), a copy
// of them, or the protected file they stand for, is kept as a base file. A
// version made after undoing drops the base files of the undone ones.
void keep_base_file(EditorState& state, const HeldBytes& held);

// The base files of the versions the held one descends from.
std::vector<BaseFile> base_files_of_held(EditorState& state);

// Drops the page-text cache and the texts read so far towards it, each under
// its own lock.
void drop_page_texts(EditorState& state);

// Pushes the held `bytes` onto the undo stack (dropping the oldest entry
// beyond 50), empties the redo stack and drops the page-text cache, each
// under its own lock, in that order. Call it while holding the document lock,
// with the current bytes (DocumentLock::held(): shared, never copied, as
// they never change), before the engine call: a failed edit keeps its
// entry.
void push_undo_snapshot(EditorState& state, const HeldBytes& bytes);

// The page texts of the open document, building the cache when it is empty
// or belongs to an older version. Throws CommandError "Kein Dokument
// geöffnet" or the engine's FolvaneError. Must not be called while holding
// the document lock or the cache lock.
std::shared_ptr<const PageTextCache> cached_page_texts(EditorState& state);

// One step towards the page-text cache: reads the texts of up to `max_pages`
// further pages, stopping early once `budget` has passed (after at least one
// page), and builds the cache when the last page is read. Returns how many
// page texts of the open document are known now (the page count once the
// cache is complete). Same errors and lock rules as cached_page_texts.
std::size_t prefetch_page_texts(EditorState& state, std::size_t max_pages,
                                std::chrono::steady_clock::duration budget);

// Reads a file into a document record: FileNotFound when the path cannot be
// looked up, Io for a read error, then the "%PDF" header check.
PdfDocument load_pdf_file(const std::string& path);

// The same reading for the file that becomes the open document: a large
// file is held as mapped (held_bytes.h), not copied.
HeldBytes load_pdf_held(const std::string& path);

// Bytes about to become the open document (opening a file): the engine
// calls on them inside this scope parse them once, and install_document
// hands that parse over to the installed version, so the first reading
// commands do not parse the file again. A parse not handed over is dropped
// when the scope ends.
class IncomingDocument {
 public:
  IncomingDocument(const EditorState& state, ByteView bytes);
  ~IncomingDocument();
  IncomingDocument(const IncomingDocument&) = delete;
  IncomingDocument& operator=(const IncomingDocument&) = delete;

 private:
  const PdfEngine& engine_;
  PdfEngine::ParsedReuse reuse_;
};

// The held bytes as a whole file for writing: unchanged while they are a
// version written as it is (as_is_versions), else written whole once
// (compact_whole), so that what edits took away does not stay in the file.
Bytes whole_form(EditorState& state, ByteView held);

// Whether the held bytes are a version written as it is (as_is_versions):
// then whole_form is `held` itself, and a caller that only writes or
// measures it need not copy it.
bool written_as_is(EditorState& state, ByteView held);

// `bytes` are written as they are from now on (as_is_versions).
void keep_as_is(EditorState& state, ByteView bytes);
// `after` was made from the version `before` identifies by an edit that
// takes nothing away and appends its update: it is written as it is when
// `before` is.
void keep_as_is_after(EditorState& state, const FileIdentity& before,
                      ByteView after);

// After a whole save of an unprotected document: `written` (whole_form of
// the held bytes, the same document) becomes the held version, as it is on
// disk, so that the next save writes it as it is. The page texts carry over;
// the base files go (what is on disk now is what the document stands for).
void hold_written(EditorState& state, DocumentLock& doc, Bytes written);
// The same after the held bytes themselves were written (written_as_is).
void hold_written_as_is(EditorState& state, DocumentLock& doc);

// Removes the print copy, if one was written.
void remove_print_copy(EditorState& state);

// Makes `bytes` the open document, as opening a file or merging does:
// document, path, page count, undo (emptied), redo (emptied), cache,
// protection and print copy (dropped), each under its own lock, one after
// another.
void install_document(EditorState& state, HeldBytes bytes,
                      std::optional<std::string> path, std::size_t page_count);

// Reply of the opening and merging commands.
struct DocumentInfo {
  std::optional<std::string> path;
  std::uint64_t page_count = 0;
  std::string file_size;
  std::optional<std::string> title;
  std::optional<std::string> author;
};
// {path, page_count, file_size, title, author} in this order, absent texts
// as null.
void to_json(Json& j, const DocumentInfo& info);

// Full Unicode lower-casing of UTF-8 text.
std::string lowercase_full(const std::string& text);

}  // namespace folvane::app
