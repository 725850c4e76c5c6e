#include "objects/partial_read.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <qpdf/InputSource.hh>
#include <qpdf/QPDFExc.hh>
#include <stdexcept>

namespace folvane {

namespace {

// The file's bytes followed by the section written for them, read as one.
class JoinedInput : public InputSource {
 public:
  JoinedInput(std::string_view file, std::string_view tail)
      : file_(file), tail_(tail), name_("document") {}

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
  void seek(qpdf_offset_t offset, int whence) override {
    qpdf_offset_t to = offset;
    if (whence == SEEK_CUR) to += pos_;
    if (whence == SEEK_END) to += total();
    if (to < 0) throw std::runtime_error("seek before the start");
    pos_ = std::min(to, total());
  }
  void rewind() override { pos_ = 0; }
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

void put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i)
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

int width_of(std::uint64_t v) {
  int w = 1;
  for (; v > 0xFF; v >>= 8) ++w;
  return w;
}

}  // namespace

PartialRead::~PartialRead() = default;

std::unique_ptr<PartialRead> PartialRead::open(
    StoredObjects& objects, const std::vector<QPDFObjGen>& listed,
    QPDFObjGen root) {
  // number -> (type, field 2, field 3)
  struct Row {
    int type;
    std::uint64_t f2;
    std::uint64_t f3;
  };
  std::map<int, Row> rows;
  for (const QPDFObjGen& og : listed) {
    const auto e = objects.entry(og);
    if (!e) return nullptr;
    if (e->getType() == 1) {
      rows[og.getObj()] = {1, static_cast<std::uint64_t>(e->getOffset()),
                           static_cast<std::uint64_t>(og.getGen())};
    } else {
      const int s = e->getObjStreamNumber();
      rows[og.getObj()] = {2, static_cast<std::uint64_t>(s),
                           static_cast<std::uint64_t>(e->getObjStreamIndex())};
      const auto se = objects.entry(QPDFObjGen(s, 0));
      if (!se || se->getType() != 1) return nullptr;
      rows[s] = {1, static_cast<std::uint64_t>(se->getOffset()), 0};
    }
  }
  const std::string_view file = objects.file();
  auto r = std::unique_ptr<PartialRead>(new PartialRead());
  const int self = std::max(objects.highest_number(),
                            rows.empty() ? 0 : rows.rbegin()->first) +
                   1;
  std::uint64_t max2 = 0;
  std::uint64_t max3 = 0;
  for (const auto& [n, row] : rows) {
    max2 = std::max(max2, row.f2);
    max3 = std::max(max3, row.f3);
  }
  const std::uint64_t at = file.size() + 1;
  max2 = std::max(max2, at);
  const int w2 = width_of(max2);
  const int w3 = width_of(max3);
  std::string index;
  std::string data;
  for (auto it = rows.begin(); it != rows.end();) {
    const int first = it->first;
    int count = 0;
    for (; it != rows.end() && it->first == first + count; ++it, ++count) {
      put(data, static_cast<std::uint64_t>(it->second.type), 1);
      put(data, it->second.f2, w2);
      put(data, it->second.f3, w3);
    }
    index += std::to_string(first) + " " + std::to_string(count) + " ";
  }
  // The section itself, listed as the object it is.
  index += std::to_string(self) + " 1";
  put(data, 1, 1);
  put(data, at, w2);
  put(data, 0, w3);
  r->tail_ =
      "\n" + std::to_string(self) + " 0 obj\n<< /Type /XRef /Size " +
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
