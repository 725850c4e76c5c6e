// Device CMYK in a document whose output intent is sRGB: an archive file may
// use a device colour space only when the output intent describes it, and
// the export has no CMYK profile to offer, so such documents are refused.
#include <set>
#include <vector>

#include "objects/pdfa_internal.h"

namespace folvane::pdfa::detail {

namespace {

bool is_cmyk_name(QPDFObjectHandle n) {
  return n.isName() && (n.getName() == "/DeviceCMYK" || n.getName() == "/CMYK");
}

// Whether a colour space is device CMYK or falls back on it (the base of an
// indexed space, the alternate of a separation or DeviceN space, the
// underlying space of a pattern).
bool cmyk_space(QPDFObjectHandle cs, QPDFObjectHandle resources, int depth) {
  if (depth > 8) return false;
  if (cs.isName()) {
    QPDFObjectHandle named = resources.isDictionary()
                                 ? resources.getKey("/ColorSpace")
                                 : QPDFObjectHandle::newNull();
    // A calibrated default stands in for the device space.
    if (is_cmyk_name(cs))
      return !(named.isDictionary() && named.hasKey("/DefaultCMYK"));
    if (named.isDictionary() && named.hasKey(cs.getName()))
      return cmyk_space(named.getKey(cs.getName()), QPDFObjectHandle::newNull(),
                        depth + 1);
    return false;
  }
  if (!cs.isArray() || cs.getArrayNItems() == 0) return false;
  QPDFObjectHandle family = cs.getArrayItem(0);
  if (family.isNameAndEquals("/Indexed") || family.isNameAndEquals("/I") ||
      family.isNameAndEquals("/Pattern"))
    return cs.getArrayNItems() > 1 &&
           cmyk_space(cs.getArrayItem(1), QPDFObjectHandle::newNull(),
                      depth + 1);
  if (family.isNameAndEquals("/Separation") ||
      family.isNameAndEquals("/DeviceN"))
    return cs.getArrayNItems() > 2 &&
           cmyk_space(cs.getArrayItem(2), QPDFObjectHandle::newNull(),
                      depth + 1);
  return false;
}

class ContentScan : public QPDFObjectHandle::ParserCallbacks {
 public:
  explicit ContentScan(QPDFObjectHandle resources) : resources_(resources) {}
  bool found = false;       // device CMYK
  bool inline_lzw = false;  // an inline image compressed with LZW

  void handleObject(QPDFObjectHandle obj, size_t, size_t) override {
    if (!obj.isOperator()) {
      operands_.push_back(obj);
      return;
    }
    const std::string op = obj.getOperatorValue();
    if (op == "k" || op == "K") found = true;
    if ((op == "cs" || op == "CS") && !operands_.empty() &&
        cmyk_space(operands_.back(), resources_, 0))
      found = true;
    if (op == "ID") {  // inline image: its dictionary's colour space
      for (std::size_t i = 0; i + 1 < operands_.size(); ++i) {
        QPDFObjectHandle key = operands_[i];
        if ((key.isNameAndEquals("/CS") ||
             key.isNameAndEquals("/ColorSpace")) &&
            cmyk_space(operands_[i + 1], resources_, 0))
          found = true;
        if (key.isNameAndEquals("/F") || key.isNameAndEquals("/Filter")) {
          QPDFObjectHandle f = operands_[i + 1];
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
    operands_.clear();
  }
  void handleEOF() override {}

 private:
  QPDFObjectHandle resources_;
  std::vector<QPDFObjectHandle> operands_;
};

}  // namespace

ContentFindings scan_content(QPDF& q) {
  ContentFindings findings;
  std::optional<std::string>& where = findings.cmyk;
  auto note = [&](int page) {
    if (!where) where = page_label(page);
  };
  ResourceVisitor resources = [&](QPDFObjectHandle res, int page) {
    if (where) return;
    QPDFObjectHandle xobjects = res.getKey("/XObject");
    if (xobjects.isDictionary())
      for (auto& [name, x] : xobjects.ditems())
        if (x.isStream() &&
            x.getDict().getKey("/Subtype").isNameAndEquals("/Image") &&
            cmyk_space(x.getDict().getKey("/ColorSpace"), res, 0))
          note(page);
    QPDFObjectHandle shadings = res.getKey("/Shading");
    if (shadings.isDictionary())
      for (auto& [name, sh] : shadings.ditems()) {
        QPDFObjectHandle d = sh.isStream() ? sh.getDict() : sh;
        if (d.isDictionary() && cmyk_space(d.getKey("/ColorSpace"), res, 0))
          note(page);
      }
    QPDFObjectHandle patterns = res.getKey("/Pattern");
    if (patterns.isDictionary())
      for (auto& [name, pat] : patterns.ditems()) {
        QPDFObjectHandle d = pat.isStream() ? pat.getDict() : pat;
        QPDFObjectHandle sh = d.isDictionary() ? d.getKey("/Shading")
                                               : QPDFObjectHandle::newNull();
        QPDFObjectHandle sd = sh.isStream() ? sh.getDict() : sh;
        if (sd.isDictionary() && cmyk_space(sd.getKey("/ColorSpace"), res, 0))
          note(page);
      }
  };
  ContentVisitor content = [&](QPDFObjectHandle c, QPDFObjectHandle res,
                               int page) {
    ContentScan scan(res);
    try {
      QPDFObjectHandle::parseContentStream(c, &scan);
    } catch (const std::exception&) {
      // A damaged stream draws up to its damage; what was read counts.
    }
    if (scan.found) note(page);
    if (scan.inline_lzw && !findings.inline_lzw)
      findings.inline_lzw = page_label(page);
  };
  for_each_resources(q, resources, &content);
  return findings;
}

}  // namespace folvane::pdfa::detail
