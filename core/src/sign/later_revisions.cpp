#include "sign/later_revisions.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFXRefEntry.hh>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "objects/decode_limits.h"
#include "objects/object_syntax.h"
#include "objects/xref_table.h"

namespace folvane::sign::crypto {

namespace {

// What an object is to the document, as far as a later signature may touch
// it. Each role only widens what may differ; an object of no known role
// must stay as it was.
enum class Role {
  Plain,
  Catalog,
  AcroForm,
  Fields,  // an array of form fields (the form's /Fields, a field's /Kids)
  Annots,  // a page's /Annots
  Field,   // a form field or an annotation
  Page,
  Resources,  // the form's default resources
  Store,      // data: the security store, the catalog's XMP metadata
};

constexpr int kMaxNesting = 64;

// The entries of a dictionary as written, also those whose value is null
// to qpdf: qpdf hides an entry whose reference names a generation it finds
// no definition for, which the renderer resolves all the same.
std::map<std::string, QPDFObjectHandle> entries_of(QPDFObjectHandle dict) {
  return dict.isDictionary() ? dict.getDictAsMap()
                             : std::map<std::string, QPDFObjectHandle>{};
}

// An object's text as written: references as "n g R" and every entry of a
// dictionary included (see entries_of).
std::string written(QPDFObjectHandle h, int depth = 0) {
  if (depth > kMaxNesting)
    throw std::runtime_error("Objekt zu tief verschachtelt");
  if (depth > 0 && h.isIndirect()) return h.unparse();
  if (h.isStream()) return written(h.getDict(), depth + 1);
  if (h.isArray()) {
    std::string s = "[";
    for (QPDFObjectHandle item : h.aitems())
      s += written(item, depth + 1) + " ";
    return s + "]";
  }
  if (h.isDictionary()) {
    std::string s = "<<";
    for (const auto& [key, value] : h.getDictAsMap())
      s += QPDFObjectHandle::newName(key).unparse() + " " +
           written(value, depth + 1) + " ";
    return s + ">>";
  }
  return h.unparse();
}

bool same_object(QPDFObjectHandle a, QPDFObjectHandle b) {
  if (a.isStream() != b.isStream()) return false;
  if (written(a) != written(b)) return false;
  if (!a.isStream()) return true;
  std::shared_ptr<Buffer> x = a.getRawStreamData();
  std::shared_ptr<Buffer> y = b.getRawStreamData();
  const std::size_t n = x ? x->getSize() : 0;
  if (n != (y ? y->getSize() : 0)) return false;
  return n == 0 ||
         std::equal(x->getBuffer(), x->getBuffer() + n, y->getBuffer());
}

// Two entries of a dictionary or array as written: references compare by
// object number and generation, so an indirect value that stayed the same
// reference is equal here and judged as an object of its own.
bool same_value(QPDFObjectHandle a, QPDFObjectHandle b) {
  if (a.isIndirect() || b.isIndirect())
    return a.isIndirect() && b.isIndirect() && a.getObjGen() == b.getObjGen();
  if (a.isStream() || b.isStream()) return false;
  return written(a) == written(b);
}

// A dictionary that kept every entry and only gained new ones.
bool only_entries_added(QPDFObjectHandle before, QPDFObjectHandle after) {
  if (before.isNull()) return after.isDictionary() && !after.isStream();
  if (!before.isDictionary() || !after.isDictionary() || before.isStream() ||
      after.isStream())
    return false;
  const auto now = entries_of(after);
  for (const auto& [key, value] : entries_of(before)) {
    const auto at = now.find(key);
    if (at == now.end() || !same_value(value, at->second)) return false;
  }
  return true;
}

// Every key whose value differs between two dictionaries.
std::set<std::string> changed_keys(QPDFObjectHandle before,
                                   QPDFObjectHandle after) {
  const auto old = entries_of(before);
  const auto now = entries_of(after);
  std::set<std::string> out;
  for (const auto& [key, value] : old) {
    const auto at = now.find(key);
    if (at == now.end() || !same_value(value, at->second)) out.insert(key);
  }
  for (const auto& [key, value] : now)
    if (!old.count(key)) out.insert(key);
  return out;
}

bool plain_dictionaries(QPDFObjectHandle before, QPDFObjectHandle after) {
  return before.isDictionary() && after.isDictionary() && !before.isStream() &&
         !after.isStream();
}

Role role_of_entry(Role owner, const std::string& key) {
  switch (owner) {
    case Role::Store:
      return Role::Store;
    case Role::Resources:
      return Role::Resources;
    case Role::Catalog:
      if (key == "/AcroForm") return Role::AcroForm;
      if (key == "/DSS" || key == "/Metadata") return Role::Store;
      return Role::Plain;
    case Role::AcroForm:
      if (key == "/Fields") return Role::Fields;
      if (key == "/DR") return Role::Resources;
      return Role::Plain;
    case Role::Field:
      // A field's parent is a field too, judged by the same rules.
      if (key == "/Parent") return Role::Field;
      return key == "/Kids" ? Role::Fields : Role::Plain;
    case Role::Page:
      return key == "/Annots" ? Role::Annots : Role::Plain;
    default:
      return Role::Plain;
  }
}

Role role_of_item(Role array) {
  switch (array) {
    case Role::Fields:
    case Role::Annots:
      return Role::Field;
    case Role::Store:
    case Role::Resources:
      return array;
    default:
      return Role::Plain;
  }
}

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

using Entry = XrefTable::Entry;
using Table = std::map<QPDFObjGen, QPDFXRefEntry>;

class Comparison {
 public:
  Comparison(const Revision& before, const Revision& after,
             XrefTable old_entries, XrefTable entries,
             const SignatureCoverage& coverage)
      : before_{before.model, std::move(old_entries),
                before.model.getXRefTable()},
        after_{after.model, std::move(entries), after.model.getXRefTable()},
        coverage_(coverage) {
    // Objects held in object streams are redefined when their stream is.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t n = 1; n < after_.entries.size(); ++n) {
        const Entry& e = after_.entries.listed(n);
        if (e.kind == Entry::Kind::None) continue;
        if ((e.kind == Entry::Kind::InStream) != (pass == 1)) continue;
        const Entry& old = before_.entries.listed(n);
        const bool was = old.live();
        if (!e.live()) {
          if (was) redefined_.insert(n);
          continue;
        }
        if (!was) {
          fresh_.insert(n);
          continue;
        }
        if (!(old == e) || (e.kind == Entry::Kind::InStream &&
                            redefined_.count(static_cast<int>(e.where))))
          redefined_.insert(n);
      }
    }
    // Listed by the signed revision and by no section the whole file
    // follows: its references now lead nowhere.
    for (std::size_t n = 1; n < before_.entries.size(); ++n)
      if (before_.entries.listed(n).live() &&
          after_.entries.listed(n).kind == Entry::Kind::None)
        redefined_.insert(static_cast<int>(n));
    // Where each object's definition in force starts: its own offset, or
    // that of the object stream holding it.
    for (std::size_t n = 1; n < after_.entries.size(); ++n) {
      const Entry& e = after_.entries.listed(n);
      if (e.kind == Entry::Kind::InFile) {
        offsets_[static_cast<int>(n)] = e.where;
      } else if (e.kind == Entry::Kind::InStream) {
        const Entry& stream =
            after_.entries.listed(static_cast<long long>(e.where));
        if (stream.kind == Entry::Kind::InFile)
          offsets_[static_cast<int>(n)] = stream.where;
      }
    }
  }

