// Device CMYK in a document whose output intent is sRGB: an archive file may
// paint with device CMYK only under a calibrated default, so every resource
// dictionary whose content paints with it gets a /DefaultCMYK built on
// ghostscript's default CMYK profile (the one MuPDF and ghostscript convert
// device CMYK with anyway, and close to poppler's and PDFium's own
// conversion, so the pages look as before). Device CMYK nested in another
// colour space (the base of an indexed space, the alternate of a separation)
// is replaced by that calibrated space itself. DeviceGray needs no default:
// the output intent covers it.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <vector>

#include "objects/content_tokenizer.h"
#include "objects/pdfa_internal.h"

namespace folvane::pdfa::detail {

namespace {

bool is_cmyk_name(QPDFObjectHandle n) {
  return n.isName() && (n.getName() == "/DeviceCMYK" || n.getName() == "/CMYK");
}

// Whether the resources carry a calibrated CMYK default a reader applies.
bool has_cmyk_default(QPDFObjectHandle resources) {
  if (!resources.isDictionary()) return false;
  QPDFObjectHandle spaces = resources.getKey("/ColorSpace");
  if (!spaces.isDictionary()) return false;
  QPDFObjectHandle d = spaces.getKey("/DefaultCMYK");
  if (!d.isArray() || d.getArrayNItems() < 2 ||
      !d.getArrayItem(0).isNameAndEquals("/ICCBased") ||
      !d.getArrayItem(1).isStream())
    return false;
  QPDFObjectHandle n = d.getArrayItem(1).getDict().getKey("/N");
  return n.isInteger() && n.getIntValue() == 4;
}

// How a colour space uses device CMYK: as itself (a default in the
// resources stands in for it), nested in another space (no default
// applies), or not at all.
enum class CmykUse { None, Device, Nested };

bool nests_cmyk(QPDFObjectHandle cs, int depth);

CmykUse cmyk_use(QPDFObjectHandle cs, QPDFObjectHandle resources, int depth) {
  if (depth > 8) return CmykUse::None;
  if (cs.isName()) {
    if (is_cmyk_name(cs)) return CmykUse::Device;
    QPDFObjectHandle named = resources.isDictionary()
                                 ? resources.getKey("/ColorSpace")
                                 : QPDFObjectHandle::newNull();
    if (named.isDictionary() && named.hasKey(cs.getName())) {
      QPDFObjectHandle value = named.getKey(cs.getName());
      if (value.isName()) return cmyk_use(value, resources, depth + 1);
      return nests_cmyk(value, depth + 1) ? CmykUse::Nested : CmykUse::None;
    }
    return CmykUse::None;
  }
  if (cs.isArray() && cs.getArrayNItems() == 1)
    return cmyk_use(cs.getArrayItem(0), resources, depth + 1);
  return nests_cmyk(cs, depth) ? CmykUse::Nested : CmykUse::None;
}

// Where a colour-space array holds another colour space: the base of an
// indexed or pattern space, the alternate of a separation or DeviceN space.
int nested_index(QPDFObjectHandle cs) {
  if (!cs.isArray() || cs.getArrayNItems() == 0) return -1;
  QPDFObjectHandle family = cs.getArrayItem(0);
  if (family.isNameAndEquals("/Indexed") || family.isNameAndEquals("/I") ||
      family.isNameAndEquals("/Pattern"))
    return cs.getArrayNItems() > 1 ? 1 : -1;
  if (family.isNameAndEquals("/Separation") ||
      family.isNameAndEquals("/DeviceN"))
    return cs.getArrayNItems() > 2 ? 2 : -1;
  return -1;
}

bool nests_cmyk(QPDFObjectHandle cs, int depth) {
  const int at = nested_index(cs);
  if (at < 0 || depth > 8) return false;
  QPDFObjectHandle inner = cs.getArrayItem(at);
  return is_cmyk_name(inner) || nests_cmyk(inner, depth + 1);
}

// Whether painting with the colour space in these resources uses device
// CMYK that no calibrated default covers.
bool cmyk_space(QPDFObjectHandle cs, QPDFObjectHandle resources, int depth) {
  switch (cmyk_use(cs, resources, depth)) {
    case CmykUse::Device:
      return !has_cmyk_default(resources);
    case CmykUse::Nested:
      return true;
    case CmykUse::None:
      break;
  }
  return false;
}

class ContentScan {
 public:
  explicit ContentScan(QPDFObjectHandle resources) : resources_(resources) {}
  bool found = false;             // device CMYK that no default covers
  bool device = false;            // device CMYK that a default would cover
  bool inline_lzw = false;        // an inline image compressed with LZW
  bool inline_smoothing = false;  // an inline image with /I true

