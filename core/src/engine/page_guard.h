// The check every page passes before PDFium loads it. PDFium decodes and
// parses all content of a page the moment it is loaded and decodes an image
// at the size its dictionary states, with no limit of its own: a 1 MB file
// can make it inflate a gigabyte of content, and 737 bytes can declare a
// 100,000 x 100,000 image that takes half a minute to draw. So before a page
// is handed to PDFium, the same page is looked at on qpdf's object model:
// every stream it reaches (stream_walk.h: content, forms, patterns, glyph
// procedures, fonts and their programs, CMaps, colour profiles, functions,
// images and their masks, annotations' looks, the form's resources for its
// widgets, and whatever else a dictionary of the page leads to), each
// counted against the bound of its role while decoding, nothing kept, and
// the pixel size its image dictionaries declare. A page over a bound of
// decode_limits.h is refused with that bound's German error and the page
// number; other pages of the document stay usable.
//
// The checked entry points (guarded_api.h) wire this in: every document
// loaded from memory is attached with its bytes, every page load is checked,
// every close detaches. A document's results are kept while it stays loaded, so
// the engine's kept copy (ParsedReuse) checks each page once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/pdfium/types.h"
#include "objects/optional_content.h"
#include "objects/page_reach.h"
#include "objects/stored_objects.h"
#include "objects/xref_table.h"

class QPDF;

namespace folvane::page_guard {

// The object-model reading of a document's bytes done ahead of its first
// check, on a thread of its own.
struct ReadAhead;

// A document's own objects read from its bytes without qpdf: its
// cross-reference data (xref_table.h) and the stored text of its objects
// (stored_objects.h). Where a document has one, a check finds its page from
// the stored objects (stored_pages.h) and hands qpdf only what that page
// reaches (page_reach.h, partial_read.h): qpdf never reads the whole file.
// Encrypted documents (their strings and streams need the key) and those
// with no catalog to be found are read on qpdf's object model as a whole.
//
// Where readers part ways on a document (`doubtful`: its data cannot be
// read for certain, is not written as PDFium reads it, or names a number
// twice), PDFium may show what neither qpdf nor the file's own data names:
// it rebuilds the data by scanning the file, or takes another of two
// entries. The page is then looked up in each reading (the data as PDFium
// reads it, and as a rebuilding reader does), and every definition of each
// object reached is judged; a page that cannot be judged so is refused.
struct StoredReading {
  std::shared_ptr<const XrefTable> table;
  std::unique_ptr<StoredObjects> objects;
  bool doubtful = false;
  // The other readings of a doubtful document, for finding its pages.
  struct Other {
    std::shared_ptr<const XrefTable> table;
    std::unique_ptr<StoredObjects> objects;
  };
  std::vector<Other> others;
  // What the page checks' walks read of the page tree above the pages.
  page_reach::Ancestors ancestors;
  // Null where neither the bytes' data nor a rebuilding reader's names a
  // catalog, or the document is encrypted.
  static std::shared_ptr<StoredReading> read(
      std::span<const std::uint8_t> bytes);
};

// The page-tree index of one version of a document, kept by its owner
// across parses of that version: a later parse takes it instead of reading
// every page dictionary again.
struct KeptIndex;
std::shared_ptr<KeptIndex> new_kept_index();
// Whether the index lists the page object at one of `pages` (0-based) at
// more than one page number, as a page tree that lists a page or a node
// twice does; nullopt while the index is not built.
std::optional<bool> listed_more_than_once(KeptIndex& kept,
                                          std::span<const std::uint64_t> pages);

// While a ShowingPages scope is open on a thread, documents that thread
// loads are about to have their pages shown (the kept parse of the open
// document): their bytes are read on qpdf's object model, up to the root of
// the page tree, while PDFium loads them, instead of at the first check, and
// the page-tree index is built meanwhile (or taken from `kept`, which a
// completed index is stored in).
class ShowingPages {
 public:
  explicit ShowingPages(std::shared_ptr<KeptIndex> kept = nullptr);
  ~ShowingPages();
  ShowingPages(const ShowingPages&) = delete;
  ShowingPages& operator=(const ShowingPages&) = delete;

 private:
  bool outer_;
  std::shared_ptr<KeptIndex> outer_kept_;
};

// The checks of one document's bytes, kept by a reader that loads those
// bytes again and again (a long text read is closed and loaded again in
// stretches, to bound what PDFium keeps). While a KeepingChecks scope is
// open on a thread, a document that thread loads from exactly the bytes
// named takes the kept checks over (the object model read, the verdicts and
// the objects that passed) instead of reading them again, and leaves them
// there when it is closed. The bytes must outlive the kept checks.
struct KeptChecks;
std::shared_ptr<KeptChecks> new_kept_checks(std::span<const std::uint8_t> bytes,
                                            const char* password);

class KeepingChecks {
 public:
  explicit KeepingChecks(std::shared_ptr<KeptChecks> kept);
  ~KeepingChecks();
  KeepingChecks(const KeepingChecks&) = delete;
  KeepingChecks& operator=(const KeepingChecks&) = delete;

