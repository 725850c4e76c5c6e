/*
 * Lists and removes a PDF's embedded-file attachments. read walks the catalog's /EmbeddedFiles
 * name tree and returns, for each entry, its key with the key and the file specification's name
 * and description strings as UTF-8 texts. without deletes the given keys from that tree and writes
 * the document out again. Both find the tree through embedded_files.
 */
#include "folvane/objects/attachment_text.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>

#include "base/qpdf_memory.h"
#include "objects/kept_versions.h"
#include "objects/stored_objects.h"

namespace folvane::attachment_text {

namespace {

// Gives null rather than throwing when /Names or its /EmbeddedFiles is missing or not a
// dictionary, so callers test isNull once.
QPDFObjectHandle embedded_files(QPDF& q) {
  QPDFObjectHandle names = q.getRoot().getKey("/Names");
  if (!names.isDictionary()) return QPDFObjectHandle::newNull();
  QPDFObjectHandle tree = names.getKey("/EmbeddedFiles");
  return tree.isDictionary() ? tree : QPDFObjectHandle::newNull();
}

}  // namespace

std::vector<AttachmentText> read(std::span<const std::uint8_t> pdf) {
  // A catalog without attachments is known as such from its stored text.
  if (const auto keys = stored_catalog_keys(pdf);
      keys && !keys->names.count("/EmbeddedFiles"))
    return {};
  kept_versions::Model q(pdf);
  std::vector<AttachmentText> out;
  QPDFObjectHandle tree = embedded_files(*q);
  if (tree.isNull()) return out;
  QPDFNameTreeObjectHelper files(tree, *q);
  for (auto [key, spec] : files) {
    AttachmentText a;
    a.key = key;
    // The key itself is always the first text, converted from PDF string encoding to UTF-8.
    a.texts.push_back(QPDFObjectHandle::newString(key).getUTF8Value());
    if (spec.isString()) a.texts.push_back(spec.getUTF8Value());
    // Entries that are absent or not strings are skipped, so texts may hold just the key.
    if (spec.isDictionary())
      for (const char* entry : {"/UF", "/F", "/DOS", "/Mac", "/Unix", "/Desc"})
        if (QPDFObjectHandle v = spec.getKey(entry); v.isString())
          a.texts.push_back(v.getUTF8Value());
    out.push_back(std::move(a));
  }
  return out;
}

Bytes without(std::span<const std::uint8_t> pdf,
              std::span<const AttachmentText> which) {
  auto q = kept_versions::take_model(pdf);
  QPDFObjectHandle tree = embedded_files(*q);
  if (!tree.isNull()) {
    QPDFNameTreeObjectHelper files(tree, *q);
    // Removal goes by key alone, so `which` should come from a read() of this same document.
    for (const AttachmentText& a : which) files.remove(a.key);
  }
  QPDFWriter w(*q);
  return write_to_bytes(w);
}

}  // namespace folvane::attachment_text
