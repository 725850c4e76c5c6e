// Helpers for the page, merge and split command tests: documents whose page
// order can be read back, and a look at each page's /Rotate.
#pragma once

#include <cmath>
#include <filesystem>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <set>
#include <string>
#include <vector>

#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane::app::testing {

// Pages A, B, C, ... told apart by their widths 200, 210, 220, ...
inline Bytes lettered_pdf(int pages) {
  return testkit::PdfBuilder().numbered_pages(pages).build();
}

// The letters of the pages in order; "?" for a page of any other width
// (an A4 page from an insert reads "4").
inline std::string page_order(const Bytes& pdf) {
  std::string order;
  for (const auto& [w, h] : testkit::engine().all_page_dimensions(pdf)) {
    const double k = (w - 200.0) / 10.0;
    if (std::abs(w - 595.0) < 1.0 || std::abs(w - 595.28) < 0.01)
      order += '4';
    else if (k >= 0 && k < 26 && std::abs(k - std::round(k)) < 1e-6)
      order += static_cast<char>('A' + static_cast<int>(std::round(k)));
    else
      order += '?';
  }
  return order;
}

// The /Rotate of every page as stored (0 when absent).
inline std::vector<int> page_rotations(const Bytes& pdf) {
  QPDF q;
  q.processMemoryFile("doc.pdf", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  std::vector<int> out;
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
    QPDFObjectHandle r = page.getAttribute("/Rotate", false);
    out.push_back(r.isInteger() ? r.getIntValueAsInt() : 0);
  }
  return out;
}

// Every name in a folder.
inline std::set<std::string> folder_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.insert(e.path().filename().string());
  return names;
}

}  // namespace folvane::app::testing
