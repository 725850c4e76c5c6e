#include "objects/xref_table.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <set>

#include "base/inflate.h"
#include "objects/object_syntax.h"

namespace folvane {

namespace {

// Object numbers beyond this go qpdf's way: PDFium itself refuses files
// numbered far beyond a million objects, and the table costs 16 bytes a
// number.
constexpr long long kMaxNumbers = 1 << 23;
// Sections followed through /Prev before the file counts as unusual.
constexpr std::size_t kMaxSections = 4096;
// Where "startxref" is looked for: the end of the file.
constexpr std::size_t kTail = 1024;

using object_syntax::dictionary_entry;
using object_syntax::is_white;

std::optional<long long> integer_entry(std::string_view dict,
                                       std::string_view key) {
  const auto v = dictionary_entry(dict, key);
  return v ? object_syntax::integer(*v) : std::nullopt;
}

// Reads the sections one after another, newest first.
class Reader {
 public:
  explicit Reader(std::string_view file) : file_(file) {}

  bool read(std::vector<XrefTable::Entry>& entries, std::string& trailer,
            bool& unclear) {
    auto at = start();
    if (!at) return false;
    std::set<std::uint64_t> visited;
    while (at) {
      if (visited.size() >= kMaxSections || !visited.insert(*at).second)
        return false;
      ++section_;
      std::string_view dict;
      if (!section(*at, dict)) return false;
      if (section_ == 1) trailer = std::string(dict);
      at.reset();
      if (const auto prev = dictionary_entry(dict, "Prev")) {
        const auto p = object_syntax::integer(*prev);
        if (!p || *p <= 0) return false;
        at = static_cast<std::uint64_t>(*p);
      }
    }
    found_.resize(size_);
    unclear = unclear_;
    entries = std::move(found_);
    return true;
  }

 private:
  using Entry = XrefTable::Entry;
  using Kind = Entry::Kind;
  struct Row {
    long long number;
    Entry entry;
  };

  // The offset after the last "startxref".
  std::optional<std::uint64_t> start() const {
    const std::size_t from = file_.size() > kTail ? file_.size() - kTail : 0;
    const auto at = file_.rfind("startxref");
    if (at == std::string_view::npos || at < from) return std::nullopt;
    std::size_t p = at + 9;
    while (p < file_.size() && is_white(static_cast<unsigned char>(file_[p])))
      ++p;
    std::uint64_t v = 0;
    const auto [end, ec] =
        std::from_chars(file_.data() + p, file_.data() + file_.size(), v);
    if (ec != std::errc() || end == file_.data() + p) return std::nullopt;
    return v;
  }

  bool grow_to(long long size) {
    if (size < 0 || size > kMaxNumbers) return false;
    size_ = std::max(size_, static_cast<std::size_t>(size));
    if (found_.size() < size_) {
      found_.resize(size_);
      owner_.resize(size_, 0);
    }
    return true;
  }

  void mark_unclear(std::size_t n) {
    found_[n] = Entry{Kind::Unclear};
    unclear_ = true;
  }

  // An entry of the section being read, unless a newer section listed the
  // number; a second, different entry of the same section makes it
  // unclear.
  bool take(long long number, const Entry& e) {
    if (number < 0 || number >= kMaxNumbers) return false;
    if (number == 0) return true;  // the head of the free list
    const auto n = static_cast<std::size_t>(number);
    if (!grow_to(number + 1)) return false;
    if (owner_[n] == 0) {
      owner_[n] = section_;
      found_[n] = e;
    } else if (owner_[n] == section_ && !(found_[n] == e)) {
      mark_unclear(n);
    }
    return true;
  }

