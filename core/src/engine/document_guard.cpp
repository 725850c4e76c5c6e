#include "engine/document_guard.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "base/inflate.h"
#include "base/qpdf_memory.h"
#include "folvane/base/error.h"
#include "folvane/base/log.h"
#include "objects/decode_limits.h"
#include "objects/incremental_update.h"
#include "objects/object_syntax.h"
#include "objects/stored_objects.h"

namespace folvane::document_guard {

namespace {

constexpr const char* kLogTarget = "folvane_core::document_guard";

using Kept = std::shared_ptr<const std::vector<std::uint8_t>>;

// What a loaded document was loaded from, and the verdict on its packets
// once it was asked for (an empty text: none past the bound).
struct Loaded {
  std::span<const std::uint8_t> bytes;
  std::optional<std::string> password;
  Kept replacement;
  std::optional<std::string> packets;
  // Refusals brought in with pages imported from other documents.
  std::vector<std::string> imported;
};

std::mutex g_mutex;
std::map<FPDF_DOCUMENT, std::shared_ptr<Loaded>> g_loaded;

using Digest = std::array<unsigned char, 32>;

struct Verdict {
  Digest digest{};
  Kept replacement;
  std::vector<std::string> left_out;
};

// The last documents looked at, newest first.
constexpr std::size_t kRecent = 4;
std::mutex g_recent_mutex;
std::deque<Verdict> g_recent;

Digest digest_of(std::span<const std::uint8_t> bytes, const char* password) {
  Digest d{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  // The password decides what qpdf can read; its NUL keeps "" apart from
  // none.
  if (password) EVP_DigestUpdate(ctx, password, std::strlen(password) + 1);
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, d.data(), &n);
  EVP_MD_CTX_free(ctx);
  return d;
}

// Whether the catalog's packet of the document read into `q` is over the
// metadata bound (and can be left out by an update).
bool packet_over_bound(QPDF& q) {
  QPDFObjectHandle root = q.getRoot();
  QPDFObjectHandle md = root.getKey("/Metadata");
  if (!md.isStream() || !root.isIndirect()) return false;
  return !limits::decoded_size(md, limits::bounds().metadata_bytes,
                               qpdf_dl_generalized);
}

Kept look(std::span<const std::uint8_t> bytes, const char* password,
          std::vector<std::string>& left_out) {
  try {
    QPDF q;
    read_bytes(q, bytes, password);
    if (!packet_over_bound(q)) return nullptr;
    QPDFObjectHandle root = q.getRoot();
    QPDFObjectHandle md = root.getKey("/Metadata");
    left_out.push_back("Ausgelassen: " +
                       limits::metadata_too_large().display());
    root.removeKey("/Metadata");
    // Emptied as well: a whole save writes unreferenced packets too.
    std::vector<QPDFObjGen> changed{root.getObjGen()};
    if (md.isIndirect()) {
      md.replaceStreamData(std::string(), QPDFObjectHandle::newNull(),
                           QPDFObjectHandle::newNull());
      changed.push_back(md.getObjGen());
    }
    IncrementalUpdate u =
        append_incremental_update(bytes, q, changed, {}, true);
    return std::make_shared<const std::vector<std::uint8_t>>(
        std::move(u.bytes));
  } catch (const std::exception&) {
    // Unreadable for qpdf (or no update possible): PDFium decides.
    return nullptr;
  }
}

}  // namespace

Kept without_oversized_parts(std::span<const std::uint8_t> bytes,
                             const char* password,
                             std::vector<std::string>* left_out) {
  const Digest digest = digest_of(bytes, password);
  Verdict v;
  bool known = false;
  {
    std::lock_guard lock(g_recent_mutex);
    for (auto it = g_recent.begin(); it != g_recent.end(); ++it)
      if (it->digest == digest) {
        v = *it;
        g_recent.erase(it);
        known = true;
        break;
      }
  }
  if (!known) {
    v.digest = digest;
    v.replacement = look(bytes, password, v.left_out);
  }
  for (const std::string& why : v.left_out) {
    log::warn(kLogTarget, why);
    if (left_out) left_out->push_back(why);
  }
  Kept replacement = v.replacement;
  std::lock_guard lock(g_recent_mutex);
  g_recent.push_front(std::move(v));
  if (g_recent.size() > kRecent) g_recent.pop_back();
  return replacement;
}

Kept without_oversized_parts(std::span<const std::uint8_t> bytes,
                             const char* password, QPDF* model) {
  if (!model) return nullptr;
  try {
    if (!packet_over_bound(*model)) return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
  // Rare: the update that leaves the packet out is made on a parse of its
  // own, and the verdict kept as for any other load.
  return without_oversized_parts(bytes, password);
}

namespace {

// Whether the catalog's packet is over the metadata bound, from the stored
// text; nullopt where that cannot be told without qpdf.
std::optional<bool> stored_packet_over_bound(StoredObjects& stored,
                                             std::string_view trailer) {
  std::vector<QPDFObjGen> refs;
  bool missing = false;
  const auto root_text = object_syntax::dictionary_entry(trailer, "Root");
  const auto root =
      root_text ? object_syntax::reference(*root_text) : std::nullopt;
  if (!root) return std::nullopt;
  const auto catalog = stored.find_number(root->getObj(), refs, missing);
  if (!catalog || catalog->is_stream) return std::nullopt;
  const auto md_text =
      object_syntax::dictionary_entry(stored.value(*catalog), "Metadata");
  if (!md_text) return false;
  const auto md_ref = object_syntax::reference(*md_text);
  // A packet written into the catalog itself is no stream: nothing decoded.
  if (!md_ref) return false;
  const auto md = stored.find_number(md_ref->getObj(), refs, missing);
  if (missing) return std::nullopt;
  if (!md || !md->is_stream) return false;
  const auto data = stored.stream_data(*md);
  if (!data) return std::nullopt;
  const std::string_view dict = stored.value(*md);
  if (object_syntax::dictionary_entry(dict, "DecodeParms")) return std::nullopt;
  const std::uint64_t bound = limits::bounds().metadata_bytes;
  const auto filter = object_syntax::dictionary_entry(dict, "Filter");
  if (!filter) return data->size() > bound;
  if (object_syntax::name(*filter) != "FlateDecode") return std::nullopt;
  std::string out;
  switch (flate::inflate(*data, static_cast<std::size_t>(bound), out)) {
    case flate::Inflated::Whole:
      return false;
    case flate::Inflated::OverLimit:
      return true;
    default:
      return std::nullopt;
  }
}

}  // namespace

Kept without_oversized_parts(std::span<const std::uint8_t> bytes,
                             const char* password, StoredObjects& stored,
                             std::string_view trailer) {
  if (stored_packet_over_bound(stored, trailer) == std::optional<bool>(false))
    return nullptr;
  // Rare: a packet over the bound, or one the stored text does not tell.
  return without_oversized_parts(bytes, password);
}

void attach(FPDF_DOCUMENT doc, std::span<const std::uint8_t> bytes,
            const char* password, Kept replacement) {
  if (!doc) return;
  auto loaded = std::make_shared<Loaded>();
  loaded->bytes = bytes;
  if (password) loaded->password = password;
  loaded->replacement = std::move(replacement);
  std::lock_guard lock(g_mutex);
  g_loaded[doc] = std::move(loaded);
}

void release(FPDF_DOCUMENT doc) {
  std::shared_ptr<Loaded> gone;
  std::lock_guard lock(g_mutex);
  auto it = g_loaded.find(doc);
  if (it == g_loaded.end()) return;
  gone = std::move(it->second);
  g_loaded.erase(it);
}

namespace {

// The refusal for the first XMP packet of `bytes` past the metadata bound,
// or an empty text. Streams are never kept in object streams: the objects
// the cross-reference data places in the file itself are all there is to
// look at.
std::string packets_verdict(std::span<const std::uint8_t> bytes,
                            const char* password) {
  try {
    QPDF q;
    read_bytes(q, bytes, password);
    for (const auto& [og, entry] : q.getXRefTable()) {
      if (entry.getType() != 1) continue;
      QPDFObjectHandle obj = q.getObject(og);
      if (!obj.isStream()) continue;
      QPDFObjectHandle dict = obj.getDict();
      if (!dict.getKey("/Type").isNameAndEquals("/Metadata") ||
          !dict.getKey("/Subtype").isNameAndEquals("/XML"))
        continue;
      limits::judge(obj, limits::StreamRole::Metadata, std::string());
    }
  } catch (const FolvaneError& e) {
    return e.display();
  } catch (const std::exception&) {
    // Unreadable for qpdf: PDFium decides.
  }
  return {};
}

// The verdict on `doc`'s own packets, looked at once per loaded document.
std::optional<std::string> own_verdict(FPDF_DOCUMENT doc) {
  std::shared_ptr<Loaded> loaded;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_loaded.find(doc);
    if (it == g_loaded.end()) return std::nullopt;
    loaded = it->second;
    if (loaded->packets) return loaded->packets;
  }
  // Looked at without the lock: other documents' loads go on meanwhile.
  std::string verdict = packets_verdict(
      loaded->bytes, loaded->password ? loaded->password->c_str() : nullptr);
  std::lock_guard lock(g_mutex);
  loaded->packets = verdict;
  return verdict;
}

}  // namespace

void imported(FPDF_DOCUMENT dest, FPDF_DOCUMENT src) {
  const std::optional<std::string> verdict = own_verdict(src);
  if (!verdict || verdict->empty()) return;
  std::lock_guard lock(g_mutex);
  auto& loaded = g_loaded[dest];
  if (!loaded) {
    // Made in memory: nothing of its own to look at.
    loaded = std::make_shared<Loaded>();
    loaded->packets = std::string();
  }
  if (loaded->imported.empty()) loaded->imported.push_back(*verdict);
}

void check_whole_save(FPDF_DOCUMENT doc) {
  const std::optional<std::string> verdict = own_verdict(doc);
  if (verdict && !verdict->empty()) throw FolvaneError::limit(*verdict);
  std::lock_guard lock(g_mutex);
  auto it = g_loaded.find(doc);
  if (it != g_loaded.end() && !it->second->imported.empty())
    throw FolvaneError::limit(it->second->imported.front());
}

}  // namespace folvane::document_guard
