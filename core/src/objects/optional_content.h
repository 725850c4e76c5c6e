// Optional content (layers) on the object model: which groups a viewer
// shows when it opens the document, and what of a page they hide. Text a
// layer hides is not on the page as the user sees it, so it is neither
// read, searched nor copied (engine/hidden_content.h applies this to
// PDFium's page objects).
#pragma once

#include <map>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <string>
#include <vector>

namespace folvane::optional_content {

// The states of a document's groups in its default configuration
// (/OCProperties /D): the base state, the groups listed on and off, and
// the view state of groups whose usage the configuration applies when the
// document is viewed.
class Configuration {
 public:
  // nullopt when the document has no optional content.
  static std::optional<Configuration> read(QPDF& pdf);

  // Whether content under `oc` shows: `oc` is the value of an /OC entry or
  // the properties of an /OC marked-content sequence, a group or a
  // membership dictionary (its /VE expression, else its /OCGs under its
  // /P policy). Anything else, and a group the document does not list,
  // hides nothing.
  bool shows(QPDFObjectHandle oc) const;

 private:
  bool group_on(QPDFObjectHandle group) const;
  std::optional<bool> expression(QPDFObjectHandle ve, int depth) const;

  std::set<QPDFObjGen> groups_;
  std::set<QPDFObjGen> off_;
};

// What identifies the properties of a marked-content sequence to a reader
// that sees only their keys and text values (as PDFium's marks show them):
// the keys in order, each with the UTF-8 value of a text string.
std::string properties_key(QPDFObjectHandle properties);

// What a page's optional content hides, as far as it can be told from its
// resources: for each properties key its sequences can carry, whether they
// show. A key that stands for dictionaries which differ in that is left
// out and listed in `ambiguous`; the order of the content tells them
// apart (`drawing` below).
struct PageLayers {
  std::map<std::string, bool> shown_by_key;
  std::set<std::string> ambiguous;

  // Only when a key is ambiguous or a form drawn on the page is hidden by
  // its own /OC: what the content draws, in drawing order, a form's content
  // where the form is drawn.
  struct Sequence {
    std::string key;
    bool shown = true;
  };
  struct Drawing {
    // The /OC marked-content sequences inside which something is drawn.
    std::vector<Sequence> sequences;
    // Every form XObject drawn: whether its own /OC lets it show.
    std::vector<bool> forms;
  };
  std::optional<Drawing> drawing;
};

// nullopt when nothing the page draws can be hidden: no sequence the page's
// resources (and those of the forms it draws) name is off, and no form
// drawn is.
std::optional<PageLayers> page_layers(const Configuration& config,
                                      QPDFObjectHandle page);

}  // namespace folvane::optional_content