  // The entries of a hybrid file's stream, after its table's: they define
  // what the table leaves out or lists as freed (objects kept in object
  // streams, hidden from older readers); where both define a number
  // differently, it is unclear.
  bool take_hidden(std::vector<Row>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      return a.number < b.number;
    });
    for (std::size_t i = 0; i < rows.size();) {
      Entry e = rows[i].entry;
      const long long number = rows[i].number;
      for (++i; i < rows.size() && rows[i].number == number; ++i)
        if (!(rows[i].entry == e)) e = Entry{Kind::Unclear};
      if (number < 0 || number >= kMaxNumbers) return false;
      if (number == 0) continue;
      const auto n = static_cast<std::size_t>(number);
      if (!grow_to(number + 1)) return false;
      if (owner_[n] == 0 ||
          (owner_[n] == section_ && found_[n].kind == Kind::Free)) {
        owner_[n] = section_;
        found_[n] = e;
        if (e.kind == Kind::Unclear) unclear_ = true;
      } else if (owner_[n] == section_ && !(found_[n] == e)) {
        mark_unclear(n);
      }
    }
    return true;
  }

  // The section at `at`, a classic table or a stream; `dict` its trailer.
  bool section(std::uint64_t at, std::string_view& dict) {
    if (at >= file_.size()) return false;
    std::size_t p = static_cast<std::size_t>(at);
    while (p < file_.size() && is_white(static_cast<unsigned char>(file_[p])))
      ++p;
    if (file_.substr(p, 4) == "xref") return table(p + 4, dict);
    std::vector<Row> rows;
    if (!stream(static_cast<std::size_t>(at), dict, rows)) return false;
    for (const Row& r : rows)
      if (!take(r.number, r.entry)) return false;
    return true;
  }

  // A classic table: subsections of "first count" and their entries, then
  // "trailer" and its dictionary.
  bool table(std::size_t p, std::string_view& dict) {
    for (;;) {
      const std::size_t before = p;
      const auto first = number(p);
      if (!first) {
        p = before;
        break;
      }
      const auto count = number(p);
      if (!count || *count < 0 || *first < 0 || *first + *count > kMaxNumbers)
        return false;
      // Entries as the standard writes them, 20 bytes each, are read by
      // their columns; anything else token by token.
      const auto fixed = fixed_rows(p, *first, *count);
      if (!fixed) return false;
      if (*fixed) continue;
      for (long long i = 0; i < *count; ++i) {
        const auto offset = number(p);
        const auto gen = number(p);
        skip_white(p);
        if (!offset || !gen || p >= file_.size() || *gen < 0 || *gen > 65535)
          return false;
        const char kind = file_[p++];
        if (kind != 'n' && kind != 'f') return false;
        if (!take(*first + i, table_entry(kind, *offset, *gen))) return false;
      }
    }
    skip_white(p);
    if (file_.substr(p, 7) != "trailer") return false;
    std::vector<QPDFObjGen> refs;
    const auto v = object_syntax::read_value(file_, p + 7, refs);
    if (!v || !v->dictionary) return false;
    dict = file_.substr(v->start, v->end - v->start);
    if (const auto size = dictionary_entry(dict, "Size")) {
      const auto n = object_syntax::integer(*size);
      if (!n || !grow_to(*n)) return false;
    }
    // A hybrid file: the objects its table leaves out (kept in object
    // streams) are listed by the stream it names. Only the stream's
    // entries count; the table's trailer goes on.
    if (const auto hidden = dictionary_entry(dict, "XRefStm")) {
      const auto at = object_syntax::integer(*hidden);
      std::string_view ignored;
      std::vector<Row> stream_rows;
      if (!at || *at <= 0 ||
          !stream(static_cast<std::size_t>(*at), ignored, stream_rows) ||
          !take_hidden(stream_rows))
        return false;
    }
    return true;
  }

  // An entry of a classic table: an object in use at offset 0 would be the
  // header, which no reader takes as an object.
  static Entry table_entry(char kind, std::uint64_t offset, std::uint64_t gen) {
    Entry e{Kind::Free};
    if (kind == 'n' && offset > 0) {
      e.kind = Kind::InFile;
      e.generation = static_cast<std::uint16_t>(gen);
      e.where = offset;
    }
    return e;
  }

