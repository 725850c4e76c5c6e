// What the document's outline and its named destinations say in words: the
// title of every bookmark and the name of every destination (in the
// catalog's name tree and its older dictionary). A viewer shows the titles
// beside the pages, and names travel with the file (texinfo and hyperref
// name destinations after the sections they lead to), so a search that
// removes a term from the document looks there as well.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "folvane/objects/document.h"

namespace folvane::outline_text {

struct OutlineTexts {
  std::vector<std::string> titles;  // UTF-8, in outline order
  std::vector<std::string> names;   // UTF-8
};

// Every bookmark title and destination name. Throws std::exception on
// unreadable bytes.
OutlineTexts read(std::span<const std::uint8_t> pdf);

// The document with each bookmark title `t` written as `retitle(t)` and
// each destination name `n` as `rename(n)` where they differ (UTF-8 in and
// out). A new name that another destination already has gets a number. A
// link, bookmark or action that leads to a renamed destination leads to it
// under its new name, so every one goes where it went. The objects that
// change follow the file as an update (written whole where the file is
// encrypted or a changed item is no object of its own). Throws
// std::exception on unreadable bytes.
using Rewrite = std::function<std::string(const std::string&)>;
Bytes with_texts(std::span<const std::uint8_t> pdf, const Rewrite& retitle,
                 const Rewrite& rename);

}  // namespace folvane::outline_text