  void operator()(content_tokenizer::Operation& operation) {
    const std::string& op = operation.op;
    std::vector<QPDFObjectHandle>& operands = operation.operands;
    if (op == "k" || op == "K") use(CmykUse::Device);
    if ((op == "cs" || op == "CS") && !operands.empty())
      use(cmyk_use(operands.back(), resources_, 0));
    if (op == "ID") {  // inline image: its dictionary's colour space
      for (std::size_t i = 0; i + 1 < operands.size(); ++i) {
        QPDFObjectHandle key = operands[i];
        if (key.isNameAndEquals("/CS") || key.isNameAndEquals("/ColorSpace"))
          use(cmyk_use(operands[i + 1], resources_, 0));
        if ((key.isNameAndEquals("/I") ||
             key.isNameAndEquals("/Interpolate")) &&
            operands[i + 1].isBool() && operands[i + 1].getBoolValue())
          inline_smoothing = true;
        if (key.isNameAndEquals("/F") || key.isNameAndEquals("/Filter")) {
          QPDFObjectHandle f = operands[i + 1];
          auto lzw = [](QPDFObjectHandle n) {
            return n.isNameAndEquals("/LZW") || n.isNameAndEquals("/LZWDecode");
          };
          if (lzw(f)) inline_lzw = true;
          if (f.isArray())
            for (auto& item : f.aitems())
              if (lzw(item)) inline_lzw = true;
        }
      }
    }
  }

 private:
  void use(CmykUse u) {
    if (u == CmykUse::Device) {
      device = true;
      if (!has_cmyk_default(resources_)) found = true;
    }
    if (u == CmykUse::Nested) found = true;
  }

