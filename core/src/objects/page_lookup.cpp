#include "objects/page_lookup.h"

#include <climits>
#include <cstdint>
#include <deque>
#include <map>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFXRefEntry.hh>
#include <stdexcept>
#include <string>

#include "objects/stored_objects.h"
#include "objects/stored_pages.h"
#include "objects/xref_table.h"

namespace folvane {

namespace {

// Kids read through qpdf before the walk reads them on its own: a page near
// the start is found without copying the cross-reference table first.
constexpr std::uint64_t kReadsThroughQpdf = 32;

// Decoded object streams kept for the kids after: a page tree's kids
// mostly lie in a few streams one after another.
constexpr std::size_t kKeptStreams = 8;

// One object stream, decoded, with where each of its objects starts.
struct ObjectStream {
  int number = 0;
  std::shared_ptr<Buffer> data;
  std::shared_ptr<InputSource> input;
  std::map<int, qpdf_offset_t> starts;  // object number -> offset in data
};

}  // namespace

struct PageFinder::Streams {
  std::map<QPDFObjGen, QPDFXRefEntry> xref;
  std::deque<ObjectStream> kept;

  // The stream `number` decoded and its header read as qpdf reads it: pairs
  // of object number and offset from /First, a later pair for the same
  // number taking the place of an earlier one. Throws on a damaged stream.
  const ObjectStream& stream(QPDF& q, int number) {
    for (const ObjectStream& s : kept)
      if (s.number == number) return s;
    ObjectStream s;
    s.number = number;
    QPDFObjectHandle os = q.getObject(number, 0);
    if (!os.isStream()) throw std::runtime_error("no object stream");
    QPDFObjectHandle dict = os.getDict();
    QPDFObjectHandle n = dict.getKey("/N");
    QPDFObjectHandle first = dict.getKey("/First");
    if (!n.isInteger() || !first.isInteger() || n.getIntValue() < 0 ||
        first.getIntValue() < 0)
      throw std::runtime_error("damaged object stream");
    s.data = os.getStreamData(qpdf_dl_generalized);
    s.input = std::make_shared<BufferInputSource>("object stream", s.data.get(),
                                                  false);
    QPDFTokenizer tokenizer;
    for (long long i = 0; i < n.getIntValue(); ++i) {
      const auto num = tokenizer.readToken(s.input, "object stream");
      const auto at = tokenizer.readToken(s.input, "object stream");
      if (num.getType() != QPDFTokenizer::tt_integer ||
          at.getType() != QPDFTokenizer::tt_integer)
        throw std::runtime_error("damaged object stream header");
      const long long obj = std::stoll(num.getValue());
      const long long off = std::stoll(at.getValue());
      if (obj <= 0 || obj > INT32_MAX || obj == number || off < 0) continue;
      s.starts[static_cast<int>(obj)] =
          static_cast<qpdf_offset_t>(first.getIntValue() + off);
    }
    kept.push_front(std::move(s));
    if (kept.size() > kKeptStreams) kept.pop_back();
    return kept.front();
  }
};

struct PageFinder::Stored {
  XrefTable table;
  StoredObjects objects;
  StoredPageTree tree;
  Stored(XrefTable t, std::span<const std::uint8_t> bytes)
      : table(std::move(t)),
        objects(table, bytes),
        tree(objects, table.trailer()) {}
};

PageFinder::PageFinder(QPDF& q, Document document) : q_(q) {
  if (document == Document::AsRead) streams_ = std::make_unique<Streams>();
}

PageFinder::PageFinder(QPDF& q, std::span<const std::uint8_t> bytes)
    : PageFinder(q, Document::AsRead) {
  auto table = XrefTable::read(std::string_view(
      reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (table && table->objects_readable())
    stored_ = std::make_unique<Stored>(std::move(*table), bytes);
}

PageFinder::~PageFinder() = default;

QPDFObjectHandle PageFinder::look_at(QPDFObjectHandle kid) {
  if (reads_ <= kReadsThroughQpdf) return kid;
  return read(kid);
}

QPDFObjectHandle PageFinder::read(QPDFObjectHandle kid) {
  if (!streams_ || !kid.isIndirect()) return kid;
  try {
    // Where the object is kept: from the table the pages were found from,
    // while it tells; else from qpdf's, copied once.
    std::optional<QPDFXRefEntry> entry;
    if (stored_) {
      entry = stored_->objects.entry(kid.getObjGen());
    } else {
      if (streams_->xref.empty()) streams_->xref = q_.getXRefTable();
      if (const auto it = streams_->xref.find(kid.getObjGen());
          it != streams_->xref.end())
        entry = it->second;
    }
    if (!entry || entry->getType() != 2) return kid;
    const ObjectStream& s = streams_->stream(q_, entry->getObjStreamNumber());
    const auto start = s.starts.find(kid.getObjGen().getObj());
    if (start == s.starts.end()) return kid;
    s.input->seek(start->second, SEEK_SET);
    QPDFTokenizer tokenizer;
    bool empty = false;
    QPDFObjectHandle read = QPDFObjectHandle::parse(
        s.input, "page tree object", tokenizer, empty, nullptr, &q_);
    if (empty) return kid;
    return read;
  } catch (const std::exception&) {
    // qpdf reads it its own way (and reports damage as it does).
    return kid;
  }
}

QPDFObjectHandle PageFinder::at(std::uint64_t index) {
  return leaf(index).value_or(QPDFObjectHandle());
}

std::optional<QPDFObjectHandle> PageFinder::leaf(std::uint64_t index) {
  if (stored_) {
    try {
      const auto og = stored_->tree.leaf(index);
      stored_->objects.forget_streams(kKeptStreams);
      if (!og) return std::nullopt;
      // A kid that is no dictionary takes a number and is no page.
      if (og->getObj() == 0) return QPDFObjectHandle();
      return q_.getObject(*og);
    } catch (const StoredUnreadable&) {
      // The walk on qpdf's model decides from here on.
      stored_.reset();
    }
  }
  start();
  while (leaves_.size() <= index) {
    if (ended_) {
      if (unsure_) throw PageTreeUnsure();
      return std::nullopt;
    }
    step();
  }
  return leaves_[index];
}

std::optional<QPDFObjectHandle> PageFinder::at_within(std::uint64_t index,
                                                      std::size_t reads) {
  if (stored_) return at(index);
  start();
  while (leaves_.size() <= index) {
    if (ended_) {
      if (unsure_) throw PageTreeUnsure();
      return QPDFObjectHandle();
    }
    if (reads-- == 0) return std::nullopt;
    step();
  }
  return leaves_[index];
}

void PageFinder::start() {
  if (started_) return;
  started_ = true;
  // The value stored under `key` in `dict`, followed by number.
  const auto follow = [this](QPDFObjectHandle dict, const char* key) {
    if (!by_number_ || !dict.isDictionary()) return dict.getKey(key);
    const auto entries = dict.getDictAsMap();
    const auto it = entries.find(key);
    if (it == entries.end()) return dict.getKey(key);
    return it->second.isIndirect() ? by_number_(it->second) : it->second;
  };
  QPDFObjectHandle root = follow(
      by_number_ ? follow(q_.getTrailer(), "/Root") : q_.getRoot(), "/Pages");
  if (!root.isDictionary()) {
    ended_ = true;
    return;
  }
  QPDFObjectHandle kids = follow(root, "/Kids");
  if (!kids.isArray()) {
    // A root without kids is the only page.
    leaves_.push_back(root);
    leaf_listings_.push_back({root});
    ended_ = true;
    return;
  }
  if (root.isIndirect()) on_path_.insert(root.getObjGen());
  nodes_.push_back({root});
  path_.push_back({root, kids, 0, kids.getArrayNItems(), 0});
}

void PageFinder::unsure() {
  unsure_ = true;
  ended_ = true;
  path_.clear();
  on_path_.clear();
}

// Reads the next kid of the walk (or leaves a node whose kids are read).
void PageFinder::step() {
  if (path_.empty()) {
    ended_ = true;
    return;
  }
  Level& top = path_.back();
  if (top.next >= top.size) {
    if (top.node.isIndirect())
      on_path_.erase(on_path_.find(top.node.getObjGen()));
    path_.pop_back();
    return;
  }
  if (++reads_ > kMaxPageTreeReads) return unsure();
  const int position = top.next;
  QPDFObjectHandle kid = top.kids.getArrayItem(top.next++);
  if (by_number_ && kid.isIndirect()) kid = by_number_(kid);
  const Listing here{kid, top.occurrence, position};
  // What the kid holds is read from `look`; the kid itself is what the walk
  // hands out and compares (its object, read by qpdf when it is used).
  QPDFObjectHandle look = look_at(kid);
  // PDFium may read a stream's dictionary as a page or a node.
  if (look.isStream()) return unsure();
  // PDFium takes a kid with /Kids for a node whatever /Kids holds, null or
  // a missing object too, which qpdf's hasKey does not show.
  const bool node =
      look.isDictionary() &&
      (look.hasKey("/Kids") || look.getDictAsMap().contains("/Kids"));
  if (!node && leaves_.size() >= kMaxPageLeaves) return unsure();
  if (!look.isDictionary()) {
    leaves_.emplace_back();
    leaf_listings_.push_back(here);
  } else if (kid.isIndirect() && top.node.isIndirect() &&
             kid.getObjGen() == top.node.getObjGen()) {
    return;  // its own parent: passed over
  } else if (!node) {
    leaves_.push_back(kid);
    leaf_listings_.push_back(here);
  } else {
    QPDFObjectHandle grand = look.getKey("/Kids");
    if (by_number_) {
      const auto entries = look.getDictAsMap();
      if (const auto it = entries.find("/Kids");
          it != entries.end() && it->second.isIndirect())
        grand = by_number_(it->second);
    }
    if (!grand.isArray() || path_.size() >= kMaxPageTreeDepth ||
        (kid.isIndirect() && on_path_.contains(kid.getObjGen())))
      return unsure();
    if (kid.isIndirect()) on_path_.insert(kid.getObjGen());
    nodes_.push_back(here);
    path_.push_back({kid, grand, 0, grand.getArrayNItems(), nodes_.size() - 1});
  }
}

}  // namespace folvane
