// Engine records: the annotation report.
#pragma once

#include <cstddef>
#include <string>

namespace folvane {

// One PDF annotation of a listed subtype. The rectangle is the annotation's
// /Rect in the page's user space (rotation and box origin not applied); all
// zero when it cannot be read.
struct AnnotationReportEntry {
  std::size_t page = 0;
  std::string annotation_type;  // German label of the subtype
  double x = 0, y = 0, width = 0, height = 0;
  std::string text;  // /Contents, empty when absent
};

}  // namespace folvane
