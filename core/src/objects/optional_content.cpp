/*
 * Judges, on qpdf's object model, which optional-content groups a viewer shows on opening and what
 * of a page they hide. Configuration::read reduces the catalog's /OCProperties /D to the set of
 * listed groups and the set of those off, and shows judges any /OC value against the two sets.
 * page_layers first walks the page's resource dictionaries and those of its forms (ResourceWalk)
 * to tell, per properties key, whether sequences carrying it show. Only when a key is ambiguous or
 * a drawn form is hidden does DrawingWalk go through the content in drawing order.
 */
#include "objects/optional_content.h"

#include <algorithm>
#include <utility>

#include "objects/content_tokenizer.h"
#include "objects/decode_limits.h"
#include "objects/inherited_attributes.h"

namespace folvane::optional_content {

namespace {

// Expressions, forms in forms and page-tree levels deeper than this are not
// followed.
constexpr int kMaxDepth = 32;

bool is_name(QPDFObjectHandle h, const char* name) {
  return h.isName() && h.getName() == name;
}

bool is_group(QPDFObjectHandle h) {
  return h.isDictionary() && is_name(h.getKey("/Type"), "/OCG");
}

// The page's resources, its own or those it inherits from the page tree.
QPDFObjectHandle page_resources(QPDFObjectHandle page) {
  // A non-dictionary inherited value becomes null, so ResourceWalk::resources returns at once and
  // the page hides nothing.
  QPDFObjectHandle res = inherited_attributes::value_of(page, "/Resources");
  return res.isDictionary() ? res : QPDFObjectHandle::newNull();
}

// A form's resources; a form without any draws with those of whoever
// draws it.
QPDFObjectHandle form_resources(QPDFObjectHandle form, QPDFObjectHandle outer) {
  QPDFObjectHandle own = form.getDict().getKey("/Resources");
  return own.isDictionary() ? own : outer;
}

bool is_form(QPDFObjectHandle x) {
  return x.isStream() && is_name(x.getDict().getKey("/Subtype"), "/Form");
}

// The XObject named `name` in `resources`, or null.
QPDFObjectHandle xobject(QPDFObjectHandle resources, const std::string& name) {
  if (!resources.isDictionary()) return QPDFObjectHandle::newNull();
  QPDFObjectHandle all = resources.getKey("/XObject");
  return all.isDictionary() ? all.getKey(name) : QPDFObjectHandle::newNull();
}

// Whether the form is hidden by its own /OC entry.
bool form_shows(const Configuration& config, QPDFObjectHandle form) {
  // A form without /OC shows; any other /OC value goes through Configuration::shows.
  QPDFObjectHandle oc = form.getDict().getKey("/OC");
  return oc.isNull() || config.shows(oc);
}

// The /Properties of every resource dictionary the page draws with (its
// own and its forms'), and whether a form it draws is hidden.
class ResourceWalk {
 public:
  explicit ResourceWalk(const Configuration& config) : config_(config) {}

  // One seen_ set holds both resource dictionaries and forms, so each indirect one is walked once
  // per page. A form whose resources fall back to an outer indirect dictionary finds it already
  // seen and stops there.
  void resources(QPDFObjectHandle res, int depth) {
    if (!res.isDictionary() || depth >= kMaxDepth) return;
    if (res.isIndirect() && !seen_.insert(res.getObjGen()).second) return;
    QPDFObjectHandle props = res.getKey("/Properties");
    if (props.isDictionary())
      for (auto& [name, p] : props.ditems()) {
        if (!p.isDictionary()) continue;
        const std::string key = properties_key(p);
        const bool shown = config_.shows(p);
        // The first dictionary with a key sets its state; a later one that disagrees makes the key
        // ambiguous. Two groups << /Type /OCG /Name (A) >>, one on and one off, both give the key
        // "Name=A\nType".
        auto [it, fresh] = layers.shown_by_key.emplace(key, shown);
        if (!fresh && it->second != shown) layers.ambiguous.insert(key);
        // Set even when the key turns out ambiguous, so page_layers still reports the page.
        if (!shown) any_hidden = true;
      }
    QPDFObjectHandle xobjects = res.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    for (auto& [name, x] : xobjects.ditems()) {
      if (!is_form(x)) continue;
      if (x.isIndirect() && !seen_.insert(x.getObjGen()).second) continue;
      if (!form_shows(config_, x)) hidden_form = true;
      resources(form_resources(x, res), depth + 1);
    }
  }

  PageLayers layers;
  bool any_hidden = false;
  bool hidden_form = false;

