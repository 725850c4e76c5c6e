// What a page's optional content hides, on PDFium's page objects. The
// object model tells which layers are off (page_guard::hidden_layers);
// PDFium's objects carry the marked-content sequences they are drawn in,
// and form objects stand where their forms are drawn. A HiddenContent
// leaves the hidden text objects (or all others) out of the page while it
// lives, so that a text page loaded meanwhile holds what the page shows
// (or what its hidden layers hold): PDFium then also keeps a character
// that one side draws where the other draws the same, which it would
// otherwise drop as a copy of the first.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/pdfium/binding.h"
#include "folvane/engine/types_text.h"

namespace folvane {

// Whether optional content hides anything on page `index` of `doc`; told
// on the object model, without loading the page.
bool has_hidden_layers(FPDF_DOCUMENT doc, std::size_t index);

// The text objects of the page (at any depth) that hidden layers draw,
// sorted by address (std::less).
std::vector<FPDF_PAGEOBJECT> hidden_text_objects(const pdfium::Api& api,
                                                 FPDF_DOCUMENT doc,
                                                 FPDF_PAGE page,
                                                 std::size_t index);

class HiddenContent {
 public:
  // `index` is the page's number in `doc`; `keep` the text that stays.
  HiddenContent(const pdfium::Api& api, FPDF_DOCUMENT doc, FPDF_PAGE page,
                std::size_t index, TextLayers keep);
  ~HiddenContent();
  HiddenContent(const HiddenContent&) = delete;
  HiddenContent& operator=(const HiddenContent&) = delete;

  // Whether `obj` is one of the objects left out.
  bool leaves_out(FPDF_PAGEOBJECT obj) const;

 private:
  const pdfium::Api& api_;
  std::vector<FPDF_PAGEOBJECT> left_out_;
};

}  // namespace folvane
