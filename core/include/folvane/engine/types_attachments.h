// Engine records: attachments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace folvane {

// One embedded file.
struct AttachmentInfo {
  std::size_t index = 0;   // position in PDFium's list of embedded files
  std::string name;        // UTF-8
  std::uint64_t size = 0;  // data length in bytes; 0 when unknown
};

}  // namespace folvane