 private:
  std::shared_ptr<KeptChecks> outer_;
};

// Starts reading `bytes` ahead when a ShowingPages scope is open on this
// thread (else, or when no thread can be started, null). The bytes stay
// alive until the result is handed to attach or destroyed (destroying it
// waits for the reading). With `stored`, the bytes' own objects, qpdf reads
// nothing ahead and the page-tree index is read from the stored objects.
std::shared_ptr<ReadAhead> read_ahead(
    std::span<const std::uint8_t> bytes, const char* password,
    std::shared_ptr<StoredReading> stored = nullptr);

// The object model `early` read, waited for (the check of the document as
// a whole reads it before PDFium loads it, instead of reading the bytes once
// more); null when qpdf cannot read them, nothing when no reading was
// started. The checks take it over later.
std::optional<QPDF*> model_read_ahead(ReadAhead& early);

// `bytes` (and `password`, may be null) are what `doc` was loaded from; the
// bytes stay alive and unchanged while the document is loaded (PDFium reads
// them lazily too). `early` is what read_ahead started for them, if anything.
void attach(FPDF_DOCUMENT doc, std::span<const std::uint8_t> bytes,
            const char* password, std::shared_ptr<ReadAhead> early = nullptr,
            std::shared_ptr<StoredReading> stored = nullptr);

// The same in two steps around PDFium's load: the checks of the document
// are made ready before PDFium loads it, and where its pages are about to be
// shown (`early` started) the first page, the one opening shows, is checked
// meanwhile on a thread of its own, from the bytes' own objects. The bytes
// stay alive until the result is attached or destroyed (destroying it waits
// for that check).
struct Guard;
std::shared_ptr<Guard> prepare(std::span<const std::uint8_t> bytes,
                               const char* password,
                               std::shared_ptr<ReadAhead> early,
                               std::shared_ptr<StoredReading> stored);
void attach(FPDF_DOCUMENT doc, std::shared_ptr<Guard> prepared);
void detach(FPDF_DOCUMENT doc);

// PDFium added, removed or moved pages of `doc`: its page numbers no longer
// match the bytes it was loaded from, so its pages are not checked any more
// (a wrong page refused would be worse; what was added comes from documents
// that are checked when they are loaded themselves).
void pages_changed(FPDF_DOCUMENT doc);

// What a page is loaded for. Loading a page parses its content and loads
// what the content uses, and reading its text reads nothing more; drawing
// the page, and a form environment told of it, also read its annotations,
// their looks and the form's resources for widgets without a look.
enum class PageUse { Show, Text };

// While a ReadingText scope is open on a thread, the pages that thread
// loads are used for their text alone: never drawn, never handed to a
// form environment. Their check leaves annotations out, which on a manual
// full of links is most of what the check would read; the same page loaded
// to be shown is checked whole.
class ReadingText {
 public:
  ReadingText();
  ~ReadingText();
  ReadingText(const ReadingText&) = delete;
  ReadingText& operator=(const ReadingText&) = delete;

 private:
  bool outer_;
};

// What pages loaded on this thread now are for.
PageUse current_use();

// Whether check(doc, index, use) has work to do: the document is attached,
// its pages are still numbered as loaded, and the page has not been judged
// for that use yet. Safe to call from any thread.
bool pending(FPDF_DOCUMENT doc, int index, PageUse use = PageUse::Show);

// Throws FolvaneError (Kind::Limit, "Seite {n}: ...") when page `index` of
// `doc` reaches, for `use`, what is over a limit, or cannot be read the way
// PDFium reads it (neither from the stored objects nor on qpdf's model, or
// on a document readers part ways on). Pages of documents not attached
// (created in memory) pass.
void check(FPDF_DOCUMENT doc, int index, PageUse use = PageUse::Show);

// Checks pages `first` to `end` - 1 of `doc` for `use` one after another
// on a thread of its own, ahead of the loads that will ask for them: a read
// of many pages in order then finds each judged while PDFium read the one
// before, instead of waiting for its check. A page judged is loaded without
// waiting for the check running ahead. Destroying it ends the checks (the
// one under way is finished); that must happen before `doc` is closed.
// The second form checks the pages listed (0-based), in the order given,
// for a read of scattered pages. Either way a refusal found ahead is kept
// as the page's verdict and thrown by that page's own check or load, so the
// pages are refused in the order they are read.
class CheckingAhead {
 public:
  CheckingAhead(FPDF_DOCUMENT doc, int first, int end, PageUse use);
  CheckingAhead(FPDF_DOCUMENT doc, std::vector<int> pages, PageUse use);
  ~CheckingAhead();
  CheckingAhead(const CheckingAhead&) = delete;
  CheckingAhead& operator=(const CheckingAhead&) = delete;

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// What optional content hides on page `index` of `doc`, read on the same
// object model as the checks and kept while the document is loaded; null
// when nothing is hidden there, or when that cannot be told (the document
// is not attached, its pages were renumbered, qpdf cannot read it).
std::shared_ptr<const optional_content::PageLayers> hidden_layers(
    FPDF_DOCUMENT doc, int index);
// How many of those looks, in this process, waited for the work of their
// document's checks (for tests: a read of every page's text asks for each
// page's layers, and a document found without any answers at once, never
// behind a check running ahead).
std::uint64_t layer_looks_at_work();
// How many times, in this process, a page check looked up a page's
// ancestors for the resources it inherits (for tests: a page whose own
// resources were judged on another page has them all the same).
std::uint64_t inherited_resource_looks();

}  // namespace folvane::page_guard
