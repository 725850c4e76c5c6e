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
// goes qpdf's way, which repairs what can be repaired.
//
// Readers part ways on data that is readable but not written as the
// standard writes it. PDFium reads a classic table by its columns, 20 bytes
// an entry: a table written otherwise (entries of 19 bytes, a header padded
// with blanks) is no table to it, and it rebuilds the cross-reference data
// by scanning the whole file for "n g obj", taking for each number the
// definition of the highest generation, of those the last; MuPDF repairs a
// padded header the same way, qpdf reads both as written. Such sections are
// read here too, but the table says it is not exact(), and what a rebuilding
// reader takes is read by rebuilt(), from the definitions() a scan finds.
// The scan is no way to find structure: it is the way to see every object a
// rebuilding reader may take, so that a check of what such a reader shows
// can look at each of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <qpdf/QPDFObjGen.hh>
#include <string>
#include <string_view>
#include <vector>

#include "base/large_memory.h"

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
    std::uint32_t generation = 0;  // InFile
    std::uint32_t index = 0;       // InStream
    std::uint64_t where = 0;       // InFile: offset; InStream: stream number

    bool live() const { return kind == Kind::InFile || kind == Kind::InStream; }
    // The identity the definition carries (an object stream's members have
    // generation 0).
    QPDFObjGen id(long long number) const {
      return QPDFObjGen(
          static_cast<int>(number),
          kind == Kind::InFile ? static_cast<int>(generation) : 0);
    }
    bool operator==(const Entry&) const = default;
  };

  // One section of the chain, newest first: where it starts, and whether
  // it is written exactly as the standard writes it (a classic table with
  // "xref" and each subsection header on a line of its own, a header of two
  // numbers and one blank between them, entries of 20 bytes naming
  // generations up to 65535; a stream naming no generation past that).
  struct Section {
    std::uint64_t offset = 0;
    bool exact = true;
  };

  // The cross-reference data of `file`; nullopt where it is not read for
  // certain (above).
  // Where `file` is a kept version (kept_versions.h), the data its first
  // reading read.
  static std::optional<XrefTable> read(std::string_view file);
  // How many times read() was called in this process so far (for tests
  // that check that a step reads what was read before).
  static std::uint64_t reads();

  // The last "startxref" of `file` (looked for in its last kilobyte, as
  // readers look): where it stands, and the offset of the last section it
  // names; nullopt when there is none or no number follows it.
  struct Start {
    std::size_t keyword = 0;
    std::uint64_t offset = 0;
  };
  static std::optional<Start> last_start(std::string_view file);
  // Whether a section at `offset` is a classic table ("xref") rather than a
  // cross-reference stream ("n g obj"); nullopt when neither starts there.
  static std::optional<bool> classic_at(std::string_view file,
                                        std::uint64_t offset);

  // "n g obj" as it stands in the bytes, outside the data of the streams
  // before it (a stream is passed over through its /Length, or up to the
  // next "endstream").
  struct Definition {
    int number = 0;
    std::uint32_t generation = 0;
    std::uint64_t offset = 0;
    bool stream = false;
  };
  // Every definition in `file`, in the order of the bytes, and the
  // dictionaries after each "trailer" there.
  struct Scan {
    std::vector<Definition> definitions;
    std::vector<std::string_view> trailers;
  };
  static Scan definitions(std::string_view file);

  // The table a reader rebuilds from `scan` of `file` when it cannot read
  // the file's own: for each number the definition of the highest
  // generation, of those the last in the bytes, members of the object
  // streams so taken counting from where their stream stands; the trailer
  // the last one in the bytes (or the last cross-reference stream's
  // dictionary). Nullopt when no catalog can be named.
  static std::optional<XrefTable> rebuilt(std::string_view file,
                                          const Scan& scan);

  // The readings PDFium may take of `file`, whose own data read as `own`
  // (read()): that data alone where it is read for certain, written
  // exactly as PDFium reads it and clear about every number; otherwise
  // (`doubtful`: PDFium may rebuild the data, or take another of two
  // entries) PDFium's reading of the data where there is one, and the
  // table a rebuilding reader makes where it names a catalog. The one rule
  // for every check of what PDFium shows.
  struct Readings {
    std::vector<XrefTable> tables;
    bool doubtful = false;
  };
  static Readings pdfium_readings(std::string_view file,
                                  std::optional<XrefTable> own);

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
  // The table as PDFium reads it where a section disagrees with itself: of
  // two entries of one cross-reference stream for a number, the later (qpdf
  // and MuPDF take the first); of a hybrid table and its stream, the
  // stream's. Where nothing is unclear, the table itself.
  XrefTable as_pdfium_reads() const;
  // Every entry that defines object `number` in any section, the newest
  // section's first (also those unclear, and those of older sections that
  // newer ones redefine).
  std::vector<Entry> every_entry(long long number) const;
  // The sections read, newest first.
  const std::vector<Section>& sections() const { return sections_; }
  // Whether every section is exact (Section::exact).
  bool exact() const;
  // Whether objects can be read from their stored text through this data:
  // no number is unclear (readers would part ways on it), the file is not
  // encrypted (its strings and streams need its key) and the trailer names
  // a catalog.
  bool objects_readable() const;
  // The newest trailer dictionary (a cross-reference stream's dictionary
  // for a file that ends with one), as stored.
  const std::string& trailer() const { return trailer_; }

 private:
  static std::optional<XrefTable> read_unkept(std::string_view file);

  // One entry per number: some megabytes for a document of a few hundred
  // thousand objects, all written as the data is read.
  using Entries = std::vector<Entry, large_memory::Allocator<Entry>>;
  Entries entries_;
  std::string trailer_;
  bool unclear_ = false;
  std::vector<Section> sections_;
  // For unclear numbers, the entry PDFium takes.
  std::map<std::size_t, Entry> pdfium_;
  // Entries of a number beside the newest one, in the order they were read.
  std::multimap<std::size_t, Entry> others_;
};

}  // namespace folvane
