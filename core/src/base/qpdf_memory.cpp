#include "base/qpdf_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <vector>

#include "base/spill_file.h"
#include "folvane/base/error.h"

namespace folvane {

namespace {

// Collects what the writer writes: the first kBlock bytes in an ordinary
// buffer, which a small document (a part of a split) is handed on as it is,
// without a copy and without mapping memory of its own; the rest in blocks
// of their own, mapped directly so that each goes back to the system the
// moment it is let go. A large document is then put together once at its
// exact length, each block released as soon as it is copied: it is in
// memory about once, where a vector grown as the writer goes would hold up
// to twice its length while it moves to a larger buffer.
class Blocks : public Pipeline {
 public:
  explicit Blocks(const std::function<void(std::size_t)>& written)
      : Pipeline("bytes", nullptr), written_(written) {}
  ~Blocks() override {
    for (Block& b : blocks_) ::munmap(b.data, kBlock);
  }
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;

  void write(unsigned char const* data, size_t len) override {
    const std::size_t whole = len;
    if (blocks_.empty()) {
      const std::size_t n = std::min(len, kBlock - head_.size());
      head_.insert(head_.end(), data, data + n);
      data += n;
      len -= n;
    }
    while (len > 0) {
      if (blocks_.empty() || blocks_.back().used == kBlock) {
        void* p = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        blocks_.push_back({static_cast<std::uint8_t*>(p), 0});
      }
      Block& b = blocks_.back();
      const std::size_t n = std::min(len, kBlock - b.used);
      std::memcpy(b.data + b.used, data, n);
      b.used += n;
      data += n;
      len -= n;
    }
    if (written_) written_(whole);
  }
  void finish() override {}

  Bytes take() {
    if (blocks_.empty()) return std::move(head_);
    std::size_t total = head_.size();
    for (const Block& b : blocks_) total += b.used;
    Bytes out;
    out.reserve(total);
    out.insert(out.end(), head_.begin(), head_.end());
    Bytes().swap(head_);
    for (Block& b : blocks_) {
      out.insert(out.end(), b.data, b.data + b.used);
      ::munmap(b.data, kBlock);
      b.data = nullptr;
    }
    blocks_.clear();
    return out;
  }

 private:
  static constexpr std::size_t kBlock = 4u << 20;
  struct Block {
    std::uint8_t* data;
    std::size_t used;
  };
  const std::function<void(std::size_t)>& written_;
  Bytes head_;
  std::vector<Block> blocks_;
};

// Hands what the writer writes on to a file in pieces of kPiece bytes:
// qpdf writes a few bytes at a time.
class ToFile : public Pipeline {
 public:
  ToFile(SpillFile& file, const std::function<void(std::size_t)>& written)
      : Pipeline("file", nullptr), file_(file), written_(written) {
    piece_.reserve(kPiece);
  }

  void write(unsigned char const* data, size_t len) override {
    const std::size_t whole = len;
    if (piece_.size() + len > kPiece) flush();
    if (len >= kPiece)
      file_.append(data, len);
    else
      piece_.insert(piece_.end(), data, data + len);
    if (written_) written_(whole);
  }
  void finish() override { flush(); }

 private:
  static constexpr std::size_t kPiece = 1u << 20;
  void flush() {
    if (piece_.empty()) return;
    file_.append(piece_.data(), piece_.size());
    piece_.clear();
  }
  SpillFile& file_;
  const std::function<void(std::size_t)>& written_;
  std::vector<unsigned char> piece_;
};

}  // namespace

void use_best_compression() {
  static std::once_flag level;
  std::call_once(level, [] { Pl_Flate::setCompressionLevel(9); });
}

namespace {
std::atomic<std::uint64_t> g_readings{0};
}  // namespace

std::uint64_t readings_started() { return g_readings.load(); }

void read_bytes(QPDF& q, ByteView bytes, const char* password,
                const char* name) {
  g_readings.fetch_add(1, std::memory_order_relaxed);
  q.setSuppressWarnings(true);
  q.processMemoryFile(name, reinterpret_cast<const char*>(bytes.data()),
                      bytes.size(), password);
}

std::unique_ptr<QPDF> read_bytes(ByteView bytes, const char* password,
                                 const char* name) {
  auto q = std::make_unique<QPDF>();
  read_bytes(*q, bytes, password, name);
  return q;
}

Bytes write_to_bytes(QPDFWriter& w,
                     const std::function<void(std::size_t)>& written) {
  use_best_compression();
  Blocks sink(written);
  w.setOutputPipeline(&sink);
  w.write();
  return sink.take();
}

HeldBytes write_to_own_file(QPDFWriter& w,
                            const std::function<void(std::size_t)>& written) {
  use_best_compression();
  SpillFile file;
  ToFile sink(file, written);
  w.setOutputPipeline(&sink);
  w.write();
  sink.finish();
  std::error_code ec;
  HeldBytes held = HeldBytes::from_own_file(file.fd(), ec);
  if (ec) throw FolvaneError::io(ec);
  return held;
}

}  // namespace folvane
