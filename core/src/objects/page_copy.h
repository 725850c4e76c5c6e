// What PDFium's page import loses when pages are copied into another
// document (extract, split, merge, duplicate), put back on qpdf's object
// model:
//   - internal links: PDFium keeps the link annotation but drops its
//     destination. A link whose target page is part of the new document
//     points at that page again (explicit destinations, /GoTo actions and
//     named destinations, the latter written as explicit ones); a link whose
//     target is not part of it is removed.
//   - form fields: PDFium copies the widgets but no /AcroForm, so the fields
//     cannot be filled. The widgets are copied again with their fields, and
//     the fields join the new document's form; a name that collides with a
//     field already there gets a unique one.
//   - (merges with bookmarks) each input's own outline, nested under the
//     entry of its input.
//   - (a whole document rebuilt from its pages) the layers.
//
// Typical use, after PDFium built `out` from pages of `a` and `b`:
//
//   CopiedPages copies({a, b});
//   std::vector<PageOrigin> origins = {{0, 2}, {1, 0}};  // per page of out
//   if (auto repaired = copies.restore_annotations(out, origins))
//     out = std::move(*repaired);
//
// A merge needs no PDFium at all: CopiedPages::merge copies the pages as
// qpdf does and gives them the same links, fields and outline on the one
// document it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "folvane/objects/document.h"

class QPDF;
class QPDFObjectHandle;

namespace folvane::page_copy {

using ByteView = std::span<const std::uint8_t>;

// Follows the writing of a built document (restore_annotations, merge):
// `report` hears the share written so far (0 to 1); a true `stop` ends the
// write (and a merge between its sources) by throwing Stopped, which the calls
// below pass on instead of falling back to the unrepaired document.
struct WriteWatch {
  std::function<void(double share)> report;
  std::function<bool()> stop;
};
class Stopped : public std::exception {
 public:
  const char* what() const noexcept override { return "angehalten"; }
};

// Where one page of a built document came from.
struct PageOrigin {
  std::size_t source = 0;  // index into the sources
  std::size_t page = 0;    // 0-based page of that source
};

// The source documents of one or more built documents. Each source is
// parsed once, on first use, and may serve several outputs (the parts of a
// split). The bytes must outlive the object. Not thread-safe.
class CopiedPages {
 public:
  explicit CopiedPages(std::vector<ByteView> sources);
  ~CopiedPages();
  CopiedPages(const CopiedPages&) = delete;
  CopiedPages& operator=(const CopiedPages&) = delete;

  // `built` with the annotations of its copied pages taken again from their
  // source pages, links and form fields working as described above, and
  // with the layers of their sources (a group that was off stays off).
  // `origins` names the source page of every page of `built`, in order; a
  // link's target is the first page of `built` with that origin, pages not
  // in `copied` before those in it. `copied` lists the pages PDFium
  // imported (empty: all). nullopt when nothing needs repair, or when the
  // documents cannot be read by qpdf (then the log says why and the PDFium
  // result stands).
  std::optional<Bytes> restore_annotations(
      ByteView built, const std::vector<PageOrigin>& origins,
      const std::vector<std::size_t>& copied = {});
  // Watches the writes of the calls that follow.
  void watch_writes(WriteWatch watch) { watch_ = std::move(watch); }

  // A merge's outline, appended to `merged` as an incremental update: one
  // top-level entry per source titled `titles[i]` that points at the first
  // page of that source's part (`counts[i]` pages each, in source order; a
  // source without pages points where the next part starts, or at the last
  // page), with the source's own outline nested under it, its destinations
  // following `origins` (an entry whose page is not in the merge keeps no
  // destination). nullopt when the update cannot be built.
  std::optional<Bytes> append_merge_outline(
      ByteView merged, const std::vector<PageOrigin>& origins,
      const std::vector<std::string>& titles,
      const std::vector<std::size_t>& counts);

  // The page (0-based, as PDFium counts them) that a named destination of
  // source 0 names: the raw bytes of a string of the name tree, or a name
  // of the catalog's /Dests without its slash. nullopt when there is none.
  using NamedPage =
      std::function<std::optional<std::size_t>(const std::string& name)>;

