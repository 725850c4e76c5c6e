// The stored text of a file's objects, found through qpdf's
// cross-reference data: an object on its own at its offset, or its place
// in an object stream (decoded once, within the decode bound). For work
// that needs only where objects are and what they refer to (a whole write
// that copies them, a look over the page tree) on documents of tens of
// thousands of objects, which qpdf's object model reads in seconds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFXRefEntry.hh>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "objects/xref_table.h"

namespace folvane {

class StoredObjects {
 public:
  // Where the stored text of one object is.
  struct Found {
    int stream = 0;         // 0: in the file on its own; else its object stream
    std::size_t index = 0;  // its place in that object stream
    std::size_t start = 0;  // in the file ("n g obj") or the stream's data
    std::size_t end = 0;    // after "endobj", or after the value in a stream
    bool is_stream = false;
    // Its value (in the file, or in the stream's data).
    std::size_t value_start = 0;
    std::size_t value_end = 0;
    // The identity it is stored under, and where the object stream holding
    // it stands (0 for an object on its own).
    QPDFObjGen id;
    std::uint64_t stream_offset = 0;
  };

  struct ObjectStream {
    std::string data;  // decoded
    std::size_t first = 0;
    std::vector<std::pair<int, std::size_t>> members;  // number, offset
    bool length_direct = false;  // its /Length is a number, not a reference
    bool extends = false;
    Found stored;  // where the object stream itself is in the file
    std::uint64_t last_use = 0;
    bool data_gone = false;  // `data` let go (let_go_of_data)
  };

  // `q` has read exactly `file` (read_bytes); both outlive this.
  StoredObjects(QPDF& q, std::span<const std::uint8_t> file);
  // `file` through its own cross-reference data, without qpdf (which
  // `file` outlives); object streams must then be Flate-encoded or stored
  // as they are.
  StoredObjects(const XrefTable& table, std::span<const std::uint8_t> file);

  // Where one definition stands: "n g obj" at `offset` in the file, or
  // member `member` of the object stream defined at `offset`.
  struct Place {
    static constexpr std::size_t kOwn = static_cast<std::size_t>(-1);
    std::uint64_t offset = 0;
    std::size_t member = kOwn;
    auto operator<=>(const Place&) const = default;
  };
  // Where the definition the cross-reference data names for `number`
  // stands; nullopt when it names none (through the file's own data only).
  std::optional<Place> place_of_number(int number) const;
  // Every definition of `number` the file holds: the one the data names,
  // every "n g obj" of it in the bytes, every other entry of the data for
  // it, and every member of an object stream in the file that holds it.
  // For checks of what a reader may show where readers part ways (a reader
  // that rebuilds the data by scanning takes another definition than one
  // that follows it); through the file's own data only.
  std::vector<Place> every_definition(int number);
  // The definition at `place`, whatever identity it carries (`id` of the
  // result), its references added to `refs`; nullopt where it cannot be
  // read.
  std::optional<Found> read_at(const Place& place,
                               std::vector<QPDFObjGen>& refs);
  // The stored data of a found stream, its length read by number where a
  // reference gives it (as a reader that follows numbers reads it); where
  // the length does not end at "endstream", up to "endstream".
  std::optional<std::string_view> data_of(const Found& f);

  // The object listed under `number`, whatever the generation a reference
  // to it names (PDFium reads a number's newest entry): found as find(),
  // nullopt with `missing` unset when nothing is listed.
  std::optional<Found> find_number(int number, std::vector<QPDFObjGen>& refs,
                                   bool& missing);
  // The identity listed under `number`, if any.
  std::optional<QPDFObjGen> listed(int number) const;
  // The file's bytes.
  std::string_view file() const { return file_; }
  // For a found stream: its stored data (/Length bytes after "stream").
  std::optional<std::string_view> stream_data(const Found& f);

  // The newest stored version of `og`, its references added to `refs`;
  // nullopt when the cross-reference data does not list it (a reference to
  // nothing, which is null) or `missing` is set: its stored text is not
  // well-formed, or its object stream cannot be read.
  std::optional<Found> find(QPDFObjGen og, std::vector<QPDFObjGen>& refs,
                            bool& missing);

  // The text of a found object's value.
  std::string_view value(const Found& f) const;
  // `text`, a value as written, or where it is a reference the stored value
  // of the object it names; nullopt where the data does not list that
  // object under that identity, its text cannot be read, or it is a stream
  // (whose dictionary is no value of its own).
  std::optional<std::string_view> value_of(std::string_view text);
  // The whole stored text of an object on its own ("n g obj" to "endobj").
  std::string_view stored(const Found& f) const;

