// Documents with optional content (layers), written as layered documents
// from typesetting systems and office suites are: the groups in the
// catalog's /OCProperties with a default configuration that turns some off,
// marked-content sequences that name them through the page's /Properties,
// membership dictionaries, forms with an /OC entry of their own, object
// streams and a cross-reference stream.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "folvane/objects/document.h"

namespace folvane::testkit {

struct LayeredSpec {
  // The groups, one per letter: group A is named `names[0]` (its letter
  // when empty) and listed under /Properties as /A, and so on.
  std::vector<std::string> names = {"", "", ""};
  std::string on = "A";   // the letters of the groups that are on
  bool base_off = false;  // off by /BaseState /OFF (the others listed /ON)
  // More /Properties entries: name (without slash) -> dictionary in PDF
  // syntax, in which {A} stands for group A's reference.
  std::map<std::string, std::string> properties{};
  // Forms /Fm1, /Fm2, ...: their content and their /OC value (PDF syntax
  // with {A} as above; empty for none). A form has the page's properties
  // among its own resources.
  std::vector<std::pair<std::string, std::string>> forms{};
  // The page's content; Helvetica is /F1.
  std::string content;
};
Bytes layered_pdf(const LayeredSpec& spec);

// Content that writes `word` at (x, y) in 12-point Helvetica.
std::string word_at(const std::string& word, double x, double y);

}  // namespace folvane::testkit