  // For `built`, which PDFium's import made of every page of source 0 in
  // order (the rebuild that removes a document's metadata), what its pages
  // need to work and look as before:
  //   - each link leads where it led in the source, written as an explicit
  //     destination at the built page (explicit ones, /GoTo actions, names
  //     of the catalog's /Dests and strings of the name tree alike). The
  //     import keeps names, which the new document does not define: their
  //     views come from the source's names, their pages from `named_page`.
  //     It drops an explicit destination that names a page copied after
  //     the link's own: such a link is matched with its original by its
  //     place in the page's list. (Only then are the source's pages read,
  //     which for a large document costs much of reading all of it.)
  //   - the source's layers (/OCProperties), naming the groups the built
  //     pages draw with, so that content in a layer that is off stays
  //     hidden.
  // Throws std::exception when the source cannot be read.
  void restore_rebuilt(QPDF& built, const NamedPage& named_page);

  // Source `index` on qpdf's object model (read on first use). Throws
  // std::exception when it cannot be read.
  QPDF& document(std::size_t index);

  // The pages of source `index` as PDFium counts them; nullopt when qpdf
  // cannot read the source or its page tree is damaged (qpdf's own page
  // list differs), so that a merge of it must go through PDFium.
  std::optional<std::size_t> page_count(std::size_t index);

  // A whole merge on qpdf's object model, written once: a new document of
  // the pages `origins` names, in that order (a page named twice is there
  // twice), with their links and form fields working as
  // restore_annotations makes them, and with the outline
  // append_merge_outline appends when `titles` is not empty (then
  // `counts` as there). `copying` hears the index of each source as its
  // pages are copied; the write reports to the watch. nullopt when qpdf
  // cannot build it (a source it cannot read, a damaged page tree, a page
  // that is not there): the caller then merges through PDFium.
  std::optional<Bytes> merge(
      const std::vector<PageOrigin>& origins,
      const std::vector<std::string>& titles,
      const std::vector<std::size_t>& counts,
      const std::function<void(std::size_t source)>& copying = {});

 private:
  struct Source;
  // The source read, with its pages (source) or without (parsed).
  Source& source(std::size_t index);
  Source& parsed(std::size_t index);
  // restore_annotations' and append_merge_outline's work on a document
  // already read: `pages` are its pages, in the order of `origins`.
  // restore_into tells `on_source` of each source as it starts on its
  // pages, and stops there when the watch says so.
  void restore_into(
      QPDF& doc, const std::vector<QPDFObjectHandle>& pages,
      const std::vector<PageOrigin>& origins,
      const std::vector<bool>& is_copied,
      const std::function<void(std::size_t source)>& on_source = {});
  // The layers of the sources that `pages` came from, made `doc`'s own
  // (the groups the pages draw with, off where they were off); the
  // sources' layers joined when several have them. restore_into ends
  // with it.
  void layers_into(QPDF& doc, const std::vector<QPDFObjectHandle>& pages,
                   const std::vector<PageOrigin>& origins,
                   const std::vector<bool>& is_copied);
  bool has_layers(std::size_t index);
  void outline_into(QPDF& q, const std::vector<QPDFObjectHandle>& pages,
                    const std::vector<PageOrigin>& origins,
                    const std::vector<std::string>& titles,
                    const std::vector<std::size_t>& counts);
  // Throws Stopped when the watch says so.
  void check_stop() const;
  WriteWatch watch_;
  std::vector<ByteView> bytes_;
  // Equal sources share one reading.
  std::vector<std::shared_ptr<Source>> parsed_;
};

// `doc` with a copy of page `index` put in at slot `slot` (0..page count,
// counted before the insertion), on qpdf's object model: the copy shares
// contents and resources with its original, and gets annotations of its own
// (links pointing where the original's do, widgets with fields of their own
// whose names are made unique). Everything else of the document stays.
// `page_count` is the number of pages PDFium counts; a document whose page
// tree qpdf counts otherwise (damaged) is refused. Throws std::exception
// when the bytes cannot be read or there is no such page.
Bytes duplicate_page(ByteView doc, std::size_t index, std::size_t slot,
                     std::size_t page_count);

}  // namespace folvane::page_copy