  QPDFObjectHandle resources_;
};

// A graphics state that overprints in mode 1.
bool nonzero_overprint(QPDFObjectHandle gs) {
  if (!gs.isDictionary()) return false;
  QPDFObjectHandle opm = gs.getKey("/OPM");
  if (!opm.isInteger() || opm.getIntValue() != 1) return false;
  for (const char* key : {"/OP", "/op"}) {
    QPDFObjectHandle on = gs.getKey(key);
    if (on.isBool() && on.getBoolValue()) return true;
  }
  return false;
}

// Whether the transparency group of a page or form blends in device CMYK.
bool cmyk_group(QPDFObjectHandle holder) {
  QPDFObjectHandle d = holder.isStream() ? holder.getDict() : holder;
  if (!d.isDictionary()) return false;
  QPDFObjectHandle g = d.getKey("/Group");
  return g.isDictionary() && is_cmyk_name(g.getKey("/CS"));
}

// The colour space of an image, shading or shading pattern dictionary.
QPDFObjectHandle space_holder(QPDFObjectHandle x) {
  QPDFObjectHandle d = x.isStream() ? x.getDict() : x;
  return d.isDictionary() ? d : QPDFObjectHandle::newNull();
}

// Every dictionary in the resources that names a colour space for what it
// paints: images, shadings, the shadings of shading patterns.
std::vector<QPDFObjectHandle> painted_spaces(QPDFObjectHandle res) {
  std::vector<QPDFObjectHandle> out;
  QPDFObjectHandle xobjects = res.getKey("/XObject");
  if (xobjects.isDictionary())
    for (auto& [name, x] : xobjects.ditems())
      if (x.isStream() &&
          x.getDict().getKey("/Subtype").isNameAndEquals("/Image"))
        out.push_back(x.getDict());
  QPDFObjectHandle shadings = res.getKey("/Shading");
  if (shadings.isDictionary())
    for (auto& [name, sh] : shadings.ditems())
      if (auto d = space_holder(sh); d.isDictionary()) out.push_back(d);
  QPDFObjectHandle patterns = res.getKey("/Pattern");
  if (patterns.isDictionary())
    for (auto& [name, pat] : patterns.ditems()) {
      QPDFObjectHandle d = space_holder(pat);
      if (!d.isDictionary()) continue;
      if (auto sd = space_holder(d.getKey("/Shading")); sd.isDictionary())
        out.push_back(sd);
    }
  return out;
}

}  // namespace

ContentFindings scan_content(QPDF& q) {
  ContentFindings findings;
  std::optional<std::string>& where = findings.cmyk;
  auto note = [&](int page) {
    if (!where) where = page_label(page);
  };
  ResourceVisitor resources = [&](QPDFObjectHandle res, int page) {
    if (has_cmyk_default(res) && !findings.overprint) {
      QPDFObjectHandle states = res.getKey("/ExtGState");
      if (states.isDictionary())
        for (auto& [name, gs] : states.ditems())
          if (nonzero_overprint(gs)) findings.overprint = page_label(page);
    }
    if (where) return;
    for (auto& d : painted_spaces(res))
      if (cmyk_space(d.getKey("/ColorSpace"), res, 0)) note(page);
  };
  ContentVisitor content = [&](QPDFObjectHandle c, QPDFObjectHandle res,
                               int page) {
    ContentScan scan(res);
    try {
      content_tokenizer::for_each_operation(c, std::ref(scan));
    } catch (const std::exception&) {
      // A damaged stream draws up to its damage; what was read counts.
    }
    if (scan.found || cmyk_group(c)) note(page);
    if (scan.inline_lzw && !findings.inline_lzw)
      findings.inline_lzw = page_label(page);
    if (scan.inline_smoothing && !findings.inline_smoothing)
      findings.inline_smoothing = page_label(page);
  };
  for_each_resources(q, resources, &content);
  int index = 0;
  for (auto& page : q.getAllPages()) {
    if (cmyk_group(page)) note(index);
    ++index;
  }
  return findings;
}

namespace {

// Where Debian's ghostscript packages (libgs-common) put the profile.
constexpr const char* kCmykProfile =
    "/usr/share/color/icc/ghostscript/default_cmyk.icc";

// The profile's bytes when they are an ICC profile of CMYK data; empty
// otherwise.
std::string read_cmyk_profile() {
  std::ifstream in(kCmykProfile, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  if (data.size() < 132 || data.compare(16, 4, "CMYK") != 0 ||
      data.compare(36, 4, "acsp") != 0)
    return {};
  return data;
}

class Calibrator {
 public:
  Calibrator(QPDF& q, Report& report) : q_(q), report_(report) {}

  // Device CMYK painted with these resources: give them the default.
  void cover(QPDFObjectHandle res, int page) {
    // Overprint mode 1 is not allowed with calibrated CMYK where
    // overprinting is on; screens draw no overprint, so mode 0 looks the
    // same.
    QPDFObjectHandle states = res.getKey("/ExtGState");
    if (states.isDictionary())
      for (auto& [name, gs] : states.ditems())
        if (nonzero_overprint(gs))
          gs.replaceKey("/OPM", QPDFObjectHandle::newInteger(0));
    if (has_cmyk_default(res)) return;
    QPDFObjectHandle spaces = res.getKey("/ColorSpace");
    if (!spaces.isDictionary()) {
      spaces = QPDFObjectHandle::newDictionary();
      res.replaceKey("/ColorSpace", spaces);
    }
    spaces.replaceKey("/DefaultCMYK", space(page));
    ++report_.cmyk_defaults_added;
  }

  // Device CMYK nested in a colour-space array becomes the calibrated
  // space in place.
  void replace_nested(QPDFObjectHandle cs, int page, int depth = 0) {
    const int at = nested_index(cs);
    if (at < 0 || depth > 8) return;
    QPDFObjectHandle inner = cs.getArrayItem(at);
    if (is_cmyk_name(inner))
      cs.setArrayItem(at, space(page));
    else
      replace_nested(inner, page, depth + 1);
  }

  // A transparency group blending in device CMYK blends in the calibrated
  // space.
  void group(QPDFObjectHandle holder, int page) {
    QPDFObjectHandle g = holder.getKey("/Group");
    if (g.isDictionary() && is_cmyk_name(g.getKey("/CS")))
      g.replaceKey("/CS", space(page));
  }

 private:
  QPDFObjectHandle space(int page) {
    if (profile_.isNull()) {
      const std::string data = read_cmyk_profile();
      if (data.empty())
        throw refusal("Das Dokument malt mit CMYK-Gerätefarben (" +
                      page_label(page) +
                      "), und das CMYK-Farbprofil dafür ist nicht installiert "
                      "(Paket libgs-common)");
      profile_ = q_.makeIndirectObject(QPDFObjectHandle::newStream(&q_, data));
      profile_.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(4));
    }
    auto cs = QPDFObjectHandle::newArray();
    cs.appendItem(QPDFObjectHandle::newName("/ICCBased"));
    cs.appendItem(profile_);
    return cs;
  }

  QPDF& q_;
  Report& report_;
  QPDFObjectHandle profile_ = QPDFObjectHandle::newNull();
};

}  // namespace

void calibrate_cmyk(QPDF& q, Report& report) {
  Calibrator cal(q, report);
  ResourceVisitor resources = [&](QPDFObjectHandle res, int page) {
    QPDFObjectHandle spaces = res.getKey("/ColorSpace");
    if (spaces.isDictionary())
      for (auto& [name, cs] : spaces.ditems()) cal.replace_nested(cs, page);
    for (auto& d : painted_spaces(res)) {
      QPDFObjectHandle cs = d.getKey("/ColorSpace");
      cal.replace_nested(cs, page);
      if (cmyk_use(cs, res, 0) == CmykUse::Device) cal.cover(res, page);
    }
  };
  ContentVisitor content = [&](QPDFObjectHandle c, QPDFObjectHandle res,
                               int page) {
    if (c.isStream()) cal.group(c.getDict(), page);
    ContentScan scan(res);
    try {
      content_tokenizer::for_each_operation(c, std::ref(scan));
    } catch (const std::exception&) {
      // What was read before the damage is what is drawn.
    }
    if (!scan.device) return;
    if (!res.isDictionary()) {
      // Content without resources of its own: an appearance stream gets
      // them on its dictionary, a page on the page.
      res = QPDFObjectHandle::newDictionary();
      QPDFObjectHandle holder =
          c.isStream() && c.getDict().hasKey("/BBox")
              ? c.getDict()
              : q.getAllPages().at(static_cast<std::size_t>(page));
      holder.replaceKey("/Resources", res);
    }
    cal.cover(res, page);
  };
  for_each_resources(q, resources, &content);
  int index = 0;
  for (auto& page : q.getAllPages()) cal.group(page, index++);
}

}  // namespace folvane::pdfa::detail
