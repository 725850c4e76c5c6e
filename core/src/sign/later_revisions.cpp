#include "sign/later_revisions.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFXRefEntry.hh>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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

bool same_object(QPDFObjectHandle a, QPDFObjectHandle b) {
  if (a.isStream() != b.isStream()) return false;
  if (!a.isStream()) return a.unparseResolved() == b.unparseResolved();
  if (a.getDict().unparse() != b.getDict().unparse()) return false;
  std::shared_ptr<Buffer> x = a.getRawStreamData();
  std::shared_ptr<Buffer> y = b.getRawStreamData();
  const std::size_t n = x ? x->getSize() : 0;
  if (n != (y ? y->getSize() : 0)) return false;
  return n == 0 ||
         std::equal(x->getBuffer(), x->getBuffer() + n, y->getBuffer());
}

bool is_signature_field(QPDFObjectHandle h) {
  for (int depth = 0; depth < 32 && h.isDictionary(); ++depth) {
    QPDFObjectHandle ft = h.getKey("/FT");
    if (ft.isName()) return ft.getName() == "/Sig";
    h = h.getKey("/Parent");
  }
  return false;
}

// Two entries of a dictionary or array as written: references compare by
// object number, so an indirect value that stayed the same reference is
// equal here and judged as an object of its own.
bool same_value(QPDFObjectHandle a, QPDFObjectHandle b) {
  if (a.isIndirect() || b.isIndirect())
    return a.isIndirect() && b.isIndirect() && a.getObjGen() == b.getObjGen();
  if (a.isStream() || b.isStream()) return false;
  return a.unparse() == b.unparse();
}

