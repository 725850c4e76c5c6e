#include "objects/xref_sections.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "objects/decode_limits.h"
#include "objects/object_syntax.h"

namespace folvane::xref_sections {

namespace {

using Entries = std::map<int, Entry>;

// The largest object number PDF allows (ISO 32000-1, Annex C); a section
// listing a larger one is no section any reader agrees on.
constexpr long long kMaxNumber = 8'388'607;
// Sections followed at most: more is a loop in disguise or a file built to
// make us work.
constexpr std::size_t kMaxSections = 65'536;

// One section: its entries, those of the stream a hybrid table names, and
// where the one before it is.
struct Section {
  Entries entries;
  std::optional<Entries> hidden;  // the /XRefStm stream's entries
  std::optional<std::uint64_t> prev;
};

// An entry for `number`; a second, different one of the same section makes
// the number unclear.
void put(Entries& into, int number, const Entry& e) {
  const auto [at, added] = into.emplace(number, e);
  if (!added && !(at->second == e)) at->second = Entry{Entry::Kind::Unclear};
}

class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {
    scratch_.emptyPDF();
    scratch_.setSuppressWarnings(true);
  }

  // The offset after the last "startxref" near the end of the file.
  std::optional<std::uint64_t> start() const {
    const std::size_t from = t_.size() > 1024 ? t_.size() - 1024 : 0;
    const std::size_t at = t_.rfind("startxref");
    if (at == std::string_view::npos || at < from) return std::nullopt;
    std::size_t p = at + 9;
    return number(p);
  }

  std::optional<Section> section(std::uint64_t offset) {
    if (offset >= t_.size()) return std::nullopt;
    std::size_t p = static_cast<std::size_t>(offset);
    skip_white(p);
    if (t_.substr(p, 4) == "xref") return table(p + 4);
    Section s;
    if (!stream(static_cast<std::size_t>(offset), s.entries, s.prev))
      return std::nullopt;
    return s;
  }

 private:
  void skip_white(std::size_t& p) const {
    while (p < t_.size() &&
           object_syntax::is_white(static_cast<unsigned char>(t_[p])))
      ++p;
  }

  std::optional<std::uint64_t> number(std::size_t& p) const {
    skip_white(p);
    std::uint64_t v = 0;
    const auto [end, ec] =
        std::from_chars(t_.data() + p, t_.data() + t_.size(), v);
    if (ec != std::errc() || end == t_.data() + p) return std::nullopt;
    p = static_cast<std::size_t>(end - t_.data());
    return v;
  }

  // The dictionary whose text starts at `p`, read onto the scratch model.
  std::optional<QPDFObjectHandle> dictionary(std::size_t start,
                                             std::size_t end) {
    QPDFObjectHandle d = QPDFObjectHandle::parse(
        &scratch_, std::string(t_.substr(start, end - start)), "xref");
    if (!d.isDictionary()) return std::nullopt;
    return d;
  }

  // The offset stored under `key` of a trailer: nothing when there is
  // none, false when the entry is no offset past the file's first byte.
  static bool offset_entry(QPDFObjectHandle dict, const char* key,
                           std::optional<std::uint64_t>& out) {
    QPDFObjectHandle v = dict.getKey(key);
    out.reset();
    if (v.isNull()) return true;
    if (!v.isInteger() || v.getIntValue() <= 0) return false;
    out = static_cast<std::uint64_t>(v.getIntValue());
    return true;
  }

  // A classic table, its subsections starting at `p` (after "xref").
  std::optional<Section> table(std::size_t p) {
    Section s;
    for (;;) {
      skip_white(p);
      if (t_.substr(p, 7) == "trailer") {
        p += 7;
        break;
      }
      const auto first = number(p);
      const auto count = number(p);
      if (!first || !count || *first + *count > kMaxNumber + 1)
        return std::nullopt;
      for (std::uint64_t i = 0; i < *count; ++i) {
        const auto offset = number(p);
        const auto gen = number(p);
        skip_white(p);
        if (!offset || !gen || *gen > 65535 || p >= t_.size())
          return std::nullopt;
        const char kind = t_[p++];
        if (kind != 'n' && kind != 'f') return std::nullopt;
        const int n = static_cast<int>(*first + i);
        if (n == 0) continue;
        Entry e;
        e.gen = static_cast<int>(*gen);
        if (kind == 'n') {
          e.kind = Entry::Kind::InFile;
          e.offset = *offset;
        }
        put(s.entries, n, e);
      }
    }
    std::vector<QPDFObjGen> refs;
    const auto value = object_syntax::read_value(t_, p, refs);
    if (!value || !value->dictionary) return std::nullopt;
    auto trailer = dictionary(value->start, value->end);
    if (!trailer) return std::nullopt;
    std::optional<std::uint64_t> hybrid;
    if (!offset_entry(*trailer, "/Prev", s.prev) ||
        !offset_entry(*trailer, "/XRefStm", hybrid))
      return std::nullopt;
    if (hybrid) {
      // Only the stream's entries count; the table's trailer goes on.
      Entries hidden;
      std::optional<std::uint64_t> ignored;
      if (!stream(static_cast<std::size_t>(*hybrid), hidden, ignored))
        return std::nullopt;
      s.hidden = std::move(hidden);
    }
    return s;
  }

