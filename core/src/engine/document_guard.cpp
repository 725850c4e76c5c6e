#include "engine/document_guard.h"

#include <map>
#include <mutex>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "folvane/base/error.h"
#include "folvane/base/log.h"
#include "objects/decode_limits.h"
#include "objects/incremental_update.h"

namespace folvane::document_guard {

namespace {

constexpr const char* kLogTarget = "folvane_core::document_guard";

std::mutex g_mutex;
std::map<FPDF_DOCUMENT, std::unique_ptr<std::vector<std::uint8_t>>> g_kept;

}  // namespace

std::unique_ptr<std::vector<std::uint8_t>> without_oversized_parts(
    std::span<const std::uint8_t> bytes, const char* password,
    std::vector<std::string>* left_out) {
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("document", reinterpret_cast<const char*>(bytes.data()),
                        bytes.size(), password);
    QPDFObjectHandle root = q.getRoot();
    QPDFObjectHandle md = root.getKey("/Metadata");
    if (!md.isStream() || !root.isIndirect()) return nullptr;
    if (limits::decoded_size(md, limits::kMaxMetadataBytes,
                             qpdf_dl_generalized))
      return nullptr;
    const std::string why =
        "Ausgelassen: " + limits::metadata_too_large().display();
    log::warn(kLogTarget, why);
    if (left_out) left_out->push_back(why);
    root.removeKey("/Metadata");
    IncrementalUpdate u =
        append_incremental_update(bytes, q, {root.getObjGen()});
    return std::make_unique<std::vector<std::uint8_t>>(std::move(u.bytes));
  } catch (const std::exception& e) {
    // Unreadable for qpdf (or no update possible): PDFium decides.
    return nullptr;
  }
}

void keep(FPDF_DOCUMENT doc, std::unique_ptr<std::vector<std::uint8_t>> bytes) {
  if (!doc || !bytes) return;
  std::lock_guard lock(g_mutex);
  g_kept[doc] = std::move(bytes);
}

void release(FPDF_DOCUMENT doc) {
  std::unique_ptr<std::vector<std::uint8_t>> gone;
  std::lock_guard lock(g_mutex);
  auto it = g_kept.find(doc);
  if (it == g_kept.end()) return;
  gone = std::move(it->second);
  g_kept.erase(it);
}

}  // namespace folvane::document_guard
