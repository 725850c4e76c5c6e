// A file's cross-reference data read from its bytes (ISO 32000-1, 7.5.4 to
// 7.5.8) the way a renderer resolves an object number: every section from
// the last "startxref" back through /Prev, classic tables, cross-reference
// streams and the streams hybrid files name in /XRefStm, each object number
// taking the entry of the newest section that lists it. PDFium (like MuPDF
// and ghostscript) follows that entry whatever generation it names, also
// for a reference that names another generation; qpdf keys its merged table
// by number and generation instead, so that to it `4 1 obj` appended after
// `4 0 obj` is another object.
//
// Two kinds of work read it. Finding a page, the catalog's XMP packet or a
// few objects to hand to qpdf, on files of hundreds of thousands of
// objects, whose cross-reference data qpdf turns into a map of objects in
// hundreds of milliseconds; and judging which objects a later revision of a
// signed file redefined, which must see what the page shows.
//
// Only data read for certain is taken: anything damaged or unusual (a
// section that is not where an offset says, bytes before the header, a
// filter other than Flate, a loop of /Prev) gives nullopt, and the caller
// goes qpdf's way, which repairs what can be repaired. Nothing searches the
// bytes for objects.
#pragma once

#include <cstdint>
#include <optional>
#include <qpdf/QPDFObjGen.hh>
#include <string>
#include <string_view>
#include <vector>

namespace folvane {

class XrefTable {
 public:
  struct Entry {
    enum class Kind : std::uint8_t {
      None,      // no section lists the number
      Free,      // freed (or of a type no reader defines)
      InFile,    // "n g obj" at `where`
      InStream,  // member `index` of object stream `where` (generation 0)
      // Two entries of one section disagree (a hybrid table and its
      // /XRefStm both defining the number, or one section listing it
      // twice): no writer makes such a section, and nothing makes readers
      // agree on it, so it is not guessed.
      Unclear,
    };
    Kind kind = Kind::None;
    std::uint16_t generation = 0;  // InFile
    std::uint32_t index = 0;       // InStream
    std::uint64_t where = 0;       // InFile: offset; InStream: stream number

    bool live() const { return kind == Kind::InFile || kind == Kind::InStream; }
    // The identity the definition carries (an object stream's members have
    // generation 0).
    QPDFObjGen id(long long number) const {
      return QPDFObjGen(static_cast<int>(number),
                        kind == Kind::InFile ? generation : 0);
    }
    bool operator==(const Entry&) const = default;
  };

  // The cross-reference data of `file`; nullopt where it is not read for
  // certain (above).
  static std::optional<XrefTable> read(std::string_view file);
  // How many times read() was called in this process so far (for tests
  // that check that a step reads what was read before).
  static std::uint64_t reads();

  // The newest entry of object `number` where it defines the object; null
  // when the data lists none, lists it as free, or is unclear about it.
  const Entry* entry(long long number) const {
    const Entry& e = listed(number);
    return e.live() ? &e : nullptr;
  }
  // The newest entry of object `number`, whatever its kind (None past the
  // highest number listed). Number 0, the head of the free list, is None.
  const Entry& listed(long long number) const {
    static const Entry kNone;
    if (number <= 0 || static_cast<std::uint64_t>(number) >= entries_.size())
      return kNone;
    return entries_[static_cast<std::size_t>(number)];
  }
  // One past the highest object number listed (or named by /Size).
  std::size_t size() const { return entries_.size(); }
  // Whether some number's sections disagree (Entry::Kind::Unclear).
  bool any_unclear() const { return unclear_; }
  // Whether objects can be read from their stored text through this data:
  // no number is unclear (readers would part ways on it), the file is not
  // encrypted (its strings and streams need its key) and the trailer names
  // a catalog.
  bool objects_readable() const;
  // The newest trailer dictionary (a cross-reference stream's dictionary
  // for a file that ends with one), as stored.
  const std::string& trailer() const { return trailer_; }

 private:
  std::vector<Entry> entries_;
  std::string trailer_;
  bool unclear_ = false;
};

}  // namespace folvane