  // A cross-reference stream; `dict` its dictionary, `out` its rows.
  bool stream(std::size_t at, std::string_view& dict, std::vector<Row>& out) {
    std::vector<QPDFObjGen> refs;
    const auto s = object_syntax::read_stored(file_, at, refs);
    if (!s || !s->stream) return false;
    dict = file_.substr(s->value.start, s->value.end - s->value.start);
    const auto type = dictionary_entry(dict, "Type");
    if (!type || object_syntax::name(*type) != "XRef") return false;
    // A length kept in another object would need the table being read.
    if (!s->value.length || *s->value.length < 0) return false;
    const auto length = static_cast<std::uint64_t>(*s->value.length);
    if (!object_syntax::stream_end(file_, s->data, length)) return false;
    const auto w = dictionary_entry(dict, "W");
    const auto widths = w ? object_syntax::integer_array(*w) : std::nullopt;
    const auto size = integer_entry(dict, "Size");
    if (!widths || widths->size() != 3 || !size || !grow_to(*size))
      return false;
    std::size_t row = 0;
    for (long long x : *widths) {
      if (x < 0 || x > 8) return false;
      row += static_cast<std::size_t>(x);
    }
    if (row == 0) return false;
    std::vector<long long> index{0, *size};
    if (const auto i = dictionary_entry(dict, "Index")) {
      auto read = object_syntax::integer_array(*i);
      if (!read || read->size() % 2 != 0) return false;
      index = std::move(*read);
    }
    long long rows = 0;
    for (std::size_t k = 0; k < index.size(); k += 2) {
      if (index[k] < 0 || index[k + 1] < 0 ||
          index[k] + index[k + 1] > kMaxNumbers)
        return false;
      rows += index[k + 1];
    }
    if (rows > kMaxNumbers) return false;
    std::string data;
    if (!decode(dict, file_.substr(s->data, static_cast<std::size_t>(length)),
                row, static_cast<std::size_t>(rows), data))
      return false;
    const auto* b = reinterpret_cast<const unsigned char*>(data.data());
    auto field = [&](std::size_t& p, long long width) {
      std::uint64_t v = 0;
      for (long long k = 0; k < width; ++k) v = (v << 8) | b[p++];
      return v;
    };
    out.reserve(out.size() + static_cast<std::size_t>(rows));
    std::size_t p = 0;
    for (std::size_t k = 0; k < index.size(); k += 2) {
      for (long long i = 0; i < index[k + 1]; ++i) {
        const std::uint64_t t = (*widths)[0] == 0 ? 1 : field(p, (*widths)[0]);
        const std::uint64_t f2 = field(p, (*widths)[1]);
        const std::uint64_t f3 = field(p, (*widths)[2]);
        // Type 0, and types no reader defines, are freed numbers.
        Entry e{Kind::Free};
        if (t == 1 && f2 > 0) {
          if (f3 > 65535) return false;
          e.kind = Kind::InFile;
          e.where = f2;
          e.generation = static_cast<std::uint16_t>(f3);
        } else if (t == 2) {
          if (f2 == 0 || f2 >= static_cast<std::uint64_t>(kMaxNumbers) ||
              f3 > UINT32_MAX)
            return false;
          e.kind = Kind::InStream;
          e.where = f2;
          e.index = static_cast<std::uint32_t>(f3);
        }
        out.push_back({index[k] + i, e});
      }
    }
    return true;
  }

  // The stream's data undone: no filter or Flate, with no predictor or
  // PNG's; exactly `rows` rows of `row` bytes.
  static bool decode(std::string_view dict, std::string_view stored,
                     std::size_t row, std::size_t rows, std::string& out) {
    const auto filter = dictionary_entry(dict, "Filter");
    bool flate = false;
    if (filter) {
      auto n = object_syntax::name(*filter);
      if (!n) {
        // [/FlateDecode] alone.
        std::string_view f = *filter;
        if (f.size() < 2 || f.front() != '[' || f.back() != ']') return false;
        n = object_syntax::name(f.substr(1, f.size() - 2));
      }
      if (n != "FlateDecode") return false;
      flate = true;
    }
    std::size_t columns = 0;
    if (const auto parms = dictionary_entry(dict, "DecodeParms")) {
      if (!object_syntax::is_dictionary(*parms)) return false;
      const auto predictor = integer_entry(*parms, "Predictor");
      const auto cols = dictionary_entry(*parms, "Columns");
      const auto colors = dictionary_entry(*parms, "Colors");
      const auto bits = dictionary_entry(*parms, "BitsPerComponent");
      if ((colors && object_syntax::integer(*colors) != 1) ||
          (bits && object_syntax::integer(*bits) != 8))
        return false;
      if (predictor && *predictor >= 10 && *predictor <= 15) {
        const auto c = cols ? object_syntax::integer(*cols) : 1;
        if (!c || *c != static_cast<long long>(row)) return false;
        columns = row;
      } else if (predictor && *predictor != 1) {
        return false;
      }
    }
    const std::size_t expected = rows * (row + (columns ? 1 : 0));
    if (flate) {
      if (flate::inflate(stored, expected, out) != flate::Inflated::Whole)
        return false;
    } else {
      out.assign(stored);
    }
    if (columns && !flate::undo_png_rows(out, columns)) return false;
    return out.size() == rows * row;
  }