  bool only_signatures_added() {
    QPDFObjectHandle root = after_.model.getTrailer().getKey("/Root");
    QPDFObjectHandle old_root = before_.model.getTrailer().getKey("/Root");
    if (!root.isIndirect() || !old_root.isIndirect() ||
        root.getObjGen() != old_root.getObjGen())
      return false;
    pending_.push_back({root.getObjGen().getObj(), Role::Catalog, kNoLimit});
    while (!pending_.empty()) {
      const Pending next = pending_.back();
      pending_.pop_back();
      if (!visit(next)) return false;
    }
    return true;
  }

 private:
  // The object numbers an object stream's head lists, in its order, and
  // those it lists more than once.
  struct Head {
    std::vector<int> numbers;
    std::set<int> repeated;
  };

  // One revision as the renderer reads it: the newest entry per object
  // number, and qpdf's model to read the definitions they name.
  struct Side {
    QPDF& model;
    XrefTable entries;
    Table table;
    std::map<int, bool> read_as_entry = {};
    std::map<int, std::optional<Head>> heads = {};
  };

  // An object to look at, by number, in its role; `limit` is the end of the
  // bytes a signature added later covers when the object is reached from
  // that signature's field: whatever is new there must be defined inside
  // them.
  struct Pending {
    int number;
    Role role;
    std::uint64_t limit;
  };

