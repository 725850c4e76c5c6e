#include "engine/document_guard.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "base/qpdf_memory.h"
#include "folvane/base/error.h"
#include "folvane/base/log.h"
#include "objects/decode_limits.h"
#include "objects/incremental_update.h"

namespace folvane::document_guard {

namespace {

constexpr const char* kLogTarget = "folvane_core::document_guard";

using Kept = std::shared_ptr<const std::vector<std::uint8_t>>;

std::mutex g_mutex;
std::map<FPDF_DOCUMENT, Kept> g_kept;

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

Kept look(std::span<const std::uint8_t> bytes, const char* password,
          std::vector<std::string>& left_out) {
  try {
    QPDF q;
    read_bytes(q, bytes, password);
    QPDFObjectHandle root = q.getRoot();
    QPDFObjectHandle md = root.getKey("/Metadata");
    if (!md.isStream() || !root.isIndirect()) return nullptr;
    if (limits::decoded_size(md, limits::kMaxMetadataBytes,
                             qpdf_dl_generalized))
      return nullptr;
    left_out.push_back("Ausgelassen: " +
                       limits::metadata_too_large().display());
    root.removeKey("/Metadata");
    IncrementalUpdate u =
        append_incremental_update(bytes, q, {root.getObjGen()});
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

void keep(FPDF_DOCUMENT doc, Kept bytes) {
  if (!doc || !bytes) return;
  std::lock_guard lock(g_mutex);
  g_kept[doc] = std::move(bytes);
}

void release(FPDF_DOCUMENT doc) {
  Kept gone;
  std::lock_guard lock(g_mutex);
  auto it = g_kept.find(doc);
  if (it == g_kept.end()) return;
  gone = std::move(it->second);
  g_kept.erase(it);
}

}  // namespace folvane::document_guard
