// qpdf reading a few objects of a large file without reading the file's
// cross-reference data: qpdf is given the file's bytes as they stand,
// followed by a cross-reference section of its own that lists only the
// objects asked for (and the object streams that keep them), with nothing
// copied. qpdf then builds its table of those objects alone, where the
// file's own data would make it build one of every object (hundreds of
// milliseconds on a file of 20,000 pages) before the first object is read.
//
// Objects keep their numbers and generations, so that what is known of an
// object from one partial reading holds in the next. An object not listed
// reads as null, as a reference to nothing does.
#pragma once

#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <string>
#include <vector>

#include "objects/stored_objects.h"

namespace folvane {

class PartialRead {
 public:
  // The objects `listed` of the file `objects` reads (which outlives the
  // result), with `root` as the catalog; null where an object is not
  // listed by the file as named or qpdf cannot read the section.
  static std::unique_ptr<PartialRead> open(
      StoredObjects& objects, const std::vector<QPDFObjGen>& listed,
      QPDFObjGen root);
  ~PartialRead();
  PartialRead(const PartialRead&) = delete;
  PartialRead& operator=(const PartialRead&) = delete;

  QPDF& pdf() { return *pdf_; }

 private:
  PartialRead() = default;
  // Declared before the QPDF, which reads from it lazily.
  std::string tail_;
  std::unique_ptr<QPDF> pdf_;
};

}  // namespace folvane
