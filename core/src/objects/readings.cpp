#include "folvane/objects/readings.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFXRefEntry.hh>
#include <string_view>
#include <vector>

#include "base/qpdf_memory.h"
#include "objects/kept_versions.h"
#include "objects/object_syntax.h"
#include "objects/stored_objects.h"
#include "objects/xref_table.h"

namespace folvane {

namespace {

// Where a definition stands: "n g obj" as it starts (white space before it
// passed over), or a member of the object stream that starts there.
using Place = StoredObjects::Place;
using QpdfTable = std::map<QPDFObjGen, QPDFXRefEntry>;

// Where qpdf finds `og` through `table`; nullopt where it reads null
// (nothing listed, freed). `repairs` is set where the entry does not lead to
// "n g obj" of exactly that identity, which makes qpdf repair its table.
std::optional<Place> qpdf_place(const QpdfTable& table, QPDFObjGen og,
                                std::string_view file, bool& repairs) {
  const auto it = table.find(og);
  if (it == table.end()) return std::nullopt;
  const QPDFXRefEntry& e = it->second;
  if (e.getType() == 1) {
    if (e.getOffset() >= 0)
      if (const auto head = object_syntax::read_head(
              file, static_cast<std::size_t>(e.getOffset()));
          head && head->id == og)
        return Place{head->start};
    repairs = true;
    return std::nullopt;
  }
  if (e.getType() != 2) return std::nullopt;
  const QPDFObjGen stream(e.getObjStreamNumber(), 0);
  const auto s = table.find(stream);
  if (s == table.end() || s->second.getType() != 1) return std::nullopt;
  const auto place = qpdf_place(table, stream, file, repairs);
  if (!place) return std::nullopt;
  return Place{place->offset, static_cast<std::size_t>(e.getObjStreamIndex())};
}

// Where PDFium finds object `number` through `table`, whatever generation a
// reference names; nullopt where it reads null.
std::optional<Place> pdfium_place(const XrefTable& table, long long number,
                                  std::string_view file) {
  const XrefTable::Entry* e = table.entry(number);
  if (!e) return std::nullopt;
  const auto head_of = [&](std::uint64_t at,
                           long long n) -> std::optional<Place> {
    if (at >= file.size()) return std::nullopt;
    const auto head =
        object_syntax::read_head(file, static_cast<std::size_t>(at));
    if (!head || head->id.getObj() != n) return std::nullopt;
    return Place{head->start};
  };
  if (e->kind == XrefTable::Entry::Kind::InFile)
    return head_of(e->where, number);
  const auto stream = static_cast<long long>(e->where);
  const XrefTable::Entry* s = table.entry(stream);
  if (!s || s->kind != XrefTable::Entry::Kind::InFile) return std::nullopt;
  const auto place = head_of(s->where, stream);
  if (!place) return std::nullopt;
  return Place{place->offset, e->index};
}

// What qpdf reads of a file: its table as read and, where an entry makes it
// repair the table, the repaired one too. Which objects a writer reads
// before the repair decides which table those are read through, so both
// count (the first with each entry that leads to the repair taken from the
// repaired table).
struct QpdfReadings {
  std::vector<QpdfTable> tables;
  QPDFObjGen root;
};

// The readings of `q`, read from `file` and not used before unless
// `kept`: a model other steps have used is taken only where qpdf warned of
// nothing (it has repaired nothing) and no entry makes it repair its table,
// so that what it holds is the table as read (nullopt otherwise).
std::optional<QpdfReadings> readings_on(QPDF& q, std::string_view file,
                                        bool kept) {
  if (kept && q.anyWarnings()) return std::nullopt;
  QpdfTable first = q.getXRefTable();
  std::vector<QPDFObjGen> repairing;
  for (const auto& [og, e] : first) {
    bool repairs = false;
    if (e.getType() == 1) qpdf_place(first, og, file, repairs);
    if (repairs) {
      if (kept) return std::nullopt;
      repairing.push_back(og);
    }
  }
  QpdfReadings r;
  if (!repairing.empty()) {
    // Reading one of them makes qpdf repair its table now.
    (void)q.getObject(repairing.front()).getTypeCode();
    QpdfTable repaired = q.getXRefTable();
    for (const QPDFObjGen& og : repairing) {
      if (const auto it = repaired.find(og); it != repaired.end())
        first[og] = it->second;
      else
        first.erase(og);
    }
    r.tables.push_back(std::move(repaired));
  }
  r.tables.push_back(std::move(first));
  r.root = q.getTrailer().getKey("/Root").getObjGen();
  return r;
}

std::optional<QpdfReadings> qpdf_readings(ByteView bytes,
                                          std::string_view file) {
  // The model a kept version's steps read, where it still shows the table
  // as read; else a reading of its own.
  if (kept_versions::is_kept(bytes)) {
    try {
      kept_versions::Model kept(bytes);
      if (auto r = readings_on(*kept, file, true)) return r;
    } catch (const std::exception&) {
    }
  }
  try {
    const auto q = read_bytes(bytes);
    return readings_on(*q, file, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether qpdf's readings and PDFium's reading `pdfium` lead a reference
// the document reaches to different definitions.
bool part_on(const XrefTable& pdfium, const QpdfReadings& qpdf, ByteView bytes,
             std::string_view file) {
  const auto root_text =
      object_syntax::dictionary_entry(pdfium.trailer(), "Root");
  const auto root =
      root_text ? object_syntax::reference(*root_text) : std::nullopt;
  if (!root || *root != qpdf.root) return true;
  const auto differ = [&](QPDFObjGen og) {
    const auto mine = pdfium_place(pdfium, og.getObj(), file);
    for (const QpdfTable& t : qpdf.tables) {
      bool repairs = false;
      if (qpdf_place(t, og, file, repairs) != mine) return true;
    }
    return false;
  };
  const std::size_t size = pdfium.size();
  if (object_syntax::dictionary_entry(pdfium.trailer(), "Encrypt")) {
    // Object streams and strings need the file's key: every number is
    // compared under the generation PDFium's reading lists, whether the
    // document reaches it or not.
    for (std::size_t n = 1; n < size; ++n)
      if (const XrefTable::Entry* e = pdfium.entry(static_cast<long long>(n)))
        if (differ(e->id(static_cast<long long>(n)))) return true;
    return false;
  }
  // What each definition refers to: the objects on their own first, then
  // the members of each object stream together, so that each stream is
  // decoded once; then followed from the trailer.
  std::vector<std::size_t> order;
  for (std::size_t n = 1; n < size; ++n)
    if (pdfium.entry(static_cast<long long>(n))) order.push_back(n);
  const auto stream_of = [&](std::size_t n) {
    const XrefTable::Entry& e = pdfium.listed(static_cast<long long>(n));
    return e.kind == XrefTable::Entry::Kind::InStream ? e.where + 1 : 0;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](auto a, auto b) { return stream_of(a) < stream_of(b); });
  StoredObjects objects(pdfium, bytes);
  std::vector<QPDFObjGen> refs;
  // Each number's references: refs[from[n], to[n]).
  std::vector<std::size_t> from(size, 0), to(size, 0);
  std::vector<char> unreadable(size, 0);
  for (const std::size_t n : order) {
    from[n] = refs.size();
    bool missing = false;
    if (!objects.find_number(static_cast<int>(n), refs, missing))
      unreadable[n] = 1;
    to[n] = refs.size();
    objects.forget_streams(1);
  }
  std::vector<QPDFObjGen> todo;
  object_syntax::read_value(pdfium.trailer(), 0, todo);
  // The generation each number was first reached under (-1: not yet); a
  // reference naming another is compared again.
  std::vector<int> reached(size, -1);
  while (!todo.empty()) {
    const QPDFObjGen og = todo.back();
    todo.pop_back();
    const auto n = static_cast<std::size_t>(og.getObj());
    if (n == 0 || n >= size) {
      if (differ(og)) return true;
      continue;
    }
    if (reached[n] == og.getGen()) continue;
    if (differ(og)) return true;
    const bool first = reached[n] < 0;
    reached[n] = og.getGen();
    if (!first || !pdfium.entry(og.getObj())) continue;
    if (unreadable[n]) return true;
    todo.insert(todo.end(), refs.begin() + static_cast<std::ptrdiff_t>(from[n]),
                refs.begin() + static_cast<std::ptrdiff_t>(to[n]));
  }
  return false;
}

}  // namespace

bool readers_part_ways(ByteView bytes, const XrefTable* own) {
  const std::string_view file(reinterpret_cast<const char*>(bytes.data()),
                              bytes.size());
  const auto pdfium = XrefTable::pdfium_readings(
      file, own ? std::optional<XrefTable>(*own) : XrefTable::read(file));
  if (pdfium.tables.empty()) return true;
  const auto qpdf = qpdf_readings(bytes, file);
  if (!qpdf) return true;
  for (const XrefTable& t : pdfium.tables)
    if (part_on(t, *qpdf, bytes, file)) return true;
  return false;
}

}  // namespace folvane