  // The head of object stream `stream`; nothing when it cannot be read.
  static const std::optional<Head>& head_of(Side& side, int stream) {
    const auto known = side.heads.find(stream);
    if (known != side.heads.end()) return known->second;
    std::optional<Head> out;
    try {
      QPDFObjectHandle s = side.model.getObject(stream, 0);
      QPDFObjectHandle n =
          s.isStream() ? s.getDict().getKey("/N") : QPDFObjectHandle::newNull();
      QPDFObjectHandle first = s.isStream() ? s.getDict().getKey("/First")
                                            : QPDFObjectHandle::newNull();
      std::string data;
      if (n.isInteger() && first.isInteger() && n.getIntValue() >= 0 &&
          first.getIntValue() >= 0 && limits::decode_stream(s, data)) {
        const auto head = object_syntax::object_stream_head(
            std::string_view(data).substr(
                0, std::min<std::size_t>(
                       data.size(),
                       static_cast<std::size_t>(first.getIntValue()))),
            static_cast<std::size_t>(n.getIntValue()));
        if (head) {
          out.emplace();
          std::set<int> seen;
          for (const auto& [number, offset] : *head) {
            out->numbers.push_back(number);
            if (!seen.insert(number).second) out->repeated.insert(number);
          }
        }
      }
    } catch (const std::exception&) {
      out.reset();
    }
    return side.heads.emplace(stream, std::move(out)).first->second;
  }

  // Whether qpdf reads number `n` from the definition its newest entry
  // names: the same entry in qpdf's table under the generation qpdf looks
  // for, and for a member of an object stream a stream that qpdf finds
  // under generation 0 whose head lists the number once, at its index.
  static bool readable(Side& side, int n, int depth = 0) {
    const auto known = side.read_as_entry.find(n);
    if (known != side.read_as_entry.end()) return known->second;
    bool ok = false;
    const Entry& e = side.entries.listed(n);
    if (e.live() && depth < 2) {
      const auto t = side.table.find(e.id(n));
      if (t != side.table.end()) {
        const QPDFXRefEntry& x = t->second;
        if (e.kind == Entry::Kind::InFile) {
          ok = x.getType() == 1 &&
               static_cast<std::uint64_t>(x.getOffset()) == e.where;
        } else {
          const int stream = static_cast<int>(e.where);
          const Entry& s = side.entries.listed(stream);
          ok = x.getType() == 2 && x.getObjStreamNumber() == stream &&
               static_cast<std::uint64_t>(x.getObjStreamIndex()) == e.index &&
               s.kind == Entry::Kind::InFile && s.generation == 0 &&
               readable(side, stream, depth + 1);
          if (ok) {
            const auto& head = head_of(side, stream);
            const auto index = static_cast<std::size_t>(e.index);
            ok = head && index < head->numbers.size() &&
                 head->numbers[index] == n && !head->repeated.count(n);
          }
        }
      }
    }
    side.read_as_entry[n] = ok;
    return ok;
  }

  // The definition the renderer takes for number `n`; null when none is in
  // force. Throws where readers part ways on it or qpdf would read another
  // definition: nothing read there can be judged.
  static QPDFObjectHandle object(Side& side, int n) {
    const Entry& e = side.entries.listed(n);
    if (e.kind == Entry::Kind::None || e.kind == Entry::Kind::Free)
      return QPDFObjectHandle::newNull();
    if (!readable(side, n))
      throw std::runtime_error("Objekt " + std::to_string(n) +
                               " nicht eindeutig lesbar");
    return side.model.getObject(e.id(n));
  }
  // A value as the renderer reads it: a reference by its number alone.
  static QPDFObjectHandle resolved(Side& side, QPDFObjectHandle h) {
    return h.isIndirect() ? object(side, h.getObjGen().getObj()) : h;
  }

