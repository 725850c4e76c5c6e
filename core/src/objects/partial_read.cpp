/*
 * Builds a PartialRead by appending to the file's bytes a cross-reference stream that lists only
 * the objects reached, then letting qpdf read the file and that tail as one input through
 * JoinedInput. open lists each object where the file already stores it, either at an offset or in
 * an object stream. It copies an object's text behind the file when it must appear under another
 * generation, or when it is another definition of its number; such a definition gets a
 * FreshNumbers number and is recorded in alternates_. The rows are then sorted, packed at the
 * smallest widths that fit, and closed by the section's own entry and a startxref.
 */
#include "objects/partial_read.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <qpdf/InputSource.hh>
#include <qpdf/QPDFExc.hh>
#include <set>
#include <stdexcept>

#include "objects/object_syntax.h"

namespace folvane {

namespace {

// The file's bytes followed by the section written for them, read as one.
class JoinedInput : public InputSource {
 public:
  // Holds views only, so the file and tail must outlive the input; offsets below file.size() read
  // the file and the rest read the tail.
  JoinedInput(std::string_view file, std::string_view tail)
      : file_(file), tail_(tail), name_("document") {}

  // Returns the offset of the first CR or LF at or after the position, or the total size if there
  // is none, and leaves the position past the whole run of line ends.
  qpdf_offset_t findAndSkipNextEOL() override {
    const auto size = total();
    while (pos_ < size) {
      const char c = at(pos_);
      if (c == '\r' || c == '\n') break;
      ++pos_;
    }
    const qpdf_offset_t eol = pos_;
    while (pos_ < size && (at(pos_) == '\r' || at(pos_) == '\n')) ++pos_;
    return eol;
  }
  std::string const& getName() const override { return name_; }
  qpdf_offset_t tell() override { return pos_; }
  // The target is clamped to the total size; for example, seek(-5, SEEK_END) on 100 file bytes and
  // a 20-byte tail lands on 115.
  void seek(qpdf_offset_t offset, int whence) override {
    qpdf_offset_t to = offset;
    if (whence == SEEK_CUR) to += pos_;
    if (whence == SEEK_END) to += total();
    if (to < 0) throw std::runtime_error("seek before the start");
    pos_ = std::min(to, total());
  }
  void rewind() override { pos_ = 0; }
  // Reads may cross from file to tail: at position 98 of a 100-byte file, a 5-byte read takes 2
  // bytes from the file, then 3 from the tail.
  size_t read(char* buffer, size_t length) override {
    last_offset = pos_;
    size_t done = 0;
    while (done < length && pos_ < total()) {
      const auto p = static_cast<std::size_t>(pos_);
      const std::string_view part =
          p < file_.size() ? file_.substr(p) : tail_.substr(p - file_.size());
      const std::size_t n = std::min(length - done, part.size());
      std::memcpy(buffer + done, part.data(), n);
      done += n;
      pos_ += static_cast<qpdf_offset_t>(n);
    }
    return done;
  }
  void unreadCh(char) override {
    if (pos_ > 0) --pos_;
  }

 private:
  qpdf_offset_t total() const {
    return static_cast<qpdf_offset_t>(file_.size() + tail_.size());
  }
  char at(qpdf_offset_t p) const {
    const auto i = static_cast<std::size_t>(p);
    return i < file_.size() ? file_[i] : tail_[i - file_.size()];
  }

  std::string_view file_;
  std::string_view tail_;
  std::string name_;
  qpdf_offset_t pos_ = 0;
};

// Writes the low `bytes` bytes of v, most significant first: put(out, 0x1234, 3) appends 00 12 34.
void put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i)
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The fewest bytes that hold v, at least one: 0x10000 shifts twice before it fits, giving 3.
int width_of(std::uint64_t v) {
  int w = 1;
  for (; v > 0xFF; v >>= 8) ++w;
  return w;
}

}  // namespace

PartialRead::~PartialRead() = default;

