// The cross-reference sections of a file read one by one, the way a
// renderer resolves an object number: PDFium (like MuPDF and ghostscript)
// takes the newest section's entry for a number whatever generation it names,
// and follows it also for a reference that names another generation. qpdf
// keys its merged table by number and generation instead, so that to it
// `4 1 obj` appended after `4 0 obj` is another object, and `4 0 R` still
// leads to the old one. A check that must see what the page shows (which
// objects a later revision redefined) reads the sections here and asks
// qpdf only for the definitions found so.
//
// The sections are followed from the last "startxref" through /Prev, with
// the stream a hybrid file's table names in /XRefStm; nothing searches the
// bytes for objects. A file whose chain cannot be read this way (a damaged
// section, a loop, a stream that does not decode) gives nothing: readers
// repair such files each their own way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <qpdf/QPDFObjGen.hh>
#include <span>

namespace folvane::xref_sections {

// Where the newest entry for an object number puts its definition.
struct Entry {
  enum class Kind : std::uint8_t {
    Free,      // freed (or of a type no reader defines)
    InFile,    // "n g obj" at `offset`
    InStream,  // member `index` of object stream `stream` (generation 0)
    // Two entries of one section disagree (a hybrid table and its
    // /XRefStm both defining the number, or one table listing it twice):
    // no writer makes such a section, and nothing makes readers agree on
    // it, so it is not guessed.
    Unclear,
  };
  Kind kind = Kind::Free;
  int gen = 0;               // InFile and Free
  std::uint64_t offset = 0;  // InFile
  int stream = 0;            // InStream
  int index = 0;             // InStream

  bool live() const { return kind == Kind::InFile || kind == Kind::InStream; }
  // The generation the definition carries (an object stream's members have
  // generation 0).
  QPDFObjGen id(int number) const {
    return QPDFObjGen(number, kind == Kind::InStream ? 0 : gen);
  }
  bool operator==(const Entry&) const = default;
};

// For every object number that a section of `file` lists, the entry of the
// newest section listing it. Number 0 (the head of the free list) is left
// out. nullopt when the chain of sections cannot be read.
std::optional<std::map<int, Entry>> newest_entries(
    std::span<const std::uint8_t> file);

}  // namespace folvane::xref_sections