  bool is_signature_field(QPDFObjectHandle h) {
    h = resolved(after_, h);
    for (int depth = 0; depth < 32 && h.isDictionary(); ++depth) {
      QPDFObjectHandle ft = resolved(after_, h.getKey("/FT"));
      if (ft.isName()) return ft.getName() == "/Sig";
      h = resolved(after_, h.getKey("/Parent"));
    }
    return false;
  }

  // An array of fields or annotations that kept every earlier item in its
  // place and only gained signature fields or their widgets.
  bool only_signatures_appended(QPDFObjectHandle before,
                                QPDFObjectHandle after) {
    before = resolved(before_, before);
    after = resolved(after_, after);
    if (!after.isArray()) return false;
    if (!before.isArray() && !before.isNull()) return false;
    const int old_size = before.isArray() ? before.getArrayNItems() : 0;
    if (after.getArrayNItems() < old_size) return false;
    for (int i = 0; i < old_size; ++i)
      if (!same_value(before.getArrayItem(i), after.getArrayItem(i)))
        return false;
    for (int i = old_size; i < after.getArrayNItems(); ++i)
      if (!is_signature_field(after.getArrayItem(i))) return false;
    return true;
  }

  bool acroform_change_allowed(QPDFObjectHandle before,
                               QPDFObjectHandle after) {
    before = resolved(before_, before);
    after = resolved(after_, after);
    if (before.isNull()) before = QPDFObjectHandle::newDictionary();
    if (!plain_dictionaries(before, after)) return false;
    for (const std::string& key : changed_keys(before, after)) {
      QPDFObjectHandle b = before.getKey(key), a = after.getKey(key);
      if (key == "/SigFlags") continue;
      if (key == "/Fields" && only_signatures_appended(b, a)) continue;
      if (key == "/DR" &&
          only_entries_added(resolved(before_, b), resolved(after_, a)))
        continue;
      return false;
    }
    return true;
  }

  // Whether an object of the signed revision may have become `after` in the
  // role it has in the whole file.
  bool change_allowed(Role role, QPDFObjectHandle before,
                      QPDFObjectHandle after) {
    switch (role) {
      case Role::Plain:
        return false;
      case Role::Store:
        // Data nothing draws: an object that is drawn as well is reached
        // from what draws it too, and judged there in its stricter role.
        return true;
      case Role::Fields:
      case Role::Annots:
        return only_signatures_appended(before, after);
      case Role::Resources:
        return only_entries_added(before, after);
      case Role::AcroForm:
        return acroform_change_allowed(before, after);
      case Role::Field: {
        // A signature field signed now: it gains its value and appearance
        // (which that value must cover: see own_signature); a widget of
        // such a field that is an object of its own gains the appearance
        // alone. One signed before keeps both.
        if (!plain_dictionaries(before, after) || !is_signature_field(after) ||
            !resolved(before_, before.getKey("/V")).isNull())
          return false;
        const bool own_value =
            resolved(after_, after.getKey("/V")).isDictionary();
        if (!own_value && !resolved(after_, after.getKey("/V")).isNull())
          return false;
        for (const std::string& key : changed_keys(before, after))
          if (key != "/AP" && (key != "/V" || !own_value)) return false;
        return true;
      }
      case Role::Page:
        if (!plain_dictionaries(before, after)) return false;
        for (const std::string& key : changed_keys(before, after))
          if (key != "/Annots" ||
              !only_signatures_appended(before.getKey(key), after.getKey(key)))
            return false;
        return true;
      case Role::Catalog:
        if (!plain_dictionaries(before, after)) return false;
        for (const std::string& key : changed_keys(before, after)) {
          QPDFObjectHandle b = before.getKey(key), a = after.getKey(key);
          if (key == "/DSS" || key == "/Extensions" || key == "/Metadata")
            continue;
          if (key == "/AcroForm" && acroform_change_allowed(b, a)) continue;
          return false;
        }
        return true;
    }
    return false;
  }

