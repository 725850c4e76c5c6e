// qpdf reading a few objects of a large file without reading the file's
// cross-reference data: qpdf is given the file's bytes as they stand,
// followed by a cross-reference section of its own that lists only the
// objects asked for (and the object streams that keep them), with nothing
// copied where they are stored as references name them. qpdf then builds its
// table of those objects alone, where the file's own data would make it build
// one of every object (hundreds of milliseconds on a file of 20,000 pages)
// before the first object is read.
//
// Objects keep their numbers and generations, so that what is known of an
// object from one partial reading holds in the next. An object not listed
// reads as null, as a reference to nothing does.
//
// Objects are read as PDFium reads them, by number: where a reference names
// a generation other than the one the object is stored under (which qpdf
// reads as null), the section lists the object under that generation too,
// its text copied behind the file. Other definitions of a number (where
// readers part ways on the file) are copied there under numbers of their
// own, each place always under the same number (FreshNumbers), and named
// by alternates().
#pragma once

#include <map>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <string>
#include <vector>

#include "objects/page_reach.h"
#include "objects/stored_objects.h"

namespace folvane {

// The numbers given to definitions beside the one in force, kept by the
// reader of one file across partial readings.
struct FreshNumbers {
  std::map<StoredObjects::Place, int> given;
  int next = 0;  // 0: not started
};

class PartialRead {
 public:
  // The objects `reached` of the file `objects` reads (which outlives the
  // result), with `root` as the catalog; null where one cannot be read or
  // qpdf cannot read the section.
  static std::unique_ptr<PartialRead> open(StoredObjects& objects,
                                           const page_reach::Reached& reached,
                                           QPDFObjGen root,
                                           FreshNumbers& fresh);
  ~PartialRead();
  PartialRead(const PartialRead&) = delete;
  PartialRead& operator=(const PartialRead&) = delete;

  QPDF& pdf() { return *pdf_; }
  // The other definitions of object `number`, under their own numbers.
  const std::vector<QPDFObjGen>& alternates(int number) const;

 private:
  PartialRead() = default;
  // Declared before the QPDF, which reads from it lazily.
  std::string tail_;
  std::unique_ptr<QPDF> pdf_;
  std::map<int, std::vector<QPDFObjGen>> alternates_;
};

}  // namespace folvane