 private:
  const Configuration& config_;
  std::set<QPDFObjGen> seen_;
};

// The content of a page in drawing order: the /OC sequences inside which
// something is drawn, and the forms drawn, a form's content where it is
// drawn (as PDFium holds the objects of a page: a form is one object and
// its content objects of their own, outside the page's marked content).
class DrawingWalk {
 public:
  DrawingWalk(const Configuration& config, PageLayers::Drawing& out)
      : config_(config), out_(out) {}

  // Swapping in a fresh Frame gives a form its own resources, operands, open sequences and path
  // state, and restores the outer ones afterwards. A paint inside a form therefore marks only
  // sequences opened in that form. A parse error keeps whatever was marked before it.
  void content(QPDFObjectHandle holder, QPDFObjectHandle resources, bool page) {
    Frame frame{resources, {}, {}, false};
    std::swap(frame, frame_);
    try {
      if (limits::content_fits(holder))
        content_tokenizer::for_each_operation(
            page ? holder.getKey("/Contents") : holder,
            [this](content_tokenizer::Operation& op) { operation(op); });
    } catch (const std::exception&) {
      // What cannot be parsed draws nothing PDFium would show either.
    }
    std::swap(frame, frame_);
  }

  // The sequences in order, those that something was drawn in.
  void finish() {
    // Only sequences that painted are output, in the order their BDC or BMC was met.
    for (std::size_t i = 0; i < all_.size(); ++i)
      if (painted_[i]) out_.sequences.push_back(all_[i]);
  }

 private:
  // Pushed for a sequence that is not /OC so that its EMC still pops the right entry.
  static constexpr std::size_t kNotOptional = static_cast<std::size_t>(-1);

  struct Frame {
    QPDFObjectHandle resources;
    std::vector<QPDFObjectHandle> operands;
    // Open marked-content sequences: the index of an /OC one in all_, or
    // kNotOptional.
    std::vector<std::size_t> open;
    bool path = false;  // a path is being built
  };

  void operation(content_tokenizer::Operation& operation) {
    // An inline image (the operand of EI) is drawn where it stands.
    frame_.operands.clear();
    for (QPDFObjectHandle& o : operation.operands) {
      if (o.isInlineImage())
        paint();
      else
        frame_.operands.push_back(o);
    }
    const std::string& op = operation.op;
    auto& operands = frame_.operands;
    if (op == "BDC" || op == "BMC") {
      // A BMC /OC, or a BDC /OC whose properties are missing or cannot be found, still opens a
      // sequence: it counts as shown and its key is "".
      if (operands.empty() || !is_name(operands.front(), "/OC")) {
        frame_.open.push_back(kNotOptional);
        return;
      }
      QPDFObjectHandle props = QPDFObjectHandle::newNull();
      if (op == "BDC" && operands.size() >= 2) {
        props = operands[1];
        // A name is looked up in the current frame's /Properties; a name not found there leaves
        // null.
        if (props.isName()) {
          QPDFObjectHandle all = frame_.resources.isDictionary()
                                     ? frame_.resources.getKey("/Properties")
                                     : QPDFObjectHandle::newNull();
          props = all.isDictionary() ? all.getKey(props.getName())
                                     : QPDFObjectHandle::newNull();
        }
      }
      const bool shown = !props.isDictionary() || config_.shows(props);
      all_.push_back(
          {props.isDictionary() ? properties_key(props) : "", shown});
      painted_.push_back(false);
      frame_.open.push_back(all_.size() - 1);
      return;
    }
    if (op == "EMC") {
      // An EMC without an open sequence is ignored.
      if (!frame_.open.empty()) frame_.open.pop_back();
      return;
    }
    if (op == "m" || op == "l" || op == "c" || op == "v" || op == "y" ||
        op == "h" || op == "re") {
      frame_.path = true;
      return;
    }
    if (op == "n") {
      frame_.path = false;
      return;
    }
    if (op == "S" || op == "s" || op == "f" || op == "F" || op == "f*" ||
        op == "B" || op == "B*" || op == "b" || op == "b*") {
      // A painting operator draws only if a path was built since the last paint or n: "f" with no
      // preceding "re" or "m" paints nothing.
      if (frame_.path) paint();
      frame_.path = false;
      return;
    }
    // "() Tj" draws nothing; a TJ array paints when any of its strings is not empty.
    if (op == "Tj" || op == "'" || op == "\"" || op == "TJ") {
      if (!operands.empty() && draws_text(operands.back())) paint();
      return;
    }
    if (op == "sh") {
      paint();
      return;
    }
    // Any XObject stream, image or form, paints in the sequences open here before a form's own
    // content is walked; a name absent from /XObject does nothing.
    if (op == "Do" && !operands.empty() && operands.back().isName()) {
      QPDFObjectHandle x = xobject(frame_.resources, operands.back().getName());
      if (!x.isStream()) return;
      paint();
      if (!is_form(x)) return;
      // Every form drawn is recorded, including those not walked below.
      out_.forms.push_back(form_shows(config_, x));
      // A form already on the forms_ stack, one that draws itself directly or through others, is
      // not walked again, and nesting stops at kMaxDepth forms.
      const bool again =
          x.isIndirect() && std::find(forms_.begin(), forms_.end(),
                                      x.getObjGen()) != forms_.end();
      if (again || forms_.size() >= static_cast<std::size_t>(kMaxDepth)) return;
      forms_.push_back(x.getObjGen());
      content(x, form_resources(x, frame_.resources), false);
      forms_.pop_back();
    }
  }