  bool defined_before(int n, std::uint64_t limit) const {
    const auto at = offsets_.find(n);
    return at != offsets_.end() && at->second < limit;
  }

  // A field or widget that is new or changed after the signed revision: the
  // end of the bytes covered by the signature value it carries itself
  // (directly, or through the new field it is a widget of), when that value
  // is new, claimed by no other field and holds over bytes that contain the
  // field's and the widget's definitions. Nothing otherwise.
  std::optional<std::uint64_t> own_signature(int widget_number,
                                             QPDFObjectHandle widget) {
    if (!is_signature_field(widget)) return std::nullopt;
    QPDFObjectHandle field = widget;
    int field_number = widget_number;
    for (int depth = 0;
         depth < 32 && field.isDictionary() && !entries_of(field).count("/V");
         ++depth) {
      QPDFObjectHandle parent = field.getKey("/Parent");
      if (!parent.isIndirect()) return std::nullopt;
      field_number = parent.getObjGen().getObj();
      field = object(after_, field_number);
    }
    if (!field.isDictionary()) return std::nullopt;
    // A widget added to a field that was signed before draws for that
    // field's signature, which did not sign it. A field prepared unsigned
    // and signed now draws for the new value.
    if (field_number != widget_number && !fresh_.count(field_number) &&
        !resolved(before_, object(before_, field_number).getKey("/V")).isNull())
      return std::nullopt;
    QPDFObjectHandle reference = field.getKey("/V");
    if (!reference.isIndirect()) return std::nullopt;
    const int value_number = reference.getObjGen().getObj();
    QPDFObjectHandle value = object(after_, value_number);
    if (!value.isDictionary() || !fresh_.count(value_number))
      return std::nullopt;
    const auto claim = claimed_.emplace(value_number, field_number);
    if (claim.first->second != field_number) return std::nullopt;
    const std::optional<std::uint64_t> end = coverage_(value);
    if (!end || !defined_before(value_number, *end) ||
        !defined_before(field_number, *end) ||
        !defined_before(widget_number, *end))
      return std::nullopt;
    return end;
  }

  bool visit(Pending p) {
    const int n = p.number;
    Role role = p.role;
    std::uint64_t limit = p.limit;
    const Entry& entry = after_.entries.listed(n);
    if (!entry.live()) {
      // Defined by nobody now: null to every reader, and a change if it was
      // defined when signed. A number whose sections disagree is read
      // differently by different readers.
      if (entry.kind == Entry::Kind::Unclear) return false;
      return !redefined_.count(n);
    }
    // Read by qpdf from another definition than the renderer's: not judged.
    if (!readable(after_, n)) return false;
    QPDFObjectHandle obj = object(after_, n);
    if (role == Role::Plain && obj.isDictionary()) {
      QPDFObjectHandle type = resolved(after_, obj.getKey("/Type"));
      if (type.isName() && type.getName() == "/Page") role = Role::Page;
    }
    if (!seen_.insert({n, role, limit}).second) return true;
    const bool fresh = fresh_.count(n) != 0;
    if (fresh && limit != kNoLimit && !defined_before(n, limit)) return false;
    bool changed = false;
    if (redefined_.count(n)) {
      if (!readable(before_, n)) return false;
      QPDFObjectHandle before = object(before_, n);
      // A reference of the signed revision to an object it never defined
      // must not come to life either.
      if (!refers_to_fresh(before, 0)) return false;
      changed = !same_object(before, obj);
      if (changed && !change_allowed(role, before, obj)) return false;
    } else if (!fresh) {
      // Unchanged bytes: any object they refer to that the signed revision
      // lacked was a dangling reference there.
      if (!refers_to_fresh(obj, 0)) return false;
    }
    // Only what is new is bound to the bytes of the signature it came with;
    // an earlier object reached from there is judged on its own.
    if (!fresh) limit = kNoLimit;
    if (role == Role::Field && (fresh || changed)) {
      const std::optional<std::uint64_t> end = own_signature(n, obj);
      if (!end) return false;
      limit = std::min(limit, *end);
    }
    return queue_children(obj, role, limit, 0);
  }

