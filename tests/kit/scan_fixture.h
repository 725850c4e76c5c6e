// Scanned-looking pages for compression tests: each page is one image
// covering the page box, with a dark top-left quarter (so orientation and
// placement show in a rendering) and noise (so its size is that of a scan,
// not of a flat colour).
#pragma once

#include <vector>

#include "folvane/objects/document.h"

namespace folvane::testkit {

struct ScanPage {
  double width = 612, height = 792;  // page box size in points
  double x0 = 0, y0 = 0;             // page box origin
  int rotate = 0;
  int dpi = 150;           // pixels of the image per inch of the page
  bool with_text = false;  // an invisible line of text over the image
  bool with_path = false;  // a stroked frame over the image
};

Bytes scan_pdf(const std::vector<ScanPage>& pages);

}  // namespace folvane::testkit