  // A string, or an array holding a string, that is not empty.
  static bool draws_text(QPDFObjectHandle o) {
    if (o.isString()) return !o.getStringValue().empty();
    if (!o.isArray()) return false;
    for (QPDFObjectHandle item : o.aitems())
      if (item.isString() && !item.getStringValue().empty()) return true;
    return false;
  }

  // Something is drawn: every open sequence of this content shows on it.
  void paint() {
    for (const std::size_t s : frame_.open)
      if (s != kNotOptional) painted_[s] = true;
  }

  const Configuration& config_;
  PageLayers::Drawing& out_;
  Frame frame_;
  std::vector<PageLayers::Sequence> all_;
  std::vector<bool> painted_;
  std::vector<QPDFObjGen> forms_;  // the forms being walked
};

}  // namespace

// nullopt unless /OCGs lists at least one indirect /OCG dictionary; without /D every group is on.
// Steps run in order: /BaseState, then /ON, then /OFF, then /AS. A group listed in both /ON and
// /OFF ends off.
std::optional<Configuration> Configuration::read(QPDF& pdf) {
  QPDFObjectHandle props = pdf.getRoot().getKey("/OCProperties");
  if (!props.isDictionary()) return std::nullopt;
  Configuration c;
  QPDFObjectHandle groups = props.getKey("/OCGs");
  if (groups.isArray())
    for (QPDFObjectHandle g : groups.aitems())
      if (g.isIndirect() && is_group(g)) c.groups_.insert(g.getObjGen());
  if (c.groups_.empty()) return std::nullopt;
  QPDFObjectHandle d = props.getKey("/D");
  if (!d.isDictionary()) return c;
  std::set<QPDFObjGen> on;
  if (is_name(d.getKey("/BaseState"), "/OFF")) c.off_ = c.groups_;
  const auto listed = [&](const char* key) {
    std::vector<QPDFObjGen> out;
    QPDFObjectHandle list = d.getKey(key);
    if (list.isArray())
      for (QPDFObjectHandle g : list.aitems())
        if (g.isIndirect()) out.push_back(g.getObjGen());
    return out;
  };
  for (const QPDFObjGen& g : listed("/ON")) c.off_.erase(g);
  for (const QPDFObjGen& g : listed("/OFF")) c.off_.insert(g);
  // Usage applied when the document is viewed: a group's view state.
  QPDFObjectHandle auto_states = d.getKey("/AS");
  if (auto_states.isArray())
    for (QPDFObjectHandle as : auto_states.aitems()) {
      // Only /AS entries for the /View event whose /Category holds /View apply; the /ViewState of
      // each group they list overrides the lists before, and a later entry overrides an earlier
      // one.
      if (!as.isDictionary() || !is_name(as.getKey("/Event"), "/View"))
        continue;
      QPDFObjectHandle categories = as.getKey("/Category");
      bool view = false;
      if (categories.isArray())
        for (QPDFObjectHandle cat : categories.aitems())
          if (is_name(cat, "/View")) view = true;
      QPDFObjectHandle list = as.getKey("/OCGs");
      if (!view || !list.isArray()) continue;
      for (QPDFObjectHandle g : list.aitems()) {
        if (!is_group(g) || !g.isIndirect()) continue;
        QPDFObjectHandle usage = g.getKey("/Usage");
        QPDFObjectHandle state =
            usage.isDictionary() && usage.getKey("/View").isDictionary()
                ? usage.getKey("/View").getKey("/ViewState")
                : QPDFObjectHandle::newNull();
        if (is_name(state, "/OFF")) c.off_.insert(g.getObjGen());
        if (is_name(state, "/ON")) c.off_.erase(g.getObjGen());
      }
    }
  return c;
}

// A direct group counts as on.
bool Configuration::group_on(QPDFObjectHandle group) const {
  return !group.isIndirect() || !off_.contains(group.getObjGen());
}

// Operands that do not evaluate are dropped, and /Not reads only the first one left. With A on and
// B off, [/And A B] is false; [/Or A X] with X unlisted is A's state. An unknown operator or no
// operand left gives nullopt, and shows falls back to /OCGs.
std::optional<bool> Configuration::expression(QPDFObjectHandle ve,
                                              int depth) const {
  if (depth >= kMaxDepth) return std::nullopt;
  if (is_group(ve)) {
    if (!ve.isIndirect() || !groups_.contains(ve.getObjGen()))
      return std::nullopt;
    return group_on(ve);
  }
  if (!ve.isArray() || ve.getArrayNItems() < 2) return std::nullopt;
  QPDFObjectHandle op = ve.getArrayItem(0);
  std::vector<bool> values;
  for (int i = 1; i < ve.getArrayNItems(); ++i)
    if (auto v = expression(ve.getArrayItem(i), depth + 1))
      values.push_back(*v);
  if (values.empty()) return std::nullopt;
  if (is_name(op, "/Not")) return !values.front();
  if (is_name(op, "/And"))
    return std::all_of(values.begin(), values.end(), [](bool v) { return v; });
  if (is_name(op, "/Or"))
    return std::any_of(values.begin(), values.end(), [](bool v) { return v; });
  return std::nullopt;
}

// A group /OCGs does not list shows. A membership dictionary tries /VE first, then its /OCGs, an
// array or a single group, under /P (default /AnyOn); with none usable it shows. /P /AnyOff with A
// on and B off shows.
bool Configuration::shows(QPDFObjectHandle oc) const {
  if (!oc.isDictionary()) return true;
  if (is_group(oc))
    return !oc.isIndirect() || !groups_.contains(oc.getObjGen()) ||
           group_on(oc);
  if (!is_name(oc.getKey("/Type"), "/OCMD")) return true;
  if (auto v = expression(oc.getKey("/VE"), 0)) return *v;
  std::vector<bool> states;
  QPDFObjectHandle list = oc.getKey("/OCGs");
  const auto add = [&](QPDFObjectHandle g) {
    if (is_group(g) && g.isIndirect() && groups_.contains(g.getObjGen()))
      states.push_back(group_on(g));
  };
  if (list.isArray()) {
    for (QPDFObjectHandle g : list.aitems()) add(g);
  } else {
    add(list);
  }
  if (states.empty()) return true;
  const auto on = [](bool v) { return v; };
  const auto off = [](bool v) { return !v; };
  QPDFObjectHandle policy = oc.getKey("/P");
  if (is_name(policy, "/AllOn"))
    return std::all_of(states.begin(), states.end(), on);
  if (is_name(policy, "/AnyOff"))
    return std::any_of(states.begin(), states.end(), off);
  if (is_name(policy, "/AllOff"))
    return std::all_of(states.begin(), states.end(), off);
  return std::any_of(states.begin(), states.end(), on);  // /AnyOn
}

// << /Type /OCG /Name (Layer 1) >> gives "Name=Layer 1\nType": keys without their slash, in order,
// and only text values written out. Dictionaries that differ only in non-text values share a key.
std::string properties_key(QPDFObjectHandle properties) {
  std::string key;
  if (!properties.isDictionary()) return key;
  for (auto& [name, value] : properties.ditems()) {  // in key order
    if (!key.empty()) key += '\n';
    key += name.substr(1);
    if (value.isString()) key += "=" + value.getUTF8Value();
  }
  return key;
}

// Ambiguous keys are removed from shown_by_key; the drawing is built only when a key is ambiguous
// or a drawn form is hidden.
std::optional<PageLayers> page_layers(const Configuration& config,
                                      QPDFObjectHandle page) {
  ResourceWalk walk(config);
  const QPDFObjectHandle resources = page_resources(page);
  walk.resources(resources, 0);
  if (!walk.any_hidden && !walk.hidden_form) return std::nullopt;
  PageLayers layers = std::move(walk.layers);
  for (const std::string& key : layers.ambiguous)
    layers.shown_by_key.erase(key);
  if (!layers.ambiguous.empty() || walk.hidden_form) {
    PageLayers::Drawing drawing;
    DrawingWalk draw(config, drawing);
    draw.content(page, resources, true);
    draw.finish();
    layers.drawing = std::move(drawing);
  }
  return layers;
}

}  // namespace folvane::optional_content