// Numbers with no alternates get one shared empty vector, so the returned reference stays valid.
const std::vector<QPDFObjGen>& PartialRead::alternates(int number) const {
  static const std::vector<QPDFObjGen> kNone;
  const auto it = alternates_.find(number);
  return it == alternates_.end() ? kNone : it->second;
}

namespace {

// One cross-reference stream entry: type 1 has f2 as the offset and f3 as the generation; type 2
// has f2 as the object stream's number and f3 as the index within it.
struct Row {
  int number;
  int type;
  std::uint64_t f2;
  std::uint64_t f3;
};

// The text of one object written behind the file under `id`: its value, a
// stream's dictionary with its length written in and its data after it.
std::optional<std::string> copy_of(StoredObjects& objects,
                                   const StoredObjects::Found& f,
                                   QPDFObjGen id) {
  // The Length value is replaced by the data's actual size, so the copy reads without resolving
  // whatever the dictionary held there; no Length entry or no data gives nullopt.
  std::string text = std::to_string(id.getObj()) + " " +
                     std::to_string(id.getGen()) + " obj\n";
  const std::string_view value = objects.value(f);
  if (!f.is_stream) return text + std::string(value) + "\nendobj\n";
  const auto data = objects.data_of(f);
  const auto length = object_syntax::dictionary_entry(value, "Length");
  if (!data || !length) return std::nullopt;
  const std::size_t at =
      static_cast<std::size_t>(length->data() - value.data());
  text += std::string(value.substr(0, at)) + " " +
          std::to_string(data->size()) + " " +
          std::string(value.substr(at + length->size()));
  return text + "\nstream\n" + std::string(*data) + "\nendstream\nendobj\n";
}

}  // namespace

