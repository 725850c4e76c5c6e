// Finds the streams something reaches by walking, not by a list of kinds:
// every dictionary, array and stream reachable from a starting object,
// through indirect references, each entered once. A stream found gets the
// role (decode_limits.h) that the path to it and its own dictionary give
// it: a program under /FontFile*, content under /Contents, in an
// appearance or a glyph procedure, an image, an attachment's data under
// /EF, an XMP packet, and anything else (colour profiles, CMaps, ToUnicode
// maps, functions, JBIG2 globals, whatever a later kind brings) as data.
//
// The page check walks what PDFium reads to show a page; whole-document
// writes walk everything.
#pragma once

#include <functional>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "objects/decode_limits.h"

namespace folvane::limits {

struct FoundStream {
  QPDFObjectHandle stream;
  StreamRole role;
  // The font of a program, the file of an attachment, else the key the
  // stream was found under and its object number.
  std::string name;
};

enum class WalkScope {
  // What PDFium reads to show one page. Not followed: the ways to other
  // pages and the document around it (/Parent, an annotation's /P,
  // destinations, page-tree nodes, the catalog, the structure tree), and
  // data PDFium never decodes to show a page (XMP packets, thumbnails,
  // private application data, attachments' data, which their own commands
  // bound).
  Page,
  // What PDFium reads to take the text of one page loaded without a form
  // environment: as Page, but an annotation is never looked at (neither
  // loading the page nor reading its text touches /Annots; only drawing
  // and the form environment do).
  PageText,
  // Everything reachable.
  Document,
};

// What a walk of one page (WalkScope::Page, PageText) leaves alone: the
// entries under `key` (a name with its slash), and the dictionaries whose
// /Type is `type` (other than the one it starts from). For readers that
// must reach at least what such a walk reaches.
bool leads_away_from_page(std::string_view key);
bool outside_page(std::string_view type);

class StreamWalk {
 public:
  using Visit = std::function<void(const FoundStream&)>;
  using Read = std::function<QPDFObjectHandle(QPDFObjectHandle)>;
  // The other objects a reference may stand for (other definitions of its
  // number, where readers part ways on a file; the definition a reader
  // that goes by number alone takes, where qpdf reads another).
  using Alternates =
      std::function<std::vector<QPDFObjectHandle>(QPDFObjectHandle ref)>;

  // `visit` is called once for each stream found; what it throws ends the
  // walk. Objects in `known` (judged before, with all they reach) are not
  // entered. `read`, when given, reads each indirect object the walk enters
  // (PageFinder::read), where qpdf would parse every object of the object
  // stream that keeps it; the walk tells objects apart by their references.
  // `alternates`, when given, names what else each reference entered may
  // stand for: each is entered as found where the reference was.
  StreamWalk(WalkScope scope, Visit visit,
             const std::set<QPDFObjGen>* known = nullptr, Read read = {},
             Alternates alternates = {});

  // Walks `from`, found under `key` (which gives a stream found there its
  // role, as for any other entry). May be called for several starts; what
  // one entered the next does not enter again.
  void walk(QPDFObjectHandle from, const std::string& key = {});

  // Marks `obj` as entered: the walk passes it by.
  void pass_by(QPDFObjectHandle obj);

  // The indirect objects entered so far.
  const std::set<QPDFObjGen>& entered() const { return entered_; }
  // Those of them that read as something other than null: a reading that
  // leaves out what was judged before reads those as null, and a later
  // walk may take them as present.
  const std::set<QPDFObjGen>& entered_values() const { return values_; }

 private:
  struct Item;
  void enter(const Item& item, std::vector<Item>& stack);

  WalkScope scope_;
  Visit visit_;
  const std::set<QPDFObjGen>* known_;
  Read read_;
  Alternates alternates_;
  std::set<QPDFObjGen> entered_;
  std::set<QPDFObjGen> values_;
};

}  // namespace folvane::limits
