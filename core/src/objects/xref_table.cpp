#include "objects/xref_table.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <set>

#include "base/inflate.h"
#include "objects/kept_versions.h"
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
// Generations past 65535 are outside the standard; PDFium still reads them.
constexpr long long kMaxGeneration = INT32_MAX;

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

  // The parts read, once read() succeeded.
  std::string trailer;
  std::vector<XrefTable::Entry, large_memory::Allocator<XrefTable::Entry>>
      found;
  std::vector<XrefTable::Section> sections;
  std::map<std::size_t, XrefTable::Entry> pdfium;
  std::multimap<std::size_t, XrefTable::Entry> others;
  bool any_unclear = false;

  bool read() {
    const auto start = XrefTable::last_start(file_);
    if (!start) return false;
    std::optional<std::uint64_t> at = start->offset;
    std::set<std::uint64_t> visited;
    while (at) {
      if (visited.size() >= kMaxSections || !visited.insert(*at).second)
        return false;
      ++section_;
      sections_.push_back({*at, true});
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
    any_unclear = unclear_;
    found = std::move(found_);
    sections = std::move(sections_);
    pdfium = std::move(pdfium_);
    others = std::move(others_);
    return true;
  }

 private:
  using Entry = XrefTable::Entry;
  using Kind = Entry::Kind;
  struct Row {
    long long number;
    Entry entry;
  };

  bool grow_to(long long size) {
    if (size < 0 || size > kMaxNumbers) return false;
    size_ = std::max(size_, static_cast<std::size_t>(size));
    if (found_.size() < size_) {
      found_.resize(size_);
      owner_.resize(size_, 0);
    }
    return true;
  }

  // Number `n` is defined twice differently by the section being read;
  // `later` is the entry PDFium takes.
  void mark_unclear(std::size_t n, const Entry& later) {
    if (found_[n].live()) others_.emplace(n, found_[n]);
    if (later.live()) others_.emplace(n, later);
    found_[n] = Entry{Kind::Unclear};
    pdfium_[n] = later;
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
      if (found_[n].kind == Kind::Unclear) {
        if (e.live()) others_.emplace(n, e);
        pdfium_[n] = e;
      } else {
        mark_unclear(n, e);
      }
    } else if (owner_[n] != section_ && e.live()) {
      others_.emplace(n, e);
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
      const std::size_t first = i;
      for (++i; i < rows.size() && rows[i].number == number; ++i)
        if (!(rows[i].entry == e)) e = Entry{Kind::Unclear};
      if (number < 0 || number >= kMaxNumbers) return false;
      if (number == 0) continue;
      const auto n = static_cast<std::size_t>(number);
      if (!grow_to(number + 1)) return false;
      if (e.kind == Kind::Unclear) {
        // The stream lists the number twice differently: the later row.
        for (std::size_t k = first; k < i; ++k)
          if (rows[k].entry.live()) others_.emplace(n, rows[k].entry);
        pdfium_[n] = rows[i - 1].entry;
      }
      if (owner_[n] == 0 ||
          (owner_[n] == section_ && found_[n].kind == Kind::Free)) {
        owner_[n] = section_;
        found_[n] = e;
        if (e.kind == Kind::Unclear) unclear_ = true;
      } else if (owner_[n] == section_ && !(found_[n] == e)) {
        mark_unclear(n, e.kind == Kind::Unclear ? rows[i - 1].entry : e);
      } else if (owner_[n] != section_) {
        for (std::size_t k = first; k < i; ++k)
          if (rows[k].entry.live()) others_.emplace(n, rows[k].entry);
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
    // Taken as they are decoded: a stream of a few hundred thousand rows is
    // not gathered first (the whole read fails where one cannot be taken).
    return stream(static_cast<std::size_t>(at), dict,
                  [this](long long n, const Entry& e) { return take(n, e); });
  }

  // A classic table: subsections of "first count" and their entries, then
  // "trailer" and its dictionary.
  bool table(std::size_t p, std::string_view& dict) {
    // Where the next line starts while the table is written exactly as
    // the standard writes it; npos once it is not.
    std::size_t line = end_of_line(p);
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
      line = line == std::string_view::npos ? line : plain_header(line);
      // Entries as the standard writes them, 20 bytes each, are read by
      // their columns; anything else token by token.
      const auto fixed = fixed_rows(p, *first, *count, line);
      if (!fixed) return false;
      if (*fixed) continue;
      line = std::string_view::npos;
      for (long long i = 0; i < *count; ++i) {
        const auto offset = number(p);
        const auto gen = number(p);
        skip_white(p);
        if (!offset || !gen || p >= file_.size() || *gen < 0 ||
            *gen > kMaxGeneration)
          return false;
        const char kind = file_[p++];
        if (kind != 'n' && kind != 'f') return false;
        if (!take(*first + i, table_entry(kind, *offset, *gen))) return false;
      }
    }
    if (line == std::string_view::npos) sections_.back().exact = false;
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
      const auto gather = [&stream_rows](long long n, const Entry& e) {
        stream_rows.push_back({n, e});
        return true;
      };
      if (!at || *at <= 0 ||
          !stream(static_cast<std::size_t>(*at), ignored, gather) ||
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
      e.generation = static_cast<std::uint32_t>(gen);
      e.where = offset;
    }
    return e;
  }

  // A cross-reference stream; `dict` its dictionary. Each row is handed to
  // `row_out` (number, entry) as it is decoded; false from it ends the read.
  template <typename RowOut>
  bool stream(std::size_t at, std::string_view& dict, RowOut&& row_out) {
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
    std::size_t p = 0;
    for (std::size_t k = 0; k < index.size(); k += 2) {
      for (long long i = 0; i < index[k + 1]; ++i) {
        const std::uint64_t t = (*widths)[0] == 0 ? 1 : field(p, (*widths)[0]);
        const std::uint64_t f2 = field(p, (*widths)[1]);
        const std::uint64_t f3 = field(p, (*widths)[2]);
        // Type 0, and types no reader defines, are freed numbers.
        Entry e{Kind::Free};
        if (t == 1 && f2 > 0) {
          if (f3 > kMaxGeneration) return false;
          // PDFium takes such a generation, MuPDF repairs the file.
          if (f3 > 65535) sections_.back().exact = false;
          e.kind = Kind::InFile;
          e.where = f2;
          e.generation = static_cast<std::uint32_t>(f3);
        } else if (t == 2) {
          if (f2 == 0 || f2 >= static_cast<std::uint64_t>(kMaxNumbers) ||
              f3 > UINT32_MAX)
            return false;
          e.kind = Kind::InStream;
          e.where = f2;
          e.index = static_cast<std::uint32_t>(f3);
        }
        if (!row_out(index[k] + i, e)) return false;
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
  // n" and an end of line of two bytes) from `p`, taken as they are read (a
  // table of a few hundred thousand entries is read straight into the
  // result, not gathered first). Gives false where they are written
  // otherwise: the entries before the first odd one were then taken as
  // reading them token by token takes them again, which changes nothing.
  // nullopt where an entry cannot be taken. `line` is where the entries
  // start when the table is exact so far (npos otherwise): it moves past
  // them while they stay exact.
  std::optional<bool> fixed_rows(std::size_t& p, long long first,
                                 long long count, std::size_t& line) {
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
    bool exact = line == at;
    for (std::size_t i = 0; i < n; ++i, b += 20) {
      std::uint64_t offset = 0;
      std::uint64_t gen = 0;
      const char kind = b[17];
      const bool eol = (b[18] == ' ' || b[18] == '\r' || b[18] == '\n') &&
                       (b[19] == '\n' || b[19] == '\r');
      if (!digits(b, 10, offset) || b[10] != ' ' || !digits(b + 11, 5, gen) ||
          b[16] != ' ' || (kind != 'n' && kind != 'f') || !eol)
        return false;
      // The three ends of line the standard allows.
      exact = exact && gen <= 65535 &&
              (b[18] == ' ' || (b[18] == '\r' && b[19] == '\n'));
      if (!take(first + static_cast<long long>(i),
                table_entry(kind, offset, gen)))
        return std::nullopt;
    }
    p = at + n * 20;
    line = exact ? p : std::string_view::npos;
    return true;
  }

  // The first byte after the end of line at `p` (CR LF, LF or CR); npos
  // when no end of line stands there.
  std::size_t end_of_line(std::size_t p) const {
    if (p >= file_.size()) return std::string_view::npos;
    if (file_[p] == '\r')
      return p + 1 < file_.size() && file_[p + 1] == '\n' ? p + 2 : p + 1;
    return file_[p] == '\n' ? p + 1 : std::string_view::npos;
  }

  // The first byte after a subsection header written plainly at `p` (two
  // numbers, one blank between them, at most one blank after them, an end
  // of line); npos when it is written otherwise.
  std::size_t plain_header(std::size_t p) const {
    auto digits = [&](std::size_t& q) {
      const std::size_t from = q;
      while (q < file_.size() && file_[q] >= '0' && file_[q] <= '9') ++q;
      return q > from;
    };
    if (!digits(p) || p >= file_.size() || file_[p++] != ' ' || !digits(p))
      return std::string_view::npos;
    if (p < file_.size() && file_[p] == ' ') ++p;
    return end_of_line(p);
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
  std::vector<XrefTable::Entry, large_memory::Allocator<XrefTable::Entry>>
      found_;
  // The section that listed each number first (1 the newest), 0 for none.
  std::vector<std::uint32_t, large_memory::Allocator<std::uint32_t>> owner_;
  std::uint32_t section_ = 0;
  std::size_t size_ = 0;
  bool unclear_ = false;
  std::vector<XrefTable::Section> sections_;
  std::map<std::size_t, Entry> pdfium_;
  std::multimap<std::size_t, Entry> others_;
};

std::atomic<std::uint64_t> g_reads{0};

}  // namespace

std::uint64_t XrefTable::reads() { return g_reads.load(); }

std::optional<XrefTable> XrefTable::read(std::string_view file) {
  // A version kept for the steps of a command is read by the first.
  if (auto kept = kept_versions::kept_xref(file, &read_unkept))
    return std::move(*kept);
  return read_unkept(file);
}

std::optional<XrefTable> XrefTable::read_unkept(std::string_view file) {
  g_reads.fetch_add(1, std::memory_order_relaxed);
  // Offsets count from the file's first byte only where the header stands
  // there (readers shift them past bytes before it).
  if (file.substr(0, 5) != "%PDF-") return std::nullopt;
  XrefTable t;
  try {
    Reader reader(file);
    if (!reader.read()) return std::nullopt;
    t.trailer_ = std::move(reader.trailer);
    t.entries_ = std::move(reader.found);
    t.sections_ = std::move(reader.sections);
    t.pdfium_ = std::move(reader.pdfium);
    t.others_ = std::move(reader.others);
    t.unclear_ = reader.any_unclear;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return t;
}

std::optional<XrefTable::Start> XrefTable::last_start(std::string_view file) {
  const std::size_t from = file.size() > kTail ? file.size() - kTail : 0;
  const auto at = file.rfind("startxref");
  if (at == std::string_view::npos || at < from) return std::nullopt;
  std::size_t p = at + 9;
  while (p < file.size() && is_white(static_cast<unsigned char>(file[p]))) ++p;
  std::uint64_t v = 0;
  const auto [end, ec] =
      std::from_chars(file.data() + p, file.data() + file.size(), v);
  if (ec != std::errc() || end == file.data() + p) return std::nullopt;
  return Start{at, v};
}

std::optional<bool> XrefTable::classic_at(std::string_view file,
                                          std::uint64_t offset) {
  if (offset >= file.size()) return std::nullopt;
  std::size_t p = static_cast<std::size_t>(offset);
  while (p < file.size() && is_white(static_cast<unsigned char>(file[p]))) ++p;
  if (file.substr(p, 4) == "xref") return true;
  if (p < file.size() && file[p] >= '0' && file[p] <= '9') return false;
  return std::nullopt;
}

namespace {

// Whether "obj" at `at` ends the head "n g obj" of a definition: the number
// and generation before it (white space between them), a delimiter or white
// space (or the file's start) before the number and after "obj". Gives
// where the head starts.
std::optional<std::size_t> head_before(std::string_view file, std::size_t at) {
  const std::size_t after = at + 3;
  if (after < file.size() &&
      !is_white(static_cast<unsigned char>(file[after])) &&
      !object_syntax::is_delimiter(static_cast<unsigned char>(file[after])))
    return std::nullopt;
  std::size_t p = at;
  auto blanks = [&] {
    const std::size_t end = p;
    while (p > 0 && is_white(static_cast<unsigned char>(file[p - 1]))) --p;
    return p < end;
  };
  auto digits = [&] {
    const std::size_t end = p;
    while (p > 0 && file[p - 1] >= '0' && file[p - 1] <= '9') --p;
    return p < end;
  };
  if (!blanks() || !digits() || !blanks() || !digits()) return std::nullopt;
  if (p > 0 && !is_white(static_cast<unsigned char>(file[p - 1])) &&
      !object_syntax::is_delimiter(static_cast<unsigned char>(file[p - 1])))
    return std::nullopt;
  return p;
}

}  // namespace

XrefTable::Scan XrefTable::definitions(std::string_view file) {
  Scan out;
  std::size_t pos = 0;
  std::size_t next_obj = file.find("obj");
  std::size_t next_trailer = file.find("trailer");
  while (pos < file.size()) {
    if (next_obj != std::string_view::npos && next_obj < pos)
      next_obj = file.find("obj", pos);
    if (next_trailer != std::string_view::npos && next_trailer < pos)
      next_trailer = file.find("trailer", pos);
    if (next_trailer < next_obj) {
      std::vector<QPDFObjGen> refs;
      const auto v = object_syntax::read_value(file, next_trailer + 7, refs);
      if (v && v->dictionary) {
        out.trailers.push_back(file.substr(v->start, v->end - v->start));
        pos = v->end;
      } else {
        pos = next_trailer + 7;
      }
      continue;
    }
    if (next_obj == std::string_view::npos) break;
    const std::size_t at = next_obj;
    pos = at + 3;
    const auto head = head_before(file, at);
    if (!head) continue;
    std::vector<QPDFObjGen> refs;
    const auto s = object_syntax::read_stored(file, *head, refs, true);
    if (!s) continue;
    out.definitions.push_back({s->id.getObj(),
                               static_cast<std::uint32_t>(s->id.getGen()),
                               static_cast<std::uint64_t>(*head), s->stream});
    if (!s->stream) {
      pos = s->end;
      continue;
    }
    // The data are passed over by their length where it stands in the
    // dictionary and "endstream" follows; else up to the next
    // "endstream".
    std::optional<std::size_t> end;
    if (s->value.length && *s->value.length >= 0)
      end = object_syntax::stream_end(
          file, s->data, static_cast<std::uint64_t>(*s->value.length));
    if (!end) {
      const std::size_t e = file.find("endstream", s->data);
      end = e == std::string_view::npos ? file.size() : e + 9;
    }
    pos = *end;
  }
  return out;
}

std::optional<XrefTable> XrefTable::rebuilt(std::string_view file,
                                            const Scan& scan) {
  XrefTable t;
  struct Taken {
    std::uint32_t generation = 0;
    std::uint64_t position = 0;
    Entry entry;
  };
  std::map<int, Taken> taken;
  const auto offer = [&](int number, std::uint32_t gen, std::uint64_t position,
                         const Entry& e) {
    if (number <= 0 || number >= kMaxNumbers) return;
    auto [it, fresh] = taken.try_emplace(number, Taken{gen, position, e});
    if (!fresh && std::pair(gen, position) >=
                      std::pair(it->second.generation, it->second.position))
      it->second = {gen, position, e};
  };
  for (const Definition& d : scan.definitions) {
    Entry e{Entry::Kind::InFile};
    e.generation = d.generation;
    e.where = d.offset;
    offer(d.number, d.generation, d.offset, e);
  }
  // The members of the object streams taken, where their stream stands.
  std::string xref_dict;
  std::vector<int> streams;
  for (const auto& [number, k] : taken)
    if (k.entry.kind == Entry::Kind::InFile) streams.push_back(number);
  for (const int number : streams) {
    const Taken st = taken.at(number);
    if (st.entry.kind != Entry::Kind::InFile) continue;
    std::vector<QPDFObjGen> refs;
    const auto s = object_syntax::read_stored(
        file, static_cast<std::size_t>(st.entry.where), refs, true);
    if (!s || !s->stream) continue;
    const std::string_view dict =
        file.substr(s->value.start, s->value.end - s->value.start);
    const auto type = dictionary_entry(dict, "Type");
    const auto kind = type ? object_syntax::name(*type) : std::nullopt;
    if (kind == "XRef") {
      xref_dict = std::string(dict);
      continue;
    }
    if (kind != "ObjStm" || !s->value.length) continue;
    const auto n = integer_entry(dict, "N");
    const auto first = integer_entry(dict, "First");
    if (!n || !first || *n < 0 || *first < 0 || *first > kMaxNumbers * 32)
      continue;
    const std::size_t length = static_cast<std::size_t>(std::min<long long>(
        *s->value.length, static_cast<long long>(file.size() - s->data)));
    const std::string_view stored = file.substr(s->data, length);
    std::string head;
    const auto filter = dictionary_entry(dict, "Filter");
    if (!filter) {
      head.assign(stored.substr(0, static_cast<std::size_t>(*first)));
    } else {
      auto name = object_syntax::name(*filter);
      if (!name && filter->size() > 2 && filter->front() == '[' &&
          filter->back() == ']')
        name = object_syntax::name(filter->substr(1, filter->size() - 2));
      if (name != "FlateDecode" || dictionary_entry(dict, "DecodeParms") ||
          flate::inflate(stored, static_cast<std::size_t>(*first), head) ==
              flate::Inflated::Damaged)
        continue;
    }
    const auto members =
        object_syntax::object_stream_head(head, static_cast<std::size_t>(*n));
    if (!members) continue;
    for (std::size_t i = 0; i < members->size(); ++i) {
      Entry e{Entry::Kind::InStream};
      e.where = static_cast<std::uint64_t>(number);
      e.index = static_cast<std::uint32_t>(i);
      offer((*members)[i].first, 0, st.position, e);
    }
  }
  std::size_t size = 0;
  for (const auto& [number, k] : taken)
    size = std::max(size, static_cast<std::size_t>(number) + 1);
  t.entries_.resize(size);
  for (const auto& [number, k] : taken)
    t.entries_[static_cast<std::size_t>(number)] = k.entry;
  // The last trailer, else the last cross-reference stream's dictionary.
  if (!scan.trailers.empty())
    t.trailer_ = std::string(scan.trailers.back());
  else
    t.trailer_ = xref_dict;
  const auto root = dictionary_entry(t.trailer_, "Root");
  if (!root || !object_syntax::reference(*root)) return std::nullopt;
  t.sections_.push_back({0, false});
  return t;
}

XrefTable::Readings XrefTable::pdfium_readings(std::string_view file,
                                               std::optional<XrefTable> own) {
  Readings r;
  if (own && own->exact() && !own->any_unclear()) {
    r.tables.push_back(std::move(*own));
    return r;
  }
  r.doubtful = true;
  if (own) r.tables.push_back(own->as_pdfium_reads());
  if (auto rebuilt = XrefTable::rebuilt(file, XrefTable::definitions(file)))
    r.tables.push_back(std::move(*rebuilt));
  return r;
}

XrefTable XrefTable::as_pdfium_reads() const {
  XrefTable t = *this;
  for (const auto& [n, e] : pdfium_) t.entries_[n] = e;
  t.unclear_ = false;
  t.pdfium_.clear();
  return t;
}

std::vector<XrefTable::Entry> XrefTable::every_entry(long long number) const {
  std::vector<Entry> out;
  if (number <= 0) return out;
  const auto n = static_cast<std::size_t>(number);
  if (const Entry* e = entry(number)) out.push_back(*e);
  if (const auto it = pdfium_.find(n); it != pdfium_.end() && it->second.live())
    out.push_back(it->second);
  const auto [from, to] = others_.equal_range(n);
  for (auto it = from; it != to; ++it)
    if (std::find(out.begin(), out.end(), it->second) == out.end())
      out.push_back(it->second);
  return out;
}

bool XrefTable::exact() const {
  return std::all_of(sections_.begin(), sections_.end(),
                     [](const Section& s) { return s.exact; });
}

bool XrefTable::objects_readable() const {
  if (unclear_ || dictionary_entry(trailer_, "Encrypt")) return false;
  const auto root = dictionary_entry(trailer_, "Root");
  return root && object_syntax::reference(*root);
}

}  // namespace folvane