std::unique_ptr<PartialRead> PartialRead::open(
    StoredObjects& objects, const page_reach::Reached& reached, QPDFObjGen root,
    FreshNumbers& fresh) {
  const std::string_view file = objects.file();
  auto r = std::unique_ptr<PartialRead>(new PartialRead());
  std::vector<Row> rows;
  std::set<QPDFObjGen> listed;
  if (fresh.next == 0) fresh.next = objects.highest_number() + 1;
  // Copies start behind the file and a line feed.
  std::string copies;
  // The offset counts the line feed that opens the tail: with a 1000-byte file and 250 bytes
  // already copied, the next copy starts at 1251.
  const auto copy = [&](const StoredObjects::Found& f, QPDFObjGen id) {
    const auto text = copy_of(objects, f, id);
    if (!text) return false;
    rows.push_back({id.getObj(), 1, file.size() + 1 + copies.size(),
                    static_cast<std::uint64_t>(id.getGen())});
    copies += *text;
    return true;
  };
  try {
    for (const auto& [n, object] : reached) {
      if (object.places.empty()) continue;
      std::vector<QPDFObjGen> refs;
      // The definition the data names, listed where it is stored under the
      // identity a reference names (no text read); read and copied where a
      // reference names another generation or another definition is first.
      const bool own = objects.place_of_number(n) == object.places.front();
      std::optional<StoredObjects::Found> f;
      // The first place is read at most once, and only when a row needs its text or generation.
      const auto found = [&]() -> const StoredObjects::Found* {
        if (!f) f = objects.read_at(object.places.front(), refs);
        return f ? &*f : nullptr;
      };
      std::set<int> generations = object.generations;
      // When no reference named a generation, the stored definition's own generation is the one
      // listed.
      if (generations.empty()) {
        if (!found()) return nullptr;
        generations.insert(f->id.getGen());
      }
      for (const int g : generations) {
        const QPDFObjGen id(n, g);
        if (!listed.insert(id).second) continue;
        // Listed where it stands only where it is written under the
        // identity the reference names: qpdf reads another as nothing (or
        // repairs the data and takes another definition).
        const auto e = own && object.written.value_or(g) == g
                           ? objects.entry(id)
                           : std::nullopt;
        if (e && e->getType() == 1) {
          rows.push_back({n, 1, static_cast<std::uint64_t>(e->getOffset()),
                          static_cast<std::uint64_t>(g)});
        } else if (e && e->getType() == 2) {
          // The holding object stream must itself sit at an offset; it is listed once, under
          // generation 0.
          const int s = e->getObjStreamNumber();
          const auto holder = objects.entry(QPDFObjGen(s, 0));
          if (!holder || holder->getType() != 1) return nullptr;
          rows.push_back({n, 2, static_cast<std::uint64_t>(s),
                          static_cast<std::uint64_t>(e->getObjStreamIndex())});
          if (listed.insert(QPDFObjGen(s, 0)).second)
            rows.push_back(
                {s, 1, static_cast<std::uint64_t>(holder->getOffset()), 0});
        } else if (!found() || !copy(*f, id)) {
          return nullptr;
        }
      }
      // Each further place keeps its fresh number across readings; an unreadable place is skipped,
      // but a clash with a listed identity returns null.
      for (std::size_t i = 1; i < object.places.size(); ++i) {
        const auto other = objects.read_at(object.places[i], refs);
        if (!other) continue;
        auto [given, added] = fresh.given.try_emplace(object.places[i], 0);
        if (added) given->second = fresh.next++;
        const QPDFObjGen id(given->second, 0);
        if (!listed.insert(id).second || !copy(*other, id)) return nullptr;
        r->alternates_[n].push_back(id);
      }
    }
  } catch (const std::exception&) {
    return nullptr;
  }
  // Rows are sorted by number, with f3 breaking ties, and each row is its own one-entry /Index
  // run, so two generations of one number stay apart.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::pair(a.number, a.f3) < std::pair(b.number, b.f3);
  });
  // The section takes a number above every listed and fresh number, so it collides with none.
  int highest = std::max(objects.highest_number(), fresh.next);
  for (const Row& row : rows) highest = std::max(highest, row.number);
  const int self = highest + 1;
  const std::uint64_t at = file.size() + 1 + copies.size();
  // max2 starts at `at` because the section's own row holds that offset.
  std::uint64_t max2 = at;
  std::uint64_t max3 = 0;
  for (const Row& row : rows) {
    max2 = std::max(max2, row.f2);
    max3 = std::max(max3, row.f3);
  }
  const int w2 = width_of(max2);
  const int w3 = width_of(max3);
  std::string index;
  std::string data;
  // One entry a run, so that a number listed under two generations stays
  // two entries.
  for (const Row& row : rows) {
    put(data, static_cast<std::uint64_t>(row.type), 1);
    put(data, row.f2, w2);
    put(data, row.f3, w3);
    index += std::to_string(row.number) + " 1 ";
  }
  // The section itself, listed as the object it is.
  index += std::to_string(self) + " 1";
  put(data, 1, 1);
  put(data, at, w2);
  put(data, 0, w3);
  // The tail is a line feed, then the copies, then the section object at `at`, with /Size one past
  // its own number and startxref pointing at it.
  r->tail_ =
      "\n" + copies + std::to_string(self) + " 0 obj\n<< /Type /XRef /Size " +
      std::to_string(self + 1) + " /Index [" + index + "] /W [1 " +
      std::to_string(w2) + " " + std::to_string(w3) + "] /Root " +
      std::to_string(root.getObj()) + " " + std::to_string(root.getGen()) +
      " R /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
      "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
  try {
    auto q = std::make_unique<QPDF>();
    q->setSuppressWarnings(true);
    // Whatever is not where the section says is not searched for through
    // the whole file: the caller reads the file qpdf's own way instead.
    q->setAttemptRecovery(false);
    q->processInputSource(std::make_shared<JoinedInput>(file, r->tail_));
    r->pdf_ = std::move(q);
  } catch (const std::exception&) {
    return nullptr;
  }
  return r;
}

}  // namespace folvane