  // Lets go of the decoded object streams but the `keep` used last. What
  // was found in those let go may no longer be read (value()): for readers
  // that look at each object once, between two looks.
  void forget_streams(std::size_t keep);

  // Lets go of the decoded data of object stream `s`, keeping what it
  // lists: for a reader that has found every member it needs. What was
  // found in it may no longer be read (value()); a later find() of one of
  // its members decodes it again.
  void let_go_of_data(int s);

  // The object streams read so far, by number.
  const std::map<int, ObjectStream>& object_streams() const { return streams_; }
  // The cross-reference entry of `og`, if the file lists it.
  std::optional<QPDFXRefEntry> entry(QPDFObjGen og) const;
  // The objects the cross-reference data lists, in the order of their
  // numbers (and generations): how many, the place of one, the one at a
  // place. Through qpdf's data only (the whole write walks them); read
  // through the file's own data, there are none.
  std::size_t count() const { return xref_.size(); }
  std::optional<std::size_t> place_of(QPDFObjGen og) const;
  QPDFObjGen at(std::size_t place) const { return xref_[place].first; }
  // The highest object number the cross-reference data lists (or any
  // definition in the bytes, once every_definition() was asked).
  int highest_number() const { return highest_; }

 private:
  // The object stored at `offset`: `og` when given must be its identity.
  // Where a found stream's data start, and the length its dictionary
  // gives (a reference read by its identity, or `by_number`).
  struct Head {
    std::size_t data = 0;
    std::optional<long long> length;
  };
  std::optional<Head> stream_head(const Found& f, bool by_number);
  std::optional<Found> on_its_own(std::optional<QPDFObjGen> og,
                                  std::size_t offset,
                                  std::vector<QPDFObjGen>& refs);
  std::optional<long long> integer_object(QPDFObjGen og);
  const ObjectStream* object_stream(int s);
  // The object stream defined at `offset` (number `s` when known: kept
  // with those found by number).
  const ObjectStream* object_stream_at(std::uint64_t offset,
                                       std::optional<int> s);
  // A member of a decoded object stream as found.
  std::optional<Found> member(const ObjectStream& os, int s, std::size_t i,
                              std::vector<QPDFObjGen>& refs);
  // Decodes an object stream's data without qpdf; false where its filters
  // are not Flate alone.
  bool decode_own(std::string_view dict, std::string_view stored,
                  std::string& out);

  QPDF* q_ = nullptr;
  // The file's own data, where it is read without qpdf.
  const XrefTable* table_ = nullptr;
  std::string_view file_;
  std::vector<std::pair<QPDFObjGen, QPDFXRefEntry>> xref_;  // sorted
  // By object number, where its first entry in `xref_` is (kNoPlace where
  // none): a whole write looks up every reference it follows.
  static constexpr std::uint32_t kNoPlace = 0xFFFFFFFFu;
  std::vector<std::uint32_t> first_place_;
  std::map<int, ObjectStream> streams_;
  // Object streams found where they stand rather than by number (every
  // definition of a number is read so), and the definitions of every
  // number once every_definition() first needs them.
  std::map<std::uint64_t, ObjectStream> streams_at_;
  std::optional<std::map<int, std::vector<Place>>> definitions_;
  std::set<int> opening_;  // object streams being read
  // Long objects on their own in the file (a page tree's root with tens of
  // thousands of kids), by offset, with their references: a look at one
  // page reads such a node several times, and reading its text again each
  // time costs as much as the rest of the look.
  struct Remembered {
    QPDFObjGen og;
    Found found;
    std::vector<QPDFObjGen> refs;
  };
  std::map<std::size_t, Remembered> long_objects_;
  int highest_ = 0;
  std::uint64_t uses_ = 0;
};

// The keys of the catalog as stored, and those of its /Names dictionary,
// where the file's own cross-reference data is read for certain and each
// is found as named; nullopt where they cannot be told so. Lets a step
// that reads the outline or the attachments know that the file has none
// without reading it on qpdf's model, where one object stream of a small
// file can hold a font of a million widths beside the catalog.
struct CatalogKeys {
  std::set<std::string> catalog;  // with the slash: "/Outlines"
  std::set<std::string> names;
};
std::optional<CatalogKeys> stored_catalog_keys(
    std::span<const std::uint8_t> file);

}  // namespace folvane