  // A subsection of `count` entries of exactly 20 bytes ("oooooooooo ggggg
  // n" and a two-byte end of line) from `p`, taken as they are read (a
  // table of a few hundred thousand entries is read straight into the
  // result, not gathered first). Gives false where they are written
  // otherwise: the entries before the first odd one were then taken as
  // reading them token by token takes them again, which changes nothing.
  // nullopt where an entry cannot be taken.
  std::optional<bool> fixed_rows(std::size_t& p, long long first,
                                 long long count) {
    std::size_t at = p;
    skip_white(at);
    const auto n = static_cast<std::size_t>(count);
    if (at > file_.size() || (file_.size() - at) / 20 < n) return false;
    if (n && !grow_to(first + count)) return std::nullopt;
    const char* b = file_.data() + at;
    auto digits = [](const char* d, int len, std::uint64_t& v) {
      v = 0;
      for (int i = 0; i < len; ++i) {
        if (d[i] < '0' || d[i] > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(d[i] - '0');
      }
      return true;
    };
    for (std::size_t i = 0; i < n; ++i, b += 20) {
      std::uint64_t offset = 0;
      std::uint64_t gen = 0;
      const char kind = b[17];
      const bool eol = (b[18] == ' ' || b[18] == '\r' || b[18] == '\n') &&
                       (b[19] == '\n' || b[19] == '\r');
      if (!digits(b, 10, offset) || b[10] != ' ' || !digits(b + 11, 5, gen) ||
          b[16] != ' ' || (kind != 'n' && kind != 'f') || !eol || gen > 65535)
        return false;
      if (!take(first + static_cast<long long>(i),
                table_entry(kind, offset, gen)))
        return std::nullopt;
    }
    p = at + n * 20;
    return true;
  }

  void skip_white(std::size_t& p) const {
    while (p < file_.size() && is_white(static_cast<unsigned char>(file_[p])))
      ++p;
  }

  // An unsigned decimal number at `p` (white space before it skipped).
  std::optional<long long> number(std::size_t& p) const {
    skip_white(p);
    long long v = 0;
    const auto [end, ec] =
        std::from_chars(file_.data() + p, file_.data() + file_.size(), v);
    if (ec != std::errc() || end == file_.data() + p || v < 0)
      return std::nullopt;
    p = static_cast<std::size_t>(end - file_.data());
    return v;
  }

  std::string_view file_;
  std::vector<XrefTable::Entry> found_;
  // The section that listed each number first (1 the newest), 0 for none.
  std::vector<std::uint32_t> owner_;
  std::uint32_t section_ = 0;
  std::size_t size_ = 0;
  bool unclear_ = false;
};

std::atomic<std::uint64_t> g_reads{0};

}  // namespace

std::uint64_t XrefTable::reads() { return g_reads.load(); }

std::optional<XrefTable> XrefTable::read(std::string_view file) {
  g_reads.fetch_add(1, std::memory_order_relaxed);
  // Offsets count from the file's first byte only where the header stands
  // there (readers shift them past bytes before it).
  if (file.substr(0, 5) != "%PDF-") return std::nullopt;
  XrefTable t;
  try {
    Reader reader(file);
    if (!reader.read(t.entries_, t.trailer_, t.unclear_)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return t;
}

bool XrefTable::objects_readable() const {
  if (unclear_ || dictionary_entry(trailer_, "Encrypt")) return false;
  const auto root = dictionary_entry(trailer_, "Root");
  return root && object_syntax::reference(*root);
}

}  // namespace folvane
