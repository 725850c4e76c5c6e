#include "state.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "command_error.h"
#include "file_io.h"
#include "search/text_case.h"

namespace folvane::app {

DocumentLock::DocumentLock(EditorState& s) : state_(&s), doc_(&s.document_) {
  if (s.document_owner_.load() == std::this_thread::get_id())
    throw std::logic_error(
        "Dokumentsperre auf demselben Thread erneut angefordert");
  lock_ = std::unique_lock<std::mutex>(s.document_mutex_);
  s.document_owner_.store(std::this_thread::get_id());
}

DocumentLock::DocumentLock(DocumentLock&& other) noexcept
    : state_(other.state_), lock_(std::move(other.lock_)), doc_(other.doc_) {}

DocumentLock::~DocumentLock() { unlock(); }

void DocumentLock::unlock() {
  if (!lock_.owns_lock()) return;
  state_->document_owner_.store(std::thread::id());
  lock_.unlock();
}

const Bytes& DocumentLock::require() const {
  if (!doc_->has_value()) throw CommandError(kNoDocument);
  return **doc_;
}

// The engine's parsed copy reads from the stored bytes: it is closed before
// they are replaced or freed, unless it was parsed from the incoming bytes
// themselves (IncomingDocument), whose buffer moves in unchanged.
void DocumentLock::replace(Bytes bytes) {
  state_->engine().adopt_parsed(bytes, state_->generation_.load() + 1);
  *doc_ = std::move(bytes);
  state_->generation_.fetch_add(1);
}

void DocumentLock::clear() {
  state_->engine().drop_parsed();
  doc_->reset();
  state_->generation_.fetch_add(1);
}

PdfEngine::ParsedReuse DocumentLock::reuse_parsed() const {
  return state_->engine().reuse_parsed(require(), generation());
}

std::uint64_t DocumentLock::generation() const {
  return state_->generation_.load();
}

EditorState::EditorState(std::shared_ptr<const PdfEngine> engine)
    : engine_(std::move(engine)) {}

EditorState::~EditorState() {
  remove_print_copy(*this);
  if (engine_) engine_->drop_parsed();
}

void remove_print_copy(EditorState& state) {
  std::optional<std::string> path;
  std::swap(path, *state.print_copy.lock());
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

IncomingDocument::IncomingDocument(const EditorState& state, const Bytes& bytes)
    : engine_(state.engine()),
      reuse_(engine_.reuse_parsed(bytes, PdfEngine::kIncomingVersion)) {}

IncomingDocument::~IncomingDocument() { engine_.drop_incoming_parsed(); }

void push_undo_snapshot(EditorState& state, ByteView bytes) {
  {
    auto undo = state.undo_stack.lock();
    undo->emplace_back(bytes.begin(), bytes.end());
    while (undo->size() > EditorState::kUndoLimit) undo->pop_front();
  }
  state.redo_stack.lock()->clear();
  state.text_cache.lock()->reset();
}

std::shared_ptr<const PageTextCache> cached_page_texts(EditorState& state) {
  {
    auto cache = state.text_cache.lock();
    if (*cache && (*cache)->generation == state.document_generation())
      return *cache;
  }
  auto fresh = std::make_shared<PageTextCache>();
  {
    auto doc = state.lock_document();
    const Bytes& bytes = doc.require();
    const auto reuse = doc.reuse_parsed();
    fresh->page_texts = state.engine().extract_all_text(bytes);
    fresh->generation = doc.generation();
  }
  fresh->lowercase_page_texts.reserve(fresh->page_texts.size());
  for (const auto& t : fresh->page_texts)
    fresh->lowercase_page_texts.push_back(lowercase_full(t));
  std::shared_ptr<const PageTextCache> result = std::move(fresh);
  {
    // Store only when the document is still the version the texts come
    // from; a newer version would otherwise get the texts of an older one.
    auto cache = state.text_cache.lock();
    if (result->generation == state.document_generation()) *cache = result;
  }
  return result;
}

PdfDocument load_pdf_file(const std::string& path) {
  if (auto ec = check_user_path(path)) throw FolvaneError::io(ec);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw FolvaneError::file_not_found(path);
  Bytes bytes;
  if (auto ec = read_file(path, bytes)) throw FolvaneError::io(ec);
  return PdfDocument::from_bytes_with_path(std::move(bytes), path);
}

void install_document(EditorState& state, Bytes bytes,
                      std::optional<std::string> path, std::size_t count) {
  state.lock_document().replace(std::move(bytes));
  *state.document_path.lock() = std::move(path);
  *state.page_count.lock() = count;
  state.undo_stack.lock()->clear();
  state.redo_stack.lock()->clear();
  state.text_cache.lock()->reset();
  state.protection.lock()->reset();
  state.protection_change.lock()->reset();
  remove_print_copy(state);
}

void to_json(Json& j, const DocumentInfo& info) {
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