  // A cross-reference stream at `at`: its entries and its /Prev.
  bool stream(std::size_t at, Entries& out,
              std::optional<std::uint64_t>& prev) {
    std::vector<QPDFObjGen> refs;
    const auto stored = object_syntax::read_stored(t_, at, refs);
    if (!stored || !stored->stream || !stored->value.length ||
        *stored->value.length < 0 ||
        static_cast<std::uint64_t>(*stored->value.length) >
            t_.size() - stored->data)
      return false;
    auto dict = dictionary(stored->value.start, stored->value.end);
    if (!dict || !dict->getKey("/Type").isNameAndEquals("/XRef")) return false;
    if (!offset_entry(*dict, "/Prev", prev)) return false;

    QPDFObjectHandle w = dict->getKey("/W");
    if (!w.isArray() || w.getArrayNItems() != 3) return false;
    int widths[3];
    for (int i = 0; i < 3; ++i) {
      QPDFObjectHandle x = w.getArrayItem(i);
      if (!x.isInteger() || x.getIntValue() < 0 || x.getIntValue() > 8)
        return false;
      widths[i] = static_cast<int>(x.getIntValue());
    }
    const std::uint64_t row = static_cast<std::uint64_t>(widths[0]) +
                              static_cast<std::uint64_t>(widths[1]) +
                              static_cast<std::uint64_t>(widths[2]);
    if (row == 0) return false;
    std::vector<std::pair<long long, long long>> ranges;
    QPDFObjectHandle index = dict->getKey("/Index");
    if (index.isNull()) {
      QPDFObjectHandle size = dict->getKey("/Size");
      if (!size.isInteger()) return false;
      ranges.emplace_back(0, size.getIntValue());
    } else {
      if (!index.isArray() || index.getArrayNItems() % 2 != 0) return false;
      for (int i = 0; i < index.getArrayNItems(); i += 2) {
        QPDFObjectHandle f = index.getArrayItem(i);
        QPDFObjectHandle c = index.getArrayItem(i + 1);
        if (!f.isInteger() || !c.isInteger()) return false;
        ranges.emplace_back(f.getIntValue(), c.getIntValue());
      }
    }
    std::uint64_t rows = 0;
    for (const auto& [first, count] : ranges) {
      if (first < 0 || count < 0 || first + count > kMaxNumber + 1)
        return false;
      rows += static_cast<std::uint64_t>(count);
    }
    if (rows > static_cast<std::uint64_t>(kMaxNumber) + 1) return false;

    // Cross-reference streams are never encrypted: the data decodes as
    // stored, bounded by what the rows need.
    QPDFObjectHandle data = QPDFObjectHandle::newStream(&scratch_);
    data.replaceStreamData(
        std::string(t_.substr(stored->data,
                              static_cast<std::size_t>(*stored->value.length))),
        dict->getKey("/Filter"), dict->getKey("/DecodeParms"));
    std::string decoded;
    const std::uint64_t need = rows * row;
    if (!limits::decode_stream(data, decoded, need + 65536) ||
        decoded.size() < need)
      return false;

    std::size_t p = 0;
    const auto field = [&](int width, std::uint64_t fallback) {
      if (width == 0) return fallback;
      std::uint64_t v = 0;
      for (int i = 0; i < width; ++i)
        v = (v << 8) | static_cast<unsigned char>(decoded[p++]);
      return v;
    };
    for (const auto& [first, count] : ranges) {
      for (long long i = 0; i < count; ++i) {
        const std::uint64_t type = field(widths[0], 1);
        const std::uint64_t f2 = field(widths[1], 0);
        const std::uint64_t f3 = field(widths[2], 0);
        const int n = static_cast<int>(first + i);
        if (n == 0) continue;
        Entry e;
        if (type == 1) {
          if (f3 > 65535) return false;
          e.kind = Entry::Kind::InFile;
          e.offset = f2;
          e.gen = static_cast<int>(f3);
        } else if (type == 2) {
          if (f2 == 0 || f2 > static_cast<std::uint64_t>(kMaxNumber) ||
              f3 > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
            return false;
          e.kind = Entry::Kind::InStream;
          e.stream = static_cast<int>(f2);
          e.index = static_cast<int>(f3);
        } else if (type == 0) {
          e.gen = static_cast<int>(std::min<std::uint64_t>(f3, 65535));
        } else {
          // A type no reader defines: readers take it as a freed number.
          e.gen = -1;
        }
        put(out, n, e);
      }
    }
    return true;
  }

  std::string_view t_;
  QPDF scratch_;
};

}  // namespace

std::optional<std::map<int, Entry>> newest_entries(
    std::span<const std::uint8_t> file) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()),
                              file.size());
  try {
    Reader reader(text);
    std::optional<std::uint64_t> at = reader.start();
    if (!at) return std::nullopt;
    Entries out;
    std::set<std::uint64_t> seen;
    while (at) {
      if (!seen.insert(*at).second || seen.size() > kMaxSections)
        return std::nullopt;
      std::optional<Section> s = reader.section(*at);
      if (!s) return std::nullopt;
      if (s->hidden) {
        // A hybrid file hides objects from older readers as freed numbers
        // (or leaves them out) in its table; its stream defines them.
        for (const auto& [n, e] : *s->hidden) {
          const auto known = s->entries.find(n);
          if (known == s->entries.end() ||
              known->second.kind == Entry::Kind::Free)
            s->entries[n] = e;
          else if (!(known->second == e))
            known->second = Entry{Entry::Kind::Unclear};
        }
      }
      // The newest section read first keeps its entry.
      for (const auto& [n, e] : s->entries) out.emplace(n, e);
      at = s->prev;
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace folvane::xref_sections
