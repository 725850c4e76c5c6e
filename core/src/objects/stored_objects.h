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
  };

  struct ObjectStream {
    std::string data;  // decoded
    std::size_t first = 0;
    std::vector<std::pair<int, std::size_t>> members;  // number, offset
    bool length_direct = false;  // its /Length is a number, not a reference
    bool extends = false;
    Found stored;  // where the object stream itself is in the file
  };

  // `q` has read exactly `file` (read_bytes); both outlive this.
  StoredObjects(QPDF& q, std::span<const std::uint8_t> file);

  // The newest stored version of `og`, its references added to `refs`;
  // nullopt when the cross-reference data does not list it (a reference to
  // nothing, which is null) or `missing` is set: its stored text is not
  // well-formed, or its object stream cannot be read.
  std::optional<Found> find(QPDFObjGen og, std::vector<QPDFObjGen>& refs,
                            bool& missing);

  // The text of a found object's value.
  std::string_view value(const Found& f) const;
  // The whole stored text of an object on its own ("n g obj" to "endobj").
  std::string_view stored(const Found& f) const;

  // The object streams read so far, by number.
  const std::map<int, ObjectStream>& object_streams() const { return streams_; }
  // The cross-reference entry of `og`, if the file lists it.
  const QPDFXRefEntry* entry(QPDFObjGen og) const;
  // The objects the cross-reference data lists, in the order of their
  // numbers (and generations): how many, the place of one, the one at a
  // place.
  std::size_t count() const { return xref_.size(); }
  std::optional<std::size_t> place_of(QPDFObjGen og) const;
  QPDFObjGen at(std::size_t place) const { return xref_[place].first; }
  // The highest object number the cross-reference data lists.
  int highest_number() const { return highest_; }

 private:
  std::optional<Found> on_its_own(QPDFObjGen og, std::size_t offset,
                                  std::vector<QPDFObjGen>& refs);
  std::optional<long long> integer_object(QPDFObjGen og);
  const ObjectStream* object_stream(int s);

  QPDF& q_;
  std::string_view file_;
  std::vector<std::pair<QPDFObjGen, QPDFXRefEntry>> xref_;  // sorted
  std::map<int, ObjectStream> streams_;
  std::set<int> opening_;  // object streams being read
  int highest_ = 0;
};

}  // namespace folvane
