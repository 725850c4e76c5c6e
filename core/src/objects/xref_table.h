// A file's cross-reference data read from its bytes (ISO 32000-1, 7.5.4 to
// 7.5.8): every section from the last one back through /Prev, classic
// tables, cross-reference streams and the streams of hybrid files, each
// object number taking its newest entry, as PDFium reads it. For work that
// needs only where objects are (finding a page, the catalog's XMP packet, a
// few objects handed to qpdf) on files of hundreds of thousands of objects,
// whose cross-reference data qpdf turns into a map of objects in hundreds of
// milliseconds.
//
// Only files whose data is read for certain are taken: anything damaged,
// unusual or ambiguous (a section that is not where an offset says, a
// filter other than Flate, a loop of /Prev, an encrypted file) gives
// nullopt, and the caller goes qpdf's way, which repairs what can be
// repaired.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folvane {

class XrefTable {
 public:
  struct Entry {
    std::uint8_t type =
        0;  // 0 free or not listed, 1 in the file, 2 in a stream
    std::uint16_t generation = 0;  // type 1
    std::uint32_t index = 0;       // type 2: its place in the object stream
    std::uint64_t where = 0;       // type 1: offset; type 2: stream number
  };

  // The cross-reference data of `file`; nullopt where it is not read for
  // certain (above).
  static std::optional<XrefTable> read(std::string_view file);

  // The newest entry of object `number`; null when the data lists none (or
  // lists it as free).
  const Entry* entry(long long number) const {
    if (number <= 0 || static_cast<std::uint64_t>(number) >= entries_.size())
      return nullptr;
    const Entry& e = entries_[static_cast<std::size_t>(number)];
    return e.type == 0 ? nullptr : &e;
  }
  // One past the highest object number listed.
  std::size_t size() const { return entries_.size(); }
  // The newest trailer dictionary (a cross-reference stream's dictionary
  // for a file that ends with one), as stored.
  const std::string& trailer() const { return trailer_; }

 private:
  std::vector<Entry> entries_;
  std::string trailer_;
};

}  // namespace folvane
