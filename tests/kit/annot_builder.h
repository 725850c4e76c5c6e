// Test fixtures with annotations of any kind: annotation dictionaries written
// in PDF syntax are added to pages of a document through qpdf, and a page's
// content stream is read back for checks.
#pragma once

#include <string>
#include <vector>

#include "folvane/objects/document.h"

namespace folvane::testkit {

struct RawAnnot {
  int page = 0;
  // A dictionary in PDF syntax, e.g. "<< /Subtype /Text /Rect [0 0 9 9] >>".
  // /Type /Annot and /P are added.
  std::string dict;
  // Also listed in the catalog's /AcroForm /Fields (created when missing).
  bool field = false;
};

Bytes with_annots(const Bytes& pdf, const std::vector<RawAnnot>& annots);

// The page's content streams, decoded and joined.
std::string page_content(const Bytes& pdf, int page);

// The catalog's /AcroForm dictionary written out ("null" when absent).
std::string acroform_text(const Bytes& pdf);

// The value under `key` of annotation `index` of a page, written out
// ("null" when absent).
std::string annot_value(const Bytes& pdf, int page, int index,
                        const std::string& key);

}  // namespace folvane::testkit
