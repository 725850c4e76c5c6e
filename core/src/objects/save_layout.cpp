#include "objects/save_layout.h"

#include <exception>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "base/qpdf_memory.h"
#include "objects/copy_write.h"
#include "objects/decode_limits.h"

namespace folvane::save_layout {

namespace {

// Reads only the cross-reference data: objects stay unparsed.
bool open(QPDF& q, std::span<const std::uint8_t> pdf) {
  try {
    read_bytes(q, pdf);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool uses_object_streams(QPDF& q) {
  for (const auto& [og, entry] : q.getXRefTable())
    if (entry.getType() == 2) return true;
  return false;
}

void choose_writer_settings(QPDFWriter& w, bool object_streams) {
  w.setObjectStreamMode(object_streams ? qpdf_o_generate : qpdf_o_preserve);
}

Bytes like_source(Bytes written, std::span<const std::uint8_t> source) {
  try {
    QPDF src;
    if (!open(src, source) || !uses_object_streams(src)) return written;
    QPDF q;
    if (!open(q, written) || uses_object_streams(q)) return written;
    limits::keep_oversized_streams_stored(q, false);
    QPDFWriter w(q);
    choose_writer_settings(w, true);
    return write_to_bytes(w);
  } catch (const std::exception&) {
    return written;
  }
}

Bytes compact(std::span<const std::uint8_t> held) {
  // Copying what did not change costs about what copying the file costs;
  // what that writer does not take goes through qpdf's.
  if (auto copied = copy_write::whole(held)) return std::move(*copied);
  try {
    QPDF q;
    if (open(q, held)) {
      // An edit may have written every object again outside the object
      // streams; a cross-reference stream still tells a file of that kind.
      const bool streams =
          uses_object_streams(q) ||
          q.getTrailer().getKey("/Type").isNameAndEquals("/XRef");
      limits::keep_oversized_streams_stored(q, false);
      QPDFWriter w(q);
      choose_writer_settings(w, streams);
      return write_to_bytes(w);
    }
  } catch (const std::exception&) {
  }
  return Bytes(held.begin(), held.end());
}

}  // namespace folvane::save_layout
