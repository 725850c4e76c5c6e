// What the document's own attachments (the /EmbeddedFiles name tree, not
// files attached to a page) say in words: the name the attachment list
// shows, the file names and the description of each file specification. A
// search that removes a term from the document looks there as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "folvane/objects/document.h"

namespace folvane::attachment_text {

struct AttachmentText {
  std::string key;  // the entry's key in the name tree, as stored
  // UTF-8, each text of the entry on its own: its key, /UF, /F, /DOS,
  // /Mac, /Unix, /Desc.
  std::vector<std::string> texts;
};

// Every document-level attachment, in the name tree's order. Throws
// std::exception on unreadable bytes.
std::vector<AttachmentText> read(std::span<const std::uint8_t> pdf);

// The document without the attachments listed (by key): each leaves the
// name tree with its file. Throws std::exception on unreadable bytes.
Bytes without(std::span<const std::uint8_t> pdf,
              std::span<const AttachmentText> which);

}  // namespace folvane::attachment_text
