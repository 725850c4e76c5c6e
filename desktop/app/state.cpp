/*
 * Holds the open document's bytes behind a document lock and keeps the engine's parsed copy, a
 * generation counter, the undo history, the base files, the as-is versions and the page-text cache
 * in step with every replacement. DocumentLock records its owning thread, so a second request on
 * that thread throws instead of deadlocking, and each replace or clear bumps the generation that
 * caches compare against. Edits call push_undo_snapshot before changing bytes, saves call
 * hold_written or hold_written_as_is, and opening calls install_document. Page texts are read in
 * runs, kept as partial progress between prefetch calls, and stored as a cache only while their
 * generation still matches.
 */
#include "state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "command_error.h"
#include "file_io.h"
#include "folvane/base/free_memory.h"
#include "folvane/objects/whole_save.h"
#include "folvane/search/text_case.h"

namespace folvane::app {

DocumentLock::DocumentLock(EditorState& s) : state_(&s), doc_(&s.document_) {
  // The owner check comes before locking because the mutex is not recursive. The owner is stored
  // only after the lock is taken, so another thread's id never matches here.
  if (s.document_owner_.load() == std::this_thread::get_id())
    throw std::logic_error(
        "Dokumentsperre auf demselben Thread erneut angefordert");
  lock_ = std::unique_lock<std::mutex>(s.document_mutex_);
  s.document_owner_.store(std::this_thread::get_id());
}

// Moving lock_ leaves the source not owning its lock, so the source's destructor returns early in
// unlock() without clearing the owner.
DocumentLock::DocumentLock(DocumentLock&& other) noexcept
    : state_(other.state_), lock_(std::move(other.lock_)), doc_(other.doc_) {}

DocumentLock::~DocumentLock() { unlock(); }

void DocumentLock::unlock() {
  // Returns early once the lock is released or moved, so calling unlock() and then destroying the
  // object is harmless.
  if (!lock_.owns_lock()) return;
  // The owner is cleared while the mutex is still held, so this cannot overwrite the id the next
  // holder stores.
  state_->document_owner_.store(std::thread::id());
  lock_.unlock();
}

ByteView DocumentLock::require() const { return held().view(); }

const HeldBytes& DocumentLock::held() const {
  // require(), held() and copy() all fail here with CommandError(kNoDocument) when nothing is
  // open.
  if (!doc_->has_value()) throw CommandError(kNoDocument);
  return **doc_;
}

// The engine's parsed copy reads from the stored bytes: it is closed before
// they are replaced or freed, unless it was parsed from the incoming bytes
// themselves (IncomingDocument), whose buffer moves in unchanged.
void DocumentLock::replace(HeldBytes bytes) {
  // The parse is tagged with the generation the bytes will have once the fetch_add below runs: at
  // generation 4 the parse gets 5, the bytes are stored, then the counter becomes 5.
  state_->engine().adopt_parsed(bytes, state_->generation_.load() + 1);
  *doc_ = std::move(bytes);
  state_->generation_.fetch_add(1);
}

void DocumentLock::clear() {
  // The parse is dropped before the bytes it reads from are reset. The generation bump then makes
  // any cache of the closed version stale.
  state_->engine().drop_parsed();
  doc_->reset();
  state_->generation_.fetch_add(1);
}

PdfEngine::ParsedReuse DocumentLock::reuse_parsed() const {
  // Keyed by the current generation, so a parse made for an older version is not reused.
  return state_->engine().reuse_parsed(require(), generation());
}

PdfEngine::ParsedReuse DocumentLock::reuse_view() const {
  return state_->engine().reuse_view(require(), generation());
}

std::uint64_t DocumentLock::generation() const {
  return state_->generation_.load();
}

EditorState::EditorState(std::shared_ptr<const PdfEngine> engine)
    : engine_(std::move(engine)) {}

EditorState::~EditorState() {
  // The body runs before the members are destroyed, so the parsed copy goes while document_'s
  // bytes still exist.
  remove_print_copy(*this);
  if (engine_) engine_->drop_parsed();
}

void remove_print_copy(EditorState& state) {
  std::optional<std::string> path;
  // Swapping under the lock leaves an empty value behind, so a later call, such as the destructor
  // after install_document, finds nothing. Removal errors are discarded through the error_code
  // overload.
  std::swap(path, *state.print_copy.lock());
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

IncomingDocument::IncomingDocument(const EditorState& state, ByteView bytes)
    : engine_(state.engine()),
      reuse_(engine_.reuse_parsed(bytes, PdfEngine::kIncomingVersion)) {}

IncomingDocument::~IncomingDocument() { engine_.drop_incoming_parsed(); }

void drop_page_texts(EditorState& state) {
  state.text_cache.lock()->reset();
  *state.text_progress.lock() = PartialPageTexts{};
}

// Example: 3 versions dropped by the limit plus 50 on the stack gives index 53. The two locks are
// taken one after the other, never together.
std::uint64_t history_index(EditorState& state) {
  const std::uint64_t dropped = *state.undo_dropped.lock();
  return dropped + state.undo_stack.lock()->size();
}

void keep_base_file(EditorState& state, const HeldBytes& held) {
  const std::uint64_t index = history_index(state);
  {
    // Versions after this one were undone: the edit replaces them for good.
    auto bases = state.base_files.lock();
    // Example: at index 2 with base files of versions 0 and 3 (version 3 was undone), version 3 is
    // erased and the back is 0, so the function goes on.
    std::erase_if(*bases, [&](const BaseFile& b) { return b.version > index; });
    // A base file for this very index already exists: adding it again would duplicate it.
    if (!bases->empty() && bases->back().version == index) return;
  }
  // Only the version that matches the on-disk form becomes a base file.
  if (*state.opened_form.lock() != identity_of(held)) return;
  BaseFile base;
  base.version = index;
  std::shared_ptr<const OpenedProtection> p = *state.protection.lock();
  if (p) {
    // Aliasing constructor: shares ownership of the whole OpenedProtection while pointing at its
    // file member, so the protected file is not copied.
    base.bytes = HeldBytes(std::shared_ptr<const Bytes>(p, &p->file));
    base.password = p->password;
  } else {
    base.bytes = held;
  }
  state.base_files.lock()->push_back(std::move(base));
}

std::vector<BaseFile> base_files_of_held(EditorState& state) {
  const std::uint64_t index = history_index(state);
  std::vector<BaseFile> out;
  // Entries above the index belong to undone versions; they stay stored until the next
  // keep_base_file erases them.
  for (const BaseFile& b : *state.base_files.lock())
    if (b.version <= index) out.push_back(b);
  return out;
}

void push_undo_snapshot(EditorState& state, const HeldBytes& bytes) {
  // Runs before the push, so the base file gets the index of the held version as it was before it
  // became an undo entry.
  keep_base_file(state, bytes);
  {
    std::uint64_t dropped = 0;
    {
      auto undo = state.undo_stack.lock();
      undo->push_back(bytes);
      // Example: a full stack of 50 grows to 51 and loses its oldest entry, so dropped becomes 1
      // and history_index still rises by one per push.
      while (undo->size() > EditorState::kUndoLimit) {
        undo->pop_front();
        ++dropped;
      }
    }
    *state.undo_dropped.lock() += dropped;
  }
  // A new edit starts a new branch, so undone versions can no longer be redone.
  state.redo_stack.lock()->clear();
  drop_page_texts(state);
}

namespace {

std::shared_ptr<const PageTextCache> current_cache(EditorState& state) {
  auto cache = state.text_cache.lock();
  if (*cache && (*cache)->generation == state.document_generation())
    return *cache;
  return nullptr;
}

// Takes the texts read so far for `generation` (none for another version).
PartialPageTexts take_progress(EditorState& state, std::uint64_t generation) {
  auto progress = state.text_progress.lock();
  PartialPageTexts taken;
  // Progress is reset in both cases, so two runs cannot both continue from the same texts. The
  // generation is set even when nothing was taken.
  if (progress->generation == generation) taken = std::move(*progress);
  *progress = PartialPageTexts{};
  taken.generation = generation;
  return taken;
}

// Puts texts read so far back, unless the document has changed meanwhile or
// another run got further.
void keep_progress(EditorState& state, PartialPageTexts texts) {
  auto progress = state.text_progress.lock();
  if (texts.generation != state.document_generation()) return;
  // Another run has already stored at least as many pages for this version.
  if (progress->generation == texts.generation &&
      progress->page_texts.size() >= texts.page_texts.size())
    return;
  *progress = std::move(texts);
}

// Appends only for pages from `from` on, so lowercase_page_texts stays aligned index by index with
// page_texts. Example: 30 pages with 20 lowered lowers pages 20 to 29.
void lowercase_from(PartialPageTexts& texts, std::size_t from) {
  for (std::size_t i = from; i < texts.page_texts.size(); ++i)
    texts.lowercase_page_texts.push_back(
        lowercase_full(search::compose(texts.page_texts[i])));
}

std::shared_ptr<const PageTextCache> store_complete(EditorState& state,
                                                    PartialPageTexts texts) {
  auto fresh = std::make_shared<PageTextCache>();
  fresh->page_texts = std::move(texts.page_texts);
  fresh->lowercase_page_texts = std::move(texts.lowercase_page_texts);
  fresh->generation = texts.generation;
  std::shared_ptr<const PageTextCache> result = std::move(fresh);
  // Store only when the document is still the version the texts come
  // from; a newer version would otherwise get the texts of an older one.
  auto cache = state.text_cache.lock();
  if (result->generation == state.document_generation()) *cache = result;
  // Returned even when it was not stored, so the caller still gets the texts of the version it
  // read.
  return result;
}

}  // namespace

std::shared_ptr<const PageTextCache> cached_page_texts(EditorState& state) {
  if (auto cache = current_cache(state)) return cache;
  PartialPageTexts texts;
  std::size_t lowered = 0;
  {
    auto doc = state.lock_document();
    ByteView bytes = doc.require();
    texts = take_progress(state, doc.generation());
    // Counted before reading, so only the pages added below are lowered.
    lowered = texts.lowercase_page_texts.size();
    for (;;) {
      std::vector<std::string> run = state.engine().extract_text_run(
          bytes, texts.page_texts.size(), PdfEngine::kTextRunPages);
      for (auto& t : run) texts.page_texts.push_back(std::move(t));
      // A run shorter than kTextRunPages means the last page has been read.
      if (run.size() < PdfEngine::kTextRunPages) break;
    }
  }
  // Lower-casing happens after the document lock is released, so other commands do not wait for
  // it.
  lowercase_from(texts, lowered);
  return store_complete(state, std::move(texts));
}

std::size_t prefetch_page_texts(EditorState& state, std::size_t max_pages,
                                std::chrono::steady_clock::duration budget) {
  // A complete cache already exists: its page count is the answer.
  if (auto cache = current_cache(state)) return cache->page_texts.size();
  const auto deadline = std::chrono::steady_clock::now() + budget;
  PartialPageTexts texts;
  std::size_t pages = 0;
  {
    auto doc = state.lock_document();
    ByteView bytes = doc.require();
    texts = take_progress(state, doc.generation());
    const std::size_t before = texts.page_texts.size();
    {
      // On the kept parse: parsing a large document for every short run
      // would cost more than the run.
      const auto reuse = doc.reuse_parsed();
      pages = state.engine().page_count(bytes);
      std::vector<std::string> run =
          state.engine().extract_text_run(bytes, before, max_pages, deadline);
      for (auto& t : run) texts.page_texts.push_back(std::move(t));
    }
    // PDFium keeps what it read of every page (fonts, images, objects) with
    // the parse: let it go every few hundred pages and at the end, so the
    // pass costs the memory of a few hundred pages, not of the document.
    const std::size_t after = texts.page_texts.size();
    // Integer division detects crossing a multiple of kTextRunPages. With runs of R pages, going
    // from 1.8R to 2.1R crosses 2R, so the parse is dropped.
    if (after / PdfEngine::kTextRunPages != before / PdfEngine::kTextRunPages ||
        after >= pages)
      state.engine().drop_shown_parse();
  }
  lowercase_from(texts, texts.lowercase_page_texts.size());
  const std::size_t known = texts.page_texts.size();
  // Every page has been read: the texts become the cache. Otherwise they stay as progress for the
  // next call.
  if (known >= pages) {
    store_complete(state, std::move(texts));
    // What the runs' parses used is free now.
    release_free_memory();
  } else
    keep_progress(state, std::move(texts));
  return known;
}

PdfDocument load_pdf_file(const std::string& path) {
  if (auto ec = check_user_path(path)) throw FolvaneError::io(ec);
  struct stat st {};
  // stat runs before reading, so a path that cannot be looked up reports file_not_found rather
  // than an io error.
  if (::stat(path.c_str(), &st) != 0) throw FolvaneError::file_not_found(path);
  Bytes bytes;
  if (auto ec = read_file(path, bytes)) throw FolvaneError::io(ec);
  return PdfDocument::from_bytes_with_path(std::move(bytes), path);
}

HeldBytes load_pdf_held(const std::string& path) {
  if (auto ec = check_user_path(path)) throw FolvaneError::io(ec);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw FolvaneError::file_not_found(path);
  HeldBytes bytes;
  if (auto ec = read_file(path, bytes)) throw FolvaneError::io(ec);
  // Throws when the bytes do not begin as a PDF, before they can be installed.
  check_pdf_header(bytes);
  return bytes;
}

FileIdentity identity_of(ByteView bytes) {
  // The end of a file holds its last cross-reference section and the offset
  // of it: whatever an edit or a rewrite does changes it.
  constexpr std::size_t kTail = 64 * 1024;
  // Files of 64 KiB or less are hashed whole. Example: a 100 KiB file is hashed from offset 36 KiB
  // to its end.
  const std::size_t from = bytes.size() > kTail ? bytes.size() - kTail : 0;
  const std::string_view tail(
      reinterpret_cast<const char*>(bytes.data()) + from, bytes.size() - from);
  return {bytes.size(), std::hash<std::string_view>{}(tail)};
}

bool written_as_is(EditorState& state, ByteView held) {
  const FileIdentity id = identity_of(held);
  auto versions = state.as_is_versions.lock();
  return std::find(versions->begin(), versions->end(), id) != versions->end();
}

Bytes whole_form(EditorState& state, ByteView held) {
  // An as-is version is copied unchanged; any other goes through compact_whole.
  if (written_as_is(state, held)) return Bytes(held.begin(), held.end());
  return compact_whole(held);
}

void keep_as_is(EditorState& state, ByteView bytes) {
  const FileIdentity id = identity_of(bytes);
  auto versions = state.as_is_versions.lock();
  if (std::find(versions->begin(), versions->end(), id) != versions->end())
    return;
  // New identities are appended and the oldest are dropped beyond kAsIsLimit, which is 102 with
  // the undo limit of 50.
  versions->push_back(id);
  while (versions->size() > EditorState::kAsIsLimit) versions->pop_front();
}

void keep_as_is_after(EditorState& state, const FileIdentity& before,
                      ByteView after) {
  {
    auto versions = state.as_is_versions.lock();
    if (std::find(versions->begin(), versions->end(), before) ==
        versions->end())
      return;
  }
  // The as_is_versions lock was released above: keep_as_is takes the same non-recursive mutex
  // again.
  keep_as_is(state, after);
}

void hold_written_as_is(EditorState& state, DocumentLock& doc) {
  // The held bytes stay, and are now what is on disk.
  const FileIdentity id = identity_of(doc.require());
  // Already the on-disk form. The generation is not touched, since the bytes stay the same and
  // caches stay valid.
  if (*state.opened_form.lock() == id) return;
  *state.opened_form.lock() = id;
  state.base_files.lock()->clear();
}

void hold_written(EditorState& state, DocumentLock& doc, Bytes written) {
  // Byte-identical output needs no replacement: only the on-disk form and the base files change.
  if (same_bytes(written, doc.require())) {
    hold_written_as_is(state, doc);
    return;
  }
  const FileIdentity id = identity_of(written);
  std::shared_ptr<const PageTextCache> texts;
  {
    auto cache = state.text_cache.lock();
    // Captured before replace(), which bumps the generation the cache is checked against.
    if (*cache && (*cache)->generation == doc.generation()) texts = *cache;
  }
  *state.opened_form.lock() = id;
  keep_as_is(state, written);
  doc.replace(std::move(written));
  state.base_files.lock()->clear();
  if (!texts) return;
  // The written file is the same document, so the texts are copied and relabelled with the new
  // generation instead of being read again.
  auto kept = std::make_shared<PageTextCache>(*texts);
  kept->generation = doc.generation();
  *state.text_cache.lock() = std::move(kept);
}

void install_document(EditorState& state, HeldBytes bytes,
                      std::optional<std::string> path, std::size_t count) {
  *state.opened_form.lock() = identity_of(bytes);
  *state.as_is_versions.lock() = {identity_of(bytes)};
  // The temporary DocumentLock is released at the end of this statement, so the locks that follow
  // are each taken alone.
  state.lock_document().replace(std::move(bytes));
  *state.document_path.lock() = std::move(path);
  *state.page_count.lock() = count;
  state.undo_stack.lock()->clear();
  *state.undo_dropped.lock() = 0;
  state.redo_stack.lock()->clear();
  state.base_files.lock()->clear();
  drop_page_texts(state);
  state.protection.lock()->reset();
  state.protection_change.lock()->reset();
  remove_print_copy(state);
}

void to_json(Json& j, const DocumentInfo& info) {
  // Absent optional texts become JSON null rather than being left out.
  j = Json::object();
  j["path"] = info.path ? Json(*info.path) : Json(nullptr);
  j["page_count"] = info.page_count;
  j["file_size"] = info.file_size;
  j["title"] = info.title ? Json(*info.title) : Json(nullptr);
  j["author"] = info.author ? Json(*info.author) : Json(nullptr);
}

std::string lowercase_full(const std::string& text) {
  // The search facility's mapping, so cached texts and search queries are
  // lower-cased the same way.
  return search::to_lower(text);
}

}  // namespace folvane::app
