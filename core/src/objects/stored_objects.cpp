#include "objects/stored_objects.h"

#include <algorithm>
#include <qpdf/QPDFObjectHandle.hh>

#include "objects/decode_limits.h"
#include "objects/object_syntax.h"

namespace folvane {

StoredObjects::StoredObjects(QPDF& q, std::span<const std::uint8_t> file)
    : q_(q), file_(reinterpret_cast<const char*>(file.data()), file.size()) {
  // qpdf hands out a copy of its table, ordered by number and generation.
  const auto table = q.getXRefTable();
  xref_.assign(table.begin(), table.end());
  if (!xref_.empty()) highest_ = xref_.back().first.getObj();
}

std::optional<std::size_t> StoredObjects::place_of(QPDFObjGen og) const {
  const auto it = std::lower_bound(
      xref_.begin(), xref_.end(), og,
      [](const auto& e, QPDFObjGen want) { return e.first < want; });
  if (it == xref_.end() || it->first != og) return std::nullopt;
  return static_cast<std::size_t>(it - xref_.begin());
}

const QPDFXRefEntry* StoredObjects::entry(QPDFObjGen og) const {
  const auto place = place_of(og);
  return place ? &xref_[*place].second : nullptr;
}

std::string_view StoredObjects::value(const Found& f) const {
  const std::string_view src =
      f.stream == 0 ? file_ : std::string_view(streams_.at(f.stream).data);
  return src.substr(f.value_start, f.value_end - f.value_start);
}

std::string_view StoredObjects::stored(const Found& f) const {
  return file_.substr(f.start, f.end - f.start);
}

std::optional<StoredObjects::Found> StoredObjects::find(
    QPDFObjGen og, std::vector<QPDFObjGen>& refs, bool& missing) {
  missing = false;
  const QPDFXRefEntry* e = entry(og);
  if (!e) return std::nullopt;
  std::optional<Found> f;
  if (e->getType() == 1) {
    f = on_its_own(og, static_cast<std::size_t>(e->getOffset()), refs);
  } else if (e->getType() == 2 && og.getGen() == 0) {
    const int s = e->getObjStreamNumber();
    const auto i = static_cast<std::size_t>(e->getObjStreamIndex());
    const ObjectStream* os = object_stream(s);
    if (os && i < os->members.size() && os->members[i].first == og.getObj() &&
        os->first + os->members[i].second <= os->data.size()) {
      const auto v = object_syntax::read_value(
          os->data, os->first + os->members[i].second, refs);
      if (v) f = Found{s, i, v->start, v->end, false, v->start, v->end};
    }
  }
  missing = !f;
  return f;
}

std::optional<StoredObjects::Found> StoredObjects::on_its_own(
    QPDFObjGen og, std::size_t offset, std::vector<QPDFObjGen>& refs) {
  if (offset >= file_.size()) return std::nullopt;
  const auto s = object_syntax::read_stored(file_, offset, refs);
  if (!s || s->id != og) return std::nullopt;
  if (!s->stream)
    return Found{0, 0, s->start, s->end, false, s->value.start, s->value.end};
  std::optional<long long> length = s->value.length;
  if (!length && s->value.length_reference)
    length = integer_object(*s->value.length_reference);
  if (!length || *length < 0) return std::nullopt;
  const auto end = object_syntax::stream_end(
      file_, s->data, static_cast<std::uint64_t>(*length));
  if (!end) return std::nullopt;
  return Found{0, 0, s->start, *end, true, s->value.start, s->value.end};
}

std::optional<long long> StoredObjects::integer_object(QPDFObjGen og) {
  std::vector<QPDFObjGen> refs;
  bool missing = false;
  const QPDFXRefEntry* e = entry(og);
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

const StoredObjects::ObjectStream* StoredObjects::object_stream(int s) {
  if (const auto it = streams_.find(s); it != streams_.end())
    return &it->second;
  // An object stream whose /Length is kept inside itself would lead back
  // here without end.
  if (!opening_.insert(s).second) return nullptr;
  struct Done {
    std::set<int>& set;
    int s;
    ~Done() { set.erase(s); }
  } done{opening_, s};
  const QPDFXRefEntry* e = entry(QPDFObjGen(s, 0));
  if (!e || e->getType() != 1) return nullptr;
  std::vector<QPDFObjGen> refs;
  const auto where = on_its_own(QPDFObjGen(s, 0),
                                static_cast<std::size_t>(e->getOffset()), refs);
  if (!where || !where->is_stream) return nullptr;
  QPDFObjectHandle h = q_.getObject(s, 0);
  if (!h.isStream()) return nullptr;
  QPDFObjectHandle dict = h.getDict();
  QPDFObjectHandle n = dict.getKey("/N");
  QPDFObjectHandle first = dict.getKey("/First");
  if (!dict.getKey("/Type").isNameAndEquals("/ObjStm") || !n.isInteger() ||
      !first.isInteger() || n.getIntValue() < 0 || first.getIntValue() < 0)
    return nullptr;
  ObjectStream os;
  if (!limits::decode_stream(h, os.data)) return nullptr;
  os.first = static_cast<std::size_t>(first.getIntValue());
  if (os.first > os.data.size()) return nullptr;
  auto head = object_syntax::object_stream_head(
      std::string_view(os.data).substr(0, os.first),
      static_cast<std::size_t>(n.getIntValue()));
  if (!head) return nullptr;
  os.members = std::move(*head);
  QPDFObjectHandle length = dict.getKey("/Length");
  os.length_direct = length.isInteger() && !length.isIndirect();
  os.extends = dict.hasKey("/Extends");
  os.stored = *where;
  return &streams_.emplace(s, std::move(os)).first->second;
}

}  // namespace folvane