  // False when `obj` (direct structure only) refers to a fresh object.
  bool refers_to_fresh(QPDFObjectHandle obj, int depth) {
    if (depth > kMaxNesting) return false;
    if (depth > 0 && obj.isIndirect())
      return !fresh_.count(obj.getObjGen().getObj());
    if (obj.isStream()) return refers_to_fresh(obj.getDict(), depth + 1);
    if (obj.isArray()) {
      for (QPDFObjectHandle item : obj.aitems())
        if (!refers_to_fresh(item, depth + 1)) return false;
    } else if (obj.isDictionary()) {
      for (const auto& [key, value] : entries_of(obj))
        if (!refers_to_fresh(value, depth + 1)) return false;
    }
    return true;
  }

  bool queue_children(QPDFObjectHandle obj, Role role, std::uint64_t limit,
                      int depth) {
    if (depth > kMaxNesting) return false;
    if (depth > 0 && obj.isIndirect()) {
      pending_.push_back({obj.getObjGen().getObj(), role, limit});
      return true;
    }
    if (obj.isStream())
      return queue_children(obj.getDict(), role, limit, depth + 1);
    if (obj.isArray()) {
      for (QPDFObjectHandle item : obj.aitems())
        if (!queue_children(item, role_of_item(role), limit, depth + 1))
          return false;
    } else if (obj.isDictionary()) {
      for (const auto& [key, value] : entries_of(obj))
        if (!queue_children(value, role_of_entry(role, key), limit, depth + 1))
          return false;
    }
    return true;
  }

  Side before_;
  Side after_;
  const SignatureCoverage& coverage_;
  std::set<int> fresh_;      // defined only after the signed revision
  std::set<int> redefined_;  // defined anew, or taken away
  std::map<int, std::uint64_t> offsets_;  // definitions in force
  std::map<int, int> claimed_;            // value -> its one field
  std::set<std::tuple<int, Role, std::uint64_t>> seen_;
  std::vector<Pending> pending_;
};

// Whether every reader reads `file` (whose data is `entries`, appended to
// after its first `covered` bytes) from the definitions its data names.
// A section appended after them that is not written exactly as the
// standard writes it makes PDFium rebuild the data by scanning the file
// (and MuPDF repair it); and a rebuilding reader takes for each number the
// definition of the highest generation, of those the last in the bytes,
// listed or not. So a file is read as its data says only where every
// appended section is exact, and where a rebuilding reader takes what the
// data names wherever it would take a definition no section lists, or
// wherever any section is not exact (the signed ones included).
bool read_as_written(const XrefTable& entries, std::uint64_t covered,
                     std::string_view file) {
  for (const XrefTable::Section& s : entries.sections())
    if (s.offset >= covered && !s.exact) return false;
  const auto rebuilt = XrefTable::rebuilt(file, XrefTable::definitions(file));
  if (!rebuilt) return false;
  for (std::size_t n = 1; n < rebuilt->size(); ++n) {
    const auto number = static_cast<long long>(n);
    const Entry& taken = rebuilt->listed(number);
    if (!taken.live() || taken == entries.listed(number)) continue;
    const auto all = entries.every_entry(number);
    const bool listed = std::find(all.begin(), all.end(), taken) != all.end();
    if (!listed || !entries.exact()) return false;
  }
  return true;
}

}  // namespace

bool later_revisions_only_sign(const Revision& signed_rev, const Revision& full,
                               const SignatureCoverage& coverage) {
  const auto text = [](std::span<const std::uint8_t> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  std::optional<XrefTable> old_entries =
      XrefTable::read(text(signed_rev.bytes));
  std::optional<XrefTable> entries = XrefTable::read(text(full.bytes));
  if (!old_entries || !entries ||
      !read_as_written(*entries, signed_rev.bytes.size(), text(full.bytes)))
    return false;
  return Comparison(signed_rev, full, std::move(*old_entries),
                    std::move(*entries), coverage)
      .only_signatures_added();
}

}  // namespace folvane::sign::crypto