// An array of fields or annotations that kept every earlier item in its
// place and only gained signature fields or their widgets.
bool only_signatures_appended(QPDFObjectHandle before, QPDFObjectHandle after) {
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

// A dictionary that kept every entry and only gained new ones.
bool only_entries_added(QPDFObjectHandle before, QPDFObjectHandle after) {
  if (before.isNull()) return after.isDictionary() && !after.isStream();
  if (!before.isDictionary() || !after.isDictionary() || before.isStream() ||
      after.isStream())
    return false;
  for (const std::string& key : before.getKeys())
    if (!same_value(before.getKey(key), after.getKey(key))) return false;
  return true;
}

// Every key whose value differs between two dictionaries.
std::set<std::string> changed_keys(QPDFObjectHandle before,
                                   QPDFObjectHandle after) {
  std::set<std::string> keys;
  for (const auto& k : before.getKeys()) keys.insert(k);
  for (const auto& k : after.getKeys()) keys.insert(k);
  std::set<std::string> out;
  for (const std::string& key : keys)
    if (!same_value(before.getKey(key), after.getKey(key))) out.insert(key);
  return out;
}

bool plain_dictionaries(QPDFObjectHandle before, QPDFObjectHandle after) {
  return before.isDictionary() && after.isDictionary() && !before.isStream() &&
         !after.isStream();
}

bool acroform_change_allowed(QPDFObjectHandle before, QPDFObjectHandle after) {
  if (before.isNull()) before = QPDFObjectHandle::newDictionary();
  if (!plain_dictionaries(before, after)) return false;
  for (const std::string& key : changed_keys(before, after)) {
    QPDFObjectHandle b = before.getKey(key), a = after.getKey(key);
    if (key == "/SigFlags") continue;
    if (key == "/Fields" && only_signatures_appended(b, a)) continue;
    if (key == "/DR" && only_entries_added(b, a)) continue;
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
      // (which that value must cover: see own_signature); a widget of such
      // a field that is an object of its own gains the appearance alone.
      // One signed before keeps both.
      if (!plain_dictionaries(before, after) || !is_signature_field(after) ||
          !before.getKey("/V").isNull())
        return false;
      const bool own_value = after.getKey("/V").isDictionary();
      if (!own_value && !after.getKey("/V").isNull()) return false;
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

class Comparison {
 public:
  Comparison(QPDF& before, QPDF& after, const SignatureCoverage& coverage)
      : before_(before), after_(after), coverage_(coverage) {
    const auto old_table = before.getXRefTable();
    const auto table = after.getXRefTable();
    // Objects held in object streams are redefined when their stream is.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [og, e] : table) {
        if ((e.getType() == 2) != (pass == 1)) continue;
        const auto old = old_table.find(og);
        if (old == old_table.end()) {
          fresh_.insert(og);
          continue;
        }
        const QPDFXRefEntry& o = old->second;
        bool same = o.getType() == e.getType();
        if (same && e.getType() == 1) same = o.getOffset() == e.getOffset();
        if (same && e.getType() == 2)
          same = o.getObjStreamNumber() == e.getObjStreamNumber() &&
                 o.getObjStreamIndex() == e.getObjStreamIndex() &&
                 !redefined_.count(QPDFObjGen(e.getObjStreamNumber(), 0));
        if (!same) redefined_.insert(og);
      }
    }
    // Taken away by a later revision: its references now lead nowhere.
    for (const auto& [og, e] : old_table)
      if (!table.count(og)) redefined_.insert(og);
    // Where each object's definition in force starts: its own offset, or
    // that of the object stream holding it.
    for (const auto& [og, e] : table) {
      if (e.getType() == 1) {
        offsets_[og] = static_cast<std::uint64_t>(e.getOffset());
      } else if (e.getType() == 2) {
        const auto stream = table.find(QPDFObjGen(e.getObjStreamNumber(), 0));
        if (stream != table.end() && stream->second.getType() == 1)
          offsets_[og] = static_cast<std::uint64_t>(stream->second.getOffset());
      }
    }
  }

  bool only_signatures_added() {
    QPDFObjectHandle root = after_.getTrailer().getKey("/Root");
    QPDFObjectHandle old_root = before_.getTrailer().getKey("/Root");
    if (!root.isIndirect() || !old_root.isIndirect() ||
        root.getObjGen() != old_root.getObjGen())
      return false;
    pending_.push_back({root, Role::Catalog, kNoLimit});
    while (!pending_.empty()) {
      const Pending next = pending_.back();
      pending_.pop_back();
      if (!visit(next)) return false;
    }
    return true;
  }

 private:
  // An object to look at, in its role; `limit` is the end of the bytes a
  // signature added later covers when the object is reached from that
  // signature's field: whatever is new there must be defined inside them.
  struct Pending {
    QPDFObjectHandle obj;
    Role role;
    std::uint64_t limit;
  };

  bool defined_before(QPDFObjGen og, std::uint64_t limit) const {
    const auto at = offsets_.find(og);
    return at != offsets_.end() && at->second < limit;
  }

  // A field or widget that is new or changed after the signed revision: the
  // end of the bytes covered by the signature value it carries itself
  // (directly, or through the new field it is a widget of), when that value
  // is new, claimed by no other field and holds over bytes that contain the
  // field's and the widget's definitions. Nothing otherwise.
  std::optional<std::uint64_t> own_signature(QPDFObjectHandle widget) {
    if (!is_signature_field(widget)) return std::nullopt;
    QPDFObjectHandle field = widget;
    for (int depth = 0;
         depth < 32 && field.isDictionary() && !field.hasKey("/V"); ++depth)
      field = field.getKey("/Parent");
    if (!field.isDictionary() || !field.isIndirect()) return std::nullopt;
    // A widget added to a field that was signed before draws for that
    // field's signature, which did not sign it. A field prepared unsigned
    // and signed now draws for the new value.
    if (field.getObjGen() != widget.getObjGen() &&
        !fresh_.count(field.getObjGen()) &&
        !before_.getObject(field.getObjGen()).getKey("/V").isNull())
      return std::nullopt;
    QPDFObjectHandle value = field.getKey("/V");
    if (!value.isDictionary() || !value.isIndirect() ||
        !fresh_.count(value.getObjGen()))
      return std::nullopt;
    const auto claim = claimed_.emplace(value.getObjGen(), field.getObjGen());
    if (claim.first->second != field.getObjGen()) return std::nullopt;
    const std::optional<std::uint64_t> end = coverage_(value);
    if (!end || !defined_before(value.getObjGen(), *end) ||
        !defined_before(field.getObjGen(), *end) ||
        !defined_before(widget.getObjGen(), *end))
      return std::nullopt;
    return end;
  }

  bool visit(Pending p) {
    QPDFObjectHandle obj = p.obj;
    Role role = p.role;
    std::uint64_t limit = p.limit;
    const QPDFObjGen og = obj.getObjGen();
    if (role == Role::Plain && obj.isDictionary()) {
      QPDFObjectHandle type = obj.getKey("/Type");
      if (type.isName() && type.getName() == "/Page") role = Role::Page;
    }
    if (!seen_.insert({og, role, limit}).second) return true;
    const bool fresh = fresh_.count(og) != 0;
    if (fresh && limit != kNoLimit && !defined_before(og, limit)) return false;
    bool changed = false;
    if (redefined_.count(og)) {
      QPDFObjectHandle before = before_.getObject(og);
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
      const std::optional<std::uint64_t> end = own_signature(obj);
      if (!end) return false;
      limit = std::min(limit, *end);
    }
    return queue_children(obj, role, limit, 0);
  }

  // False when `obj` (direct structure only) refers to a fresh object.
  bool refers_to_fresh(QPDFObjectHandle obj, int depth) {
    if (depth > kMaxNesting) return false;
    if (depth > 0 && obj.isIndirect()) return !fresh_.count(obj.getObjGen());
    if (obj.isStream()) return refers_to_fresh(obj.getDict(), depth + 1);
    if (obj.isArray()) {
      for (QPDFObjectHandle item : obj.aitems())
        if (!refers_to_fresh(item, depth + 1)) return false;
    } else if (obj.isDictionary()) {
      for (auto [key, value] : obj.ditems())
        if (!refers_to_fresh(value, depth + 1)) return false;
    }
    return true;
  }

  bool queue_children(QPDFObjectHandle obj, Role role, std::uint64_t limit,
                      int depth) {
    if (depth > kMaxNesting) return false;
    if (depth > 0 && obj.isIndirect()) {
      pending_.push_back({obj, role, limit});
      return true;
    }
    if (obj.isStream())
      return queue_children(obj.getDict(), role, limit, depth + 1);
    if (obj.isArray()) {
      for (QPDFObjectHandle item : obj.aitems())
        if (!queue_children(item, role_of_item(role), limit, depth + 1))
          return false;
    } else if (obj.isDictionary()) {
      for (auto [key, value] : obj.ditems())
        if (!queue_children(value, role_of_entry(role, key), limit, depth + 1))
          return false;
    }
    return true;
  }

  QPDF& before_;
  QPDF& after_;
  const SignatureCoverage& coverage_;
  std::set<QPDFObjGen> fresh_;      // defined only after the signed revision
  std::set<QPDFObjGen> redefined_;  // defined again, or taken away
  std::map<QPDFObjGen, std::uint64_t> offsets_;  // definitions in force
  std::map<QPDFObjGen, QPDFObjGen> claimed_;     // value -> its one field
  std::set<std::tuple<QPDFObjGen, Role, std::uint64_t>> seen_;
  std::vector<Pending> pending_;
};

}  // namespace

bool later_revisions_only_sign(QPDF& signed_rev, QPDF& full,
                               const SignatureCoverage& coverage) {
  return Comparison(signed_rev, full, coverage).only_signatures_added();
}

}  // namespace folvane::sign::crypto
