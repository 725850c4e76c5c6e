#include "base/qpdf_memory.h"

#include <mutex>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

namespace folvane {

namespace {

// Appends what the writer writes to the result directly, so the written
// document is in memory once (qpdf's own memory output collects it and
// then copies it into one buffer, which a copy into Bytes would double
// again).
class AppendTo : public Pipeline {
 public:
  AppendTo(Bytes& out, const std::function<void(std::size_t)>& written)
      : Pipeline("bytes", nullptr), out_(out), written_(written) {}
  void write(unsigned char const* data, size_t len) override {
    out_.insert(out_.end(), data, data + len);
    if (written_) written_(len);
  }
  void finish() override {}

 private:
  Bytes& out_;
  const std::function<void(std::size_t)>& written_;
};

}  // namespace

void read_bytes(QPDF& q, ByteView bytes, const char* password,
                const char* name) {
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
  // Whatever qpdf compresses (streams written without a filter, object
  // streams, streams recompressed by the compression) uses zlib's best
  // level. The level is global to qpdf; every write passes here first, so it
  // is set once before any write reads it.
  static std::once_flag level;
  std::call_once(level, [] { Pl_Flate::setCompressionLevel(9); });
  Bytes out;
  AppendTo sink(out, written);
  w.setOutputPipeline(&sink);
  w.write();
  return out;
}

}  // namespace folvane
