// Pages of a document found by their number on qpdf's object model, numbered
// exactly as PDFium numbers them: the leaves of the page tree in depth-first
// /Kids order. PDFium does not trust the /Count of the nodes on the way, so
// neither does this: a false /Count would otherwise name one page here and
// another in PDFium. The walk reads only the kids up to the page asked for
// and keeps what it read for the next lookup; listing all pages
// (getAllPages) reads every page object and repairs the tree, which
// renumbers it.
//
// PDFium's numbering, as its answers show: a kid dictionary without /Kids is
// a page; a kid that is not a dictionary (null, a number, a missing object)
// still takes a number (that page then fails to load); a kid that is its own
// parent is passed over. Where the walk meets what it cannot number with
// certainty like PDFium (a kid that is an ancestor, a tree deeper than
// kMaxPageTreeDepth, /Kids that is not an array below the root, a stream as
// a kid, a tree beyond kMaxPageLeaves), the lookup of that page and of every
// later one throws PageTreeUnsure instead of naming a page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <span>
#include <stdexcept>
#include <vector>

namespace folvane {

// The page tree cannot be numbered like PDFium numbers it from here on.
class PageTreeUnsure : public std::runtime_error {
 public:
  PageTreeUnsure() : std::runtime_error("page tree cannot be numbered") {}
};

inline constexpr std::size_t kMaxPageTreeDepth = 64;
// More pages than PDFium counts in any document.
inline constexpr std::uint64_t kMaxPageLeaves = std::uint64_t{1} << 20;
// Kids read in one document before the walk gives up: a tree that names
// the same nodes again and again can hold far more leaves than its bytes.
inline constexpr std::uint64_t kMaxPageTreeReads = std::uint64_t{1} << 23;

class PageFinder {
 public:
  // Whether the page tree is left as qpdf read it from the bytes while the
  // finder walks it: no node, /Kids array or kid replaced or added in
  // memory (the pages it hands out may be changed). Then a kid kept in an
  // object stream is read on its own, where qpdf would parse every object
  // of that stream to read one: a walk over the pages of a file that keeps
  // them in object streams (most written since 2010) reads the page
  // dictionaries, not the fonts, widths and annotations beside them.
  enum class Document { Any, AsRead };
  explicit PageFinder(QPDF& q, Document document = Document::Any);
  // As PageFinder(q, Document::AsRead) for a document `q` read from
  // exactly `bytes` (which outlive the finder): where the bytes' own
  // cross-reference data is read for certain, pages are found from their
  // stored text (stored_pages.h), so that a far page costs the kids before
  // it read as stored text instead of as objects of qpdf's model. Where
  // they are found so, listing() has nothing to tell.
  PageFinder(QPDF& q, std::span<const std::uint8_t> bytes);
  ~PageFinder();
  PageFinder(const PageFinder&) = delete;
  PageFinder& operator=(const PageFinder&) = delete;
  // Page `index` (0-based); a null handle when the tree holds no such page
  // or the kid at that number is not a dictionary. Throws PageTreeUnsure.
  QPDFObjectHandle at(std::uint64_t index);
  // The same, telling the two apart: nullopt when the tree holds no such
  // page, a null handle for a kid that is not a dictionary.
  std::optional<QPDFObjectHandle> leaf(std::uint64_t index);
  // As at(), reading at most `reads` kids not read before; nullopt when the
  // page lies further than that (what was read is kept).
  std::optional<QPDFObjectHandle> at_within(std::uint64_t index,
                                            std::size_t reads);

  // Has the walk follow each kid, the root of the tree and a node's /Kids
  // through `resolve` (the object a reader that goes by number alone
  // takes, where qpdf reads another generation as null or an older
  // definition), before the walk is started.
  void follow_by(std::function<QPDFObjectHandle(QPDFObjectHandle)> resolve) {
    by_number_ = std::move(resolve);
  }

  // An object as the bytes hold it: read on its own when it is kept in an
  // object stream (Document::AsRead), else `obj` itself (a direct object,
  // one stored outside object streams, one qpdf must read its own way). The
  // objects it refers to stay references. For walks that read a few
  // objects of each stream, such as the look at what one page reaches.
  QPDFObjectHandle read(QPDFObjectHandle obj);

  // Where the walk met a node or a page: the object, the node occurrence
  // whose /Kids listed it (kNoParent for the root) and its position there.
  // A node listed twice (or under a node listed twice) is met, and has an
  // occurrence, once per listing.
  static constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);
  struct Listing {
    QPDFObjectHandle object;
    std::size_t parent = kNoParent;
    int position = 0;
  };
  // The node occurrences met so far; the root is the first.
  const std::vector<Listing>& nodes() const { return nodes_; }
  // Where page `index`, already found, was listed.
  const Listing& listing(std::uint64_t index) const {
    return leaf_listings_.at(index);
  }

 private:
  struct Level {
    QPDFObjectHandle node;
    QPDFObjectHandle kids;
    int next = 0;
    int size = 0;
    std::size_t occurrence = 0;  // into nodes_
  };
  void start();
  void step();
  void unsure();
  // The kid as the walk looks at it: its object read on its own when it is
  // kept in an object stream (AsRead), else the kid itself.
  QPDFObjectHandle look_at(QPDFObjectHandle kid);

  QPDF& q_;
  struct Streams;  // object streams read for look_at
  std::unique_ptr<Streams> streams_;
  struct Stored;  // the stored objects pages are found from, while they tell
  std::unique_ptr<Stored> stored_;
  std::function<QPDFObjectHandle(QPDFObjectHandle)> by_number_;
  bool started_ = false;
  bool ended_ = false;
  bool unsure_ = false;
  std::uint64_t reads_ = 0;
  std::vector<Level> path_;
  std::multiset<QPDFObjGen> on_path_;
  std::vector<QPDFObjectHandle> leaves_;
  std::vector<Listing> leaf_listings_;
  std::vector<Listing> nodes_;
};

}  // namespace folvane
