// Pages found by their number from the objects' stored text
// (stored_objects.h), without qpdf's object model: numbered exactly as
// PDFium numbers them, by the rules PageFinder (page_lookup.h) states, and
// reading only the tree's nodes and the page dictionaries up to the page
// asked for. Finding the last of 20,000 pages this way reads 20,000 small
// dictionaries; on qpdf's model it builds 20,000 objects and the table of
// every object of the file first.
//
// A reference names an object by its number alone, as PDFium follows it:
// the number's newest entry, whatever generation the reference gives.
#pragma once

#include <cstdint>
#include <optional>
#include <qpdf/QPDFObjGen.hh>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "objects/stored_objects.h"

namespace folvane {

// What the stored text holds cannot be read without qpdf (a kid written in
// place rather than referred to, an object whose text is not well-formed, a
// node kept in an object stream that is not Flate-encoded): the caller
// goes qpdf's way.
class StoredUnreadable : public std::runtime_error {
 public:
  StoredUnreadable() : std::runtime_error("stored objects not readable") {}
};

class StoredPageTree {
 public:
  // `objects` of the file whose trailer dictionary is `trailer`; both
  // outlive this.
  StoredPageTree(StoredObjects& objects, std::string_view trailer);

  // Page `index` (0-based): its object, QPDFObjGen() for a kid that is not
  // a dictionary (which takes a number), nullopt when the tree holds no
  // such page. Throws PageTreeUnsure (page_lookup.h) where PDFium's
  // numbering is not certain, StoredUnreadable (above).
  std::optional<QPDFObjGen> leaf(std::uint64_t index);

  // Every page, in order, as leaf() names them (the walk read to its end).
  const std::vector<QPDFObjGen>& all();

 private:
  struct Level {
    int node = 0;
    std::vector<QPDFObjGen> kids;
    std::size_t next = 0;
  };
  void start();
  void step();
  void unsure();
  // The kids of a node: the references of its /Kids array (read through a
  // reference); nullopt when /Kids holds no array.
  std::optional<std::vector<QPDFObjGen>> kids_of(std::string_view dict);
  // The stored value of the object listed under `number`; nullopt when
  // nothing is listed.
  struct Value {
    std::string_view text;
    bool stream = false;
    QPDFObjGen id;
  };
  std::optional<Value> value_of(int number);

  StoredObjects& objects_;
  std::string_view trailer_;
  bool started_ = false;
  bool ended_ = false;
  bool unsure_ = false;
  std::uint64_t reads_ = 0;
  std::vector<Level> path_;
  std::vector<int> on_path_;
  std::vector<QPDFObjGen> leaves_;
};

}  // namespace folvane
