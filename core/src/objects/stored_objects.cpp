/*
 * Reads object definitions straight from the file's bytes, through one of two tables: qpdf's
 * cross-reference table, copied into a sorted vector, or an XrefTable as PDFium reads it, and
 * `table_` being set decides which path entry and listed take. A lookup goes entry, then
 * on_its_own for an object stored by itself, or object_stream and member for one inside an object
 * stream. Decoded object streams are cached by number in streams_ or by offset in streams_at_, and
 * each use stamps a rising last_use that forget_streams evicts by. Long plain objects are
 * remembered together with their references, and every_definition scans the whole file once and
 * keeps what it found. Callers collect references through the `refs` vectors they pass in.
 */
#include "objects/stored_objects.h"

#include <algorithm>
#include <qpdf/QPDFObjectHandle.hh>

#include "base/inflate.h"
#include "objects/decode_limits.h"
#include "objects/object_syntax.h"

namespace folvane {

namespace {

// An object whose value is at least this long is remembered once found.
constexpr std::size_t kLongObject = 4096;

}  // namespace

// The qpdf-backed reader keeps the model in q_, which later serves as the fallback decoder for
// object streams the stored bytes alone cannot decode.
StoredObjects::StoredObjects(QPDF& q, std::span<const std::uint8_t> file)
    : q_(&q), file_(reinterpret_cast<const char*>(file.data()), file.size()) {
  // qpdf hands out a copy of its table, ordered by number and generation.
  const auto table = q.getXRefTable();
  // The map's order, by number and then generation, carries over to xref_, so the last entry has
  // the highest number and lower_bound works on the vector.
  xref_.assign(table.begin(), table.end());
  if (!xref_.empty()) highest_ = xref_.back().first.getObj();
  // Only for numbers about as many as the objects: a few objects numbered
  // in the billions are looked up by search.
  if (highest_ > 0 && xref_.size() < kNoPlace &&
      static_cast<std::uint64_t>(highest_) <= 8 * xref_.size() + 1024) {
    // A dense index from number to first position in xref_: for example 1000 entries allow numbers
    // up to 8*1000+1024 = 9024. The size check keeps every position below kNoPlace, so it fits the
    // uint32 slots.
    first_place_.assign(static_cast<std::size_t>(highest_) + 1, kNoPlace);
    // Walking backwards leaves each number's lowest position, its first generation, in the slot,
    // and place_of scans forward from there through the later generations.
    for (std::size_t i = xref_.size(); i-- > 0;) {
      const int n = xref_[i].first.getObj();
      // Entries with a negative number are left out of the index, so place_of finds them only by
      // search.
      if (n >= 0)
        first_place_[static_cast<std::size_t>(n)] =
            static_cast<std::uint32_t>(i);
    }
  }
}

// The PDFium-backed reader has no qpdf model: q_ stays null, so an object stream its own decoding
// cannot read stays unread.
StoredObjects::StoredObjects(const XrefTable& table,
                             std::span<const std::uint8_t> file)
    : table_(&table),
      file_(reinterpret_cast<const char*>(file.data()), file.size()) {
  // The table covers the numbers 0 to size-1, so the highest number is size-1, or 0 for an empty
  // table.
  highest_ = table.size() > 0 ? static_cast<int>(table.size() - 1) : 0;
}

// The generation the table lists for `number`, which is what a lookup by number alone resolves to.
std::optional<QPDFObjGen> StoredObjects::listed(int number) const {
  if (table_) {
    const XrefTable::Entry* e = table_->entry(number);
    if (!e) return std::nullopt;
    return e->id(number);
  }
  // The last of the number's generations in the ordered table.
  const auto it = std::lower_bound(
      xref_.begin(), xref_.end(), QPDFObjGen(number + 1, 0),
      [](const auto& e, QPDFObjGen want) { return e.first < want; });
  if (it == xref_.begin() || std::prev(it)->first.getObj() != number)
    return std::nullopt;
  return std::prev(it)->first;
}

// The definition the table lists for `number`, whatever generation a reference names; `missing` is
// reset first, so it reports only this lookup.
std::optional<StoredObjects::Found> StoredObjects::find_number(
    int number, std::vector<QPDFObjGen>& refs, bool& missing) {
  missing = false;
  const auto og = listed(number);
  if (!og) return std::nullopt;
  return find(*og, refs, missing);
}

// The data start and /Length of a stream stored on its own, with nullopt for members and
// non-streams. With `by_number` an indirect /Length is resolved through its listed generation and
// find, which also reaches a length kept inside an object stream; otherwise through integer_object
// with the exact identity.
std::optional<StoredObjects::Head> StoredObjects::stream_head(const Found& f,
                                                              bool by_number) {
  if (!f.is_stream || f.stream != 0) return std::nullopt;
  std::vector<QPDFObjGen> refs;
  const auto s = object_syntax::read_stored(file_, f.start, refs, table_);
  if (!s || !s->stream) return std::nullopt;
  Head h{s->data, s->value.length};
  // The indirect length is read only when no direct integer was found.
  if (!h.length && s->value.length_reference) {
    if (!by_number) {
      h.length = integer_object(*s->value.length_reference);
    } else {
      bool missing = false;
      if (const auto l =
              find_number(s->value.length_reference->getObj(), refs, missing))
        if (const auto v = object_syntax::read_value(value(*l), 0, refs))
          h.length = v->integer;
    }
  }
  return h;
}

// The stored, still encoded stream data, as a view into file_ rather than a copy. The check
// refuses a negative length or one running past the end of the file.
std::optional<std::string_view> StoredObjects::stream_data(const Found& f) {
  const auto h = stream_head(f, false);
  if (!h || !h->length || *h->length < 0 ||
      static_cast<std::uint64_t>(*h->length) > file_.size() - h->data)
    return std::nullopt;
  return file_.substr(h->data, static_cast<std::size_t>(*h->length));
}

// The position of `og` in xref_: with the dense index, a forward scan over that number's
// generations, else a binary search over the whole vector.
std::optional<std::size_t> StoredObjects::place_of(QPDFObjGen og) const {
  if (!first_place_.empty()) {
    const int n = og.getObj();
    if (n < 0 || static_cast<std::size_t>(n) >= first_place_.size())
      return std::nullopt;
    for (std::size_t i = first_place_[static_cast<std::size_t>(n)];
         i < xref_.size() && xref_[i].first.getObj() == n; ++i)
      if (xref_[i].first == og) return i;
    return std::nullopt;
  }
  const auto it = std::lower_bound(
      xref_.begin(), xref_.end(), og,
      [](const auto& e, QPDFObjGen want) { return e.first < want; });
  if (it == xref_.end() || it->first != og) return std::nullopt;
  return static_cast<std::size_t>(it - xref_.begin());
}

// For the PDFium table an entry shaped like qpdf's. A definition on its own must carry the listed
// generation, and an object-stream member only generation 0, with `where` as the stream's number
// and `index` as its place in it.
std::optional<QPDFXRefEntry> StoredObjects::entry(QPDFObjGen og) const {
  if (table_) {
    const XrefTable::Entry* e = table_->entry(og.getObj());
    if (!e) return std::nullopt;
    if (e->kind == XrefTable::Entry::Kind::InFile) {
      if (static_cast<int>(e->generation) != og.getGen()) return std::nullopt;
      return QPDFXRefEntry(1, static_cast<qpdf_offset_t>(e->where), 0);
    }
    if (og.getGen() != 0) return std::nullopt;
    return QPDFXRefEntry(2, static_cast<qpdf_offset_t>(e->where),
                         static_cast<int>(e->index));
  }
  const auto place = place_of(og);
  if (!place) return std::nullopt;
  return xref_[*place].second;
}

// The value's text: for a member, the decoded data of its stream, taken from the by-number cache
// when that stream starts at the member's stream_offset, else from the by-offset cache. The
// member's stream must still be held in one of them, since at() throws otherwise.
std::string_view StoredObjects::value(const Found& f) const {
  std::string_view src = file_;
  if (f.stream != 0) {
    const auto it = streams_.find(f.stream);
    src = it != streams_.end() && it->second.stored.start == f.stream_offset
              ? std::string_view(it->second.data)
              : std::string_view(streams_at_.at(f.stream_offset).data);
  }
  return src.substr(f.value_start, f.value_end - f.value_start);
}

// Direct text comes back as it is. A reference yields the value only where it names the listed
// generation and resolves to a definition that is not a stream.
std::optional<std::string_view> StoredObjects::value_of(std::string_view text) {
  const auto ref = object_syntax::reference(text);
  if (!ref) return text;
  if (listed(ref->getObj()) != *ref) return std::nullopt;
  std::vector<QPDFObjGen> refs;
  bool missing = false;
  const auto found = find(*ref, refs, missing);
  if (!found || missing || found->is_stream) return std::nullopt;
  return value(*found);
}

// The whole definition as stored, from "n g obj" to its end.
std::string_view StoredObjects::stored(const Found& f) const {
  return file_.substr(f.start, f.end - f.start);
}

// A member counts only under generation 0 and when the stream's head lists the same number at
// index i; an entry that leads nowhere readable sets `missing`.
std::optional<StoredObjects::Found> StoredObjects::find(
    QPDFObjGen og, std::vector<QPDFObjGen>& refs, bool& missing) {
  missing = false;
  const auto e = entry(og);
  if (!e) return std::nullopt;
  std::optional<Found> f;
  if (e->getType() == 1) {
    f = on_its_own(og, static_cast<std::size_t>(e->getOffset()), refs);
  } else if (e->getType() == 2 && og.getGen() == 0) {
    const int s = e->getObjStreamNumber();
    const auto i = static_cast<std::size_t>(e->getObjStreamIndex());
    const ObjectStream* os = object_stream(s);
    if (os && i < os->members.size() && os->members[i].first == og.getObj())
      f = member(*os, s, i, refs);
  }
  missing = !f;
  return f;
}

// The Found offsets of a member lie within the stream's decoded data, and stream_offset records
// where the stream itself is stored so that value() picks the matching cache.
std::optional<StoredObjects::Found> StoredObjects::member(
    const ObjectStream& os, int s, std::size_t i,
    std::vector<QPDFObjGen>& refs) {
  if (i >= os.members.size() ||
      os.first + os.members[i].second > os.data.size())
    return std::nullopt;
  const auto v =
      object_syntax::read_value(os.data, os.first + os.members[i].second, refs);
  if (!v) return std::nullopt;
  Found f{s,
          i,
          v->start,
          v->end,
          false,
          v->start,
          v->end,
          QPDFObjGen(os.members[i].first, 0),
          os.stored.start};
  return f;
}

// Without `og`, whatever definition stands at `offset` is taken. A remembered long object replays
// its references into `refs`, so callers see the same references as on a fresh read.
std::optional<StoredObjects::Found> StoredObjects::on_its_own(
    std::optional<QPDFObjGen> og, std::size_t offset,
    std::vector<QPDFObjGen>& refs) {
  if (offset >= file_.size()) return std::nullopt;
  if (const auto it = long_objects_.find(offset);
      it != long_objects_.end() && (!og || it->second.og == *og)) {
    refs.insert(refs.end(), it->second.refs.begin(), it->second.refs.end());
    return it->second.found;
  }
  // References already in `refs` belong to the caller, so only those added from here on are stored
  // with a remembered object.
  const std::size_t refs_before = refs.size();
  // Read through the file's own data, a generation past the standard's is
  // taken as PDFium takes it.
  const auto s = object_syntax::read_stored(file_, offset, refs, table_);
  if (!s || (og && s->id != *og)) return std::nullopt;
  if (!s->stream) {
    const Found f{
        0, 0, s->start, s->end, false, s->value.start, s->value.end, s->id, 0};
    // Only plain objects whose value is at least kLongObject (4096) bytes are remembered, and a
    // stream's end is found anew each time.
    if (f.value_end - f.value_start >= kLongObject)
      long_objects_[offset] = {
          s->id, f,
          std::vector<QPDFObjGen>(
              refs.begin() + static_cast<std::ptrdiff_t>(refs_before),
              refs.end())};
    return f;
  }
  // The stream's end is located from its length: a direct integer, or else an indirect one read
  // through integer_object.
  std::optional<long long> length = s->value.length;
  if (!length && s->value.length_reference)
    length = integer_object(*s->value.length_reference);
  if (!length || *length < 0) return std::nullopt;
  const auto end = object_syntax::stream_end(
      file_, s->data, static_cast<std::uint64_t>(*length));
  if (!end) return std::nullopt;
  return Found{0,     0, s->start, *end, true, s->value.start, s->value.end,
               s->id, 0};
}

// For a definition on its own the integer is read straight at its offset without going through
// find; for an object-stream member the member's value is parsed.
std::optional<long long> StoredObjects::integer_object(QPDFObjGen og) {
  std::vector<QPDFObjGen> refs;
  bool missing = false;
  const auto e = entry(og);
  if (!e) return std::nullopt;
  if (e->getType() == 1) {
    const auto offset = static_cast<std::size_t>(e->getOffset());
    if (offset >= file_.size()) return std::nullopt;
    const auto s = object_syntax::read_stored(file_, offset, refs);
    if (!s || s->id != og || s->stream) return std::nullopt;
    return s->value.integer;
  }
  const auto f = find(og, refs, missing);
  if (!f) return std::nullopt;
  const auto v = object_syntax::read_value(value(*f), 0, refs);
  return v ? v->integer : std::nullopt;
}

// A stream whose data was let go is opened again rather than served from the cache; otherwise it
// must be listed as stored on its own.
const StoredObjects::ObjectStream* StoredObjects::object_stream(int s) {
  if (const auto it = streams_.find(s);
      it != streams_.end() && !it->second.data_gone) {
    it->second.last_use = ++uses_;
    return &it->second;
  }
  const auto e = entry(QPDFObjGen(s, 0));
  if (!e || e->getType() != 1) return nullptr;
  return object_stream_at(static_cast<std::uint64_t>(e->getOffset()), s);
}

// With a number the cache by number is used, and only when the cached stream was stored at this
// same offset; without a number the cache by offset is used.
const StoredObjects::ObjectStream* StoredObjects::object_stream_at(
    std::uint64_t offset, std::optional<int> s) {
  if (s) {
    if (const auto it = streams_.find(*s); it != streams_.end() &&
                                           it->second.stored.start == offset &&
                                           !it->second.data_gone) {
      it->second.last_use = ++uses_;
      return &it->second;
    }
  } else if (const auto it = streams_at_.find(offset);
             it != streams_at_.end()) {
    it->second.last_use = ++uses_;
    return &it->second;
  }
  // An object stream whose /Length is kept inside itself would lead back
  // here without end.
  const int key = s ? *s : -1 - static_cast<int>(offset % INT32_MAX);
  if (!opening_.insert(key).second) return nullptr;
  // Removes the key again on every return, so only a nested opening of the same stream is refused.
  struct Done {
    std::set<int>& set;
    int s;
    ~Done() { set.erase(s); }
  } done{opening_, key};
  std::vector<QPDFObjGen> refs;
  const auto where = on_its_own(
      s ? std::optional<QPDFObjGen>(QPDFObjGen(*s, 0)) : std::nullopt,
      static_cast<std::size_t>(offset), refs);
  if (!where || !where->is_stream) return nullptr;
  // The dictionary as stored: its /Type, /N and /First are read without an
  // object model, and so is its data where Flate alone encodes it.
  const std::string_view dict =
      file_.substr(where->value_start, where->value_end - where->value_start);
  const auto type = object_syntax::dictionary_entry(dict, "Type");
  const auto n_text = object_syntax::dictionary_entry(dict, "N");
  const auto first_text = object_syntax::dictionary_entry(dict, "First");
  if (!type || !n_text || !first_text || object_syntax::name(*type) != "ObjStm")
    return nullptr;
  // A missing or non-integer /N or /First becomes -1 and refuses the stream.
  const long long n = object_syntax::integer(*n_text).value_or(-1);
  const long long first = object_syntax::integer(*first_text).value_or(-1);
  if (n < 0 || first < 0) return nullptr;
  ObjectStream os;
  const auto stored = stream_data(*where);
  // The bytes are decoded here first; qpdf's decoder is tried only with a model and a known stream
  // number, and after clearing what a partial inflate left.
  if (!stored || !decode_own(dict, *stored, os.data)) {
    os.data.clear();
    if (!q_ || !s) return nullptr;
    QPDFObjectHandle h = q_->getObject(*s, 0);
    if (!h.isStream() || !limits::decode_stream(h, os.data)) return nullptr;
  }
  os.first = static_cast<std::size_t>(first);
  // /First must lie within the decoded data, because the head of offsets is read from the bytes
  // before it.
  if (os.first > os.data.size()) return nullptr;
  auto head = object_syntax::object_stream_head(
      std::string_view(os.data).substr(0, os.first),
      static_cast<std::size_t>(n));
  if (!head) return nullptr;
  os.members = std::move(*head);
  const auto length = object_syntax::dictionary_entry(dict, "Length");
  // Whether /Length is a direct integer and whether /Extends is present are noted from the stored
  // dictionary.
  os.length_direct = length && object_syntax::integer(*length).has_value();
  os.extends = object_syntax::dictionary_entry(dict, "Extends").has_value();
  os.stored = *where;
  os.last_use = ++uses_;
  // insert_or_assign also replaces an entry whose data was let go.
  if (s) return &streams_.insert_or_assign(*s, std::move(os)).first->second;
  return &streams_at_.insert_or_assign(offset, std::move(os)).first->second;
}

// Where the PDFium table places `number`: its own offset, or its stream's offset together with its
// index there.
std::optional<StoredObjects::Place> StoredObjects::place_of_number(
    int number) const {
  if (!table_) return std::nullopt;
  const XrefTable::Entry* e = table_->entry(number);
  if (!e) return std::nullopt;
  if (e->kind == XrefTable::Entry::Kind::InFile) return Place{e->where};
  const XrefTable::Entry* s = table_->entry(static_cast<long long>(e->where));
  if (!s || s->kind != XrefTable::Entry::Kind::InFile) return std::nullopt;
  return Place{s->where, e->index};
}

// On first use the whole file is scanned once: every "n g obj" found, every listed entry, and
// every member of every object stream found. Returns the listed place first, then every other
// place in sorted order without duplicates.
std::vector<StoredObjects::Place> StoredObjects::every_definition(int number) {
  if (!table_) return {};
  if (!definitions_) {
    auto& all = definitions_.emplace();
    const XrefTable::Scan scan = XrefTable::definitions(file_);
    std::set<std::uint64_t> streams;
    for (const auto& d : scan.definitions) {
      all[d.number].push_back(Place{d.offset});
      if (d.stream) streams.insert(d.offset);
    }
    // What any section lists, also where no "n g obj" of that number
    // stands in the bytes (inside another stream's data).
    for (std::size_t n = 1; n < table_->size(); ++n)
      for (const XrefTable::Entry& e :
           table_->every_entry(static_cast<long long>(n))) {
        if (e.kind == XrefTable::Entry::Kind::InFile) {
          all[static_cast<int>(n)].push_back(Place{e.where});
        } else if (const XrefTable::Entry* s =
                       table_->entry(static_cast<long long>(e.where));
                   s && s->kind == XrefTable::Entry::Kind::InFile) {
          streams.insert(s->where);
        }
      }
    // Every member of every object stream, by its head alone.
    for (const std::uint64_t at : streams) {
      std::vector<QPDFObjGen> refs;
      const auto s = object_syntax::read_stored(
          file_, static_cast<std::size_t>(at), refs, true);
      if (!s || !s->stream) continue;
      const std::string_view dict =
          file_.substr(s->value.start, s->value.end - s->value.start);
      const auto type = object_syntax::dictionary_entry(dict, "Type");
      if (!type || object_syntax::name(*type) != "ObjStm") continue;
      // Read by offset, since an object stream found in the bytes need not be the one the table
      // lists under its number.
      const ObjectStream* os = object_stream_at(at, std::nullopt);
      if (!os) continue;
      for (std::size_t i = 0; i < os->members.size(); ++i)
        all[os->members[i].first].push_back(Place{at, i});
      // Keeping at most 8 decoded streams of each cache holds the memory of a full scan bounded.
      forget_streams(8);
    }
    // Raised to every number defined anywhere, so the bytes with a higher number do not clash with
    // any definition.
    for (auto& [n, places] : all) {
      // Numbers handed to copies start past every number defined anywhere.
      highest_ = std::max(highest_, n);
      std::sort(places.begin(), places.end());
      places.erase(std::unique(places.begin(), places.end()), places.end());
    }
  }
  std::vector<Place> out;
  if (const auto own = place_of_number(number)) out.push_back(*own);
  if (const auto it = definitions_->find(number); it != definitions_->end())
    for (const Place& p : it->second)
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

// A member place is read by stream number only when the table lists that number at this very
// offset under generation 0; otherwise the stream is read by offset and the member carries stream
// number 0.
std::optional<StoredObjects::Found> StoredObjects::read_at(
    const Place& place, std::vector<QPDFObjGen>& refs) {
  if (place.member == Place::kOwn)
    return on_its_own(std::nullopt, static_cast<std::size_t>(place.offset),
                      refs);
  // The object stream found by number where the data names it there.
  std::optional<int> s;
  std::vector<QPDFObjGen> ignored;
  if (const auto head = object_syntax::read_stored(
          file_, static_cast<std::size_t>(place.offset), ignored, true);
      head && table_) {
    const XrefTable::Entry* e = table_->entry(head->id.getObj());
    if (e && e->kind == XrefTable::Entry::Kind::InFile &&
        e->where == place.offset && head->id.getGen() == 0)
      s = head->id.getObj();
  }
  const ObjectStream* os = object_stream_at(place.offset, s);
  if (!os) return std::nullopt;
  return member(*os, s.value_or(0), place.member, refs);
}

// The stream's data with an indirect /Length resolved by number. When the length does not end at
// "endstream", the data run up to that keyword minus one end-of-line, so "\r\n" removes both
// characters.
std::optional<std::string_view> StoredObjects::data_of(const Found& f) {
  const auto h = stream_head(f, true);
  if (!h) return std::nullopt;
  if (h->length && *h->length >= 0 &&
      object_syntax::stream_end(file_, h->data,
                                static_cast<std::uint64_t>(*h->length)))
    return file_.substr(h->data, static_cast<std::size_t>(*h->length));
  // A length that does not end at "endstream": the data up to it, as
  // readers take them.
  std::size_t end = file_.find("endstream", h->data);
  if (end == std::string_view::npos) return std::nullopt;
  if (end > h->data && file_[end - 1] == '\n') --end;
  if (end > h->data && file_[end - 1] == '\r') --end;
  return file_.substr(h->data, end - h->data);
}

// Frees the decoded data through swap but keeps the entry, flagged data_gone, so that
// object_stream decodes it again when it is next needed.
void StoredObjects::let_go_of_data(int s) {
  if (const auto it = streams_.find(s); it != streams_.end()) {
    std::string().swap(it->second.data);
    it->second.data_gone = true;
  }
}

// Keeps the `keep` most recently used streams of each cache. For example, with keep 2 and uses
// {3,7,5,9}, nth_element puts 7 at the cut, and 3 and 5 are erased. Since every use draws a new
// counter value, exactly `keep` remain.
void StoredObjects::forget_streams(std::size_t keep) {
  if (streams_at_.size() > keep) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> by_use;
    for (const auto& [at, os] : streams_at_)
      by_use.emplace_back(os.last_use, at);
    std::sort(by_use.begin(), by_use.end());
    for (std::size_t i = 0; i + keep < by_use.size(); ++i)
      streams_at_.erase(by_use[i].second);
  }
  if (streams_.size() <= keep) return;
  std::vector<std::uint64_t> uses;
  uses.reserve(streams_.size());
  for (const auto& [n, os] : streams_) uses.push_back(os.last_use);
  if (keep == 0) {
    streams_.clear();
    return;
  }
  const auto cut = uses.begin() + static_cast<long>(uses.size() - keep);
  std::nth_element(uses.begin(), cut, uses.end());
  const std::uint64_t oldest_kept = *cut;
  std::erase_if(streams_,
                [&](const auto& e) { return e.second.last_use < oldest_kept; });
}

// Decodes only unfiltered data or Flate with no /DecodeParms, both within the content byte bound.
// Anything else is left to qpdf, and an inflate that stops short does not count.
bool StoredObjects::decode_own(std::string_view dict, std::string_view stored,
                               std::string& out) {
  if (object_syntax::dictionary_entry(dict, "DecodeParms")) return false;
  const auto filter = object_syntax::dictionary_entry(dict, "Filter");
  if (!filter) {
    if (stored.size() > limits::bounds().content_bytes) return false;
    out.assign(stored);
    return true;
  }
  auto name = object_syntax::name(*filter);
  // An array of one filter is read through its single name, with the brackets stripped off.
  if (!name && filter->size() > 2 && filter->front() == '[' &&
      filter->back() == ']')
    name = object_syntax::name(filter->substr(1, filter->size() - 2));
  if (name != "FlateDecode") return false;
  return flate::inflate(stored, limits::bounds().content_bytes, out) ==
         flate::Inflated::Whole;
}

// The catalog's keys and those of its /Names dictionary, read through the PDFium table without a
// qpdf model. Any unreadable step or thrown exception gives nullopt.
std::optional<CatalogKeys> stored_catalog_keys(
    std::span<const std::uint8_t> file) {
  try {
    const auto table = XrefTable::read(std::string_view(
        reinterpret_cast<const char*>(file.data()), file.size()));
    if (!table || !table->objects_readable()) return std::nullopt;
    StoredObjects objects(*table, file);
    const auto value_of = [&](std::string_view text) {
      return objects.value_of(text);
    };
    const auto root = object_syntax::dictionary_entry(table->trailer(), "Root");
    const auto catalog = root ? value_of(*root) : std::nullopt;
    const auto entries =
        catalog ? object_syntax::dictionary_entries(*catalog) : std::nullopt;
    if (!entries) return std::nullopt;
    CatalogKeys out;
    for (const auto& [key, value] : *entries) {
      out.catalog.insert(key);
      if (key != "/Names") continue;
      const auto names = value_of(value);
      // A /Names that cannot be resolved makes the whole answer unknown rather than leaving its
      // keys out.
      if (!names) return std::nullopt;
      // A /Names that is no dictionary names nothing.
      if (const auto inner = object_syntax::dictionary_entries(*names))
        for (const auto& [k, v] : *inner) out.names.insert(k);
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace folvane
