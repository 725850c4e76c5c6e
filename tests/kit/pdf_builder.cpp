/*
 * Builds test PDFs in memory with qpdf from the specs that PdfBuilder's chainable setters collect,
 * and offers ready-made documents built on it. build() works in a fixed order. It first makes
 * pages with their fonts, text, images and raw content. Then come link annotations, which need
 * every page object for their destinations, then destination names, outlines, attachments, form
 * widgets, document information and XMP. Last it writes the file, encrypted if asked. The free
 * functions either call build() directly or rework its output through qpdf, hand-written bytes or
 * the fix-qdf tool.
 */
#include "kit/pdf_builder.h"

#include <algorithm>
#include <charconv>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEFStreamObjectHelper.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <sstream>
#include <stdexcept>

#include "base/qpdf_memory.h"
#include "kit/check.h"

namespace folvane::testkit {

namespace {

// Formats a coordinate with at most four decimals and no trailing zeros, so content streams stay
// short and readable.
std::string num(double v) {
  char buf[64];
  // Fixed notation with precision 4 always yields a decimal point, which the trimming below relies
  // on: 12.5 becomes "12.5000", then "12.5"; 200 becomes "200.0000", then "200.", then "200".
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
  std::string s(buf, end);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s.empty() ? "0" : s;
}

// UTF-8 to a PDF literal string in WinAnsi (Latin-1 subset), escaped.
std::string pdf_literal(const std::string& utf8) {
  // Characters outside WinAnsi become '?', so the text drawn can differ from the UTF-8 given.
  std::string latin1;
  if (!QUtil::utf8_to_win_ansi(utf8, latin1, '?')) {
  }
  std::string out = "(";
  // Only parentheses and backslash need escaping inside a literal string; other bytes, including
  // Latin-1 umlauts, are written raw.
  for (unsigned char c : latin1) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + ")";
}

// Arguments are llx lly urx ury; parsing the formatted text yields a direct array of numbers.
QPDFObjectHandle rect_array(double a, double b, double c, double d) {
  return QPDFObjectHandle::parse("[" + num(a) + " " + num(b) + " " + num(c) +
                                 " " + num(d) + "]");
}

}  // namespace

// Pages are appended in call order, and that order is the final page order and the index that
// links, outlines and fields use.
PdfBuilder& PdfBuilder::page(PageSpec spec) {
  pages_.push_back(std::move(spec));
  return *this;
}

PdfBuilder& PdfBuilder::numbered_pages(int n) {
  for (int i = 0; i < n; ++i) {
    PageSpec p;
    p.width = 200 + 10 * i;
    p.height = 300 + 10 * i;
    // The text sits 20 points from the lower left corner in the shared /F1 font.
    p.texts.push_back({20, 20, 12, "Seite " + std::to_string(i + 1)});
    pages_.push_back(std::move(p));
  }
  return *this;
}

PdfBuilder& PdfBuilder::outline(OutlineSpec spec) {
  outlines_.push_back(std::move(spec));
  return *this;
}
PdfBuilder& PdfBuilder::circular_outline() {
  circular_ = true;
  return *this;
}
PdfBuilder& PdfBuilder::attachment(std::string name, std::string data) {
  attachments_.emplace_back(std::move(name), std::move(data));
  return *this;
}
PdfBuilder& PdfBuilder::field(FieldSpec spec) {
  fields_.push_back(std::move(spec));
  return *this;
}
PdfBuilder& PdfBuilder::info(std::string key, std::string value) {
  info_.emplace_back(std::move(key), std::move(value));
  return *this;
}
PdfBuilder& PdfBuilder::xmp(std::string xml) {
  xmp_ = std::move(xml);
  return *this;
}

// A fresh QPDF is used on every call, so build() is const and may be called repeatedly with
// different encryption.
Bytes PdfBuilder::build(const std::optional<EncryptSpec>& encrypt) const {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper pages(pdf);
  // One indirect Helvetica object is shared as /F1 by every page, so TextSpec entries always draw
  // with it.
  auto font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding "
      "/WinAnsiEncoding >>"));
  std::vector<QPDFObjectHandle> page_objs;
  for (const auto& spec : pages_) {
    auto resources = QPDFObjectHandle::newDictionary();
    auto fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F1", font);
    for (const auto& f : spec.fonts) {
      // /BaseFont is set after the entries are parsed, so base_font wins over any /BaseFont
      // written in `entries`.
      auto dict = QPDFObjectHandle::parse(
          "<< /Type /Font /Subtype /Type1 /Encoding /WinAnsiEncoding " +
          f.entries + " >>");
      dict.replaceKey("/BaseFont",
                      QPDFObjectHandle::newName("/" + f.base_font));
      if (!f.to_unicode.empty())
        dict.replaceKey("/ToUnicode",
                        QPDFObjectHandle::newStream(&pdf, f.to_unicode));
      fonts.replaceKey(f.name, pdf.makeIndirectObject(dict));
    }
    resources.replaceKey("/Font", fonts);
    auto xobjects = QPDFObjectHandle::newDictionary();
    std::ostringstream content;
    // Each text is its own BT/ET block, so Td positions it absolutely from the origin, not
    // relative to the previous text.
    for (const auto& t : spec.texts)
      content << "BT /F1 " << num(t.size) << " Tf " << num(t.x) << " "
              << num(t.y) << " Td " << pdf_literal(t.text) << " Tj ET\n";
    int img_no = 0;
    for (const auto& im : spec.images) {
      std::string pixels;
      // The image is one solid colour: its three RGB bytes are repeated for every pixel, so 4 x 4
      // pixels give 48 bytes.
      for (int i = 0; i < im.px_w * im.px_h; ++i)
        pixels.append(reinterpret_cast<const char*>(im.rgb.data()), 3);
      auto stream = QPDFObjectHandle::newStream(&pdf, pixels);
      auto dict = stream.getDict();
      dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
      dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
      dict.replaceKey("/Width", QPDFObjectHandle::newInteger(im.px_w));
      dict.replaceKey("/Height", QPDFObjectHandle::newInteger(im.px_h));
      dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
      dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
      // Names run /Im1, /Im2, ... and restart on every page, since each page has its own /XObject
      // dictionary.
      const std::string name = "/Im" + std::to_string(++img_no);
      xobjects.replaceKey(name, stream);
      // The cm operator maps the image's unit square to a w x h rectangle whose lower left corner
      // is (x, y).
      content << "q " << num(im.w) << " 0 0 " << num(im.h) << " " << num(im.x)
              << " " << num(im.y) << " cm " << name << " Do Q\n";
    }
    // The /XObject entry is only added when at least one image was placed.
    if (img_no) resources.replaceKey("/XObject", xobjects);
    // Raw content comes after the texts and images, so it paints over them.
    content << spec.extra_content;
    auto page = QPDFObjectHandle::newDictionary();
    page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    page.replaceKey("/MediaBox",
                    rect_array(spec.x0, spec.y0, spec.x0 + spec.width,
                               spec.y0 + spec.height));
    if (spec.crop)
      page.replaceKey("/CropBox", rect_array((*spec.crop)[0], (*spec.crop)[1],
                                             (*spec.crop)[2], (*spec.crop)[3]));
    if (spec.rotate)
      page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(spec.rotate));
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents",
                    QPDFObjectHandle::newStream(&pdf, content.str()));
    auto indirect = pdf.makeIndirectObject(page);
    // The false argument appends the page at the end of the page tree, keeping pages_ order.
    pages.addPage(QPDFPageObjectHelper(indirect), false);
  }
  // all_pages[i] is the page made from pages_[i], because every spec produced exactly one page in
  // order.
  auto all_pages = pdf.getAllPages();

  // Links need the page objects for internal destinations.
  std::vector<std::pair<std::string, QPDFObjectHandle>> named_tree, named_dict;
  // Links are a second pass because a destination may point to a later page that did not exist
  // while the earlier loop ran.
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    if (pages_[i].links.empty()) continue;
    auto annots = QPDFObjectHandle::newArray();
    for (const auto& l : pages_[i].links) {
      auto a = QPDFObjectHandle::newDictionary();
      a.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
      a.replaceKey("/Subtype", QPDFObjectHandle::newName("/Link"));
      a.replaceKey("/Rect", rect_array(l.x, l.y, l.x + l.w, l.y + l.h));
      a.replaceKey("/Border", QPDFObjectHandle::parse("[0 0 0]"));
      // A URI wins over dest_page. With no URI and a dest_page outside 0..n-1 the annotation gets
      // neither action nor destination.
      if (!l.uri.empty()) {
        auto action = QPDFObjectHandle::parse("<< /S /URI >>");
        action.replaceKey("/URI", QPDFObjectHandle::newString(l.uri));
        a.replaceKey("/A", action);
      } else if (l.dest_page >= 0 && l.dest_page < int(all_pages.size())) {
        auto dest = QPDFObjectHandle::newArray();
        dest.appendItem(all_pages[l.dest_page]);
        dest.appendItem(QPDFObjectHandle::newName("/XYZ"));
        dest.appendItem(QPDFObjectHandle::newInteger(0));
        // The view's top is the link's upper edge, truncated to an integer.
        dest.appendItem(QPDFObjectHandle::newInteger(int(l.y + l.h)));
        dest.appendItem(QPDFObjectHandle::newNull());
        // The name is unique per link: the page index and the link's position in that page's array
        // before it is appended, e.g. "ziel-1-1" for page 1's second link.
        const std::string name = "ziel-" + std::to_string(i) + "-" +
                                 std::to_string(annots.getArrayNItems());
        switch (l.kind) {
          case LinkSpec::Kind::Dest:
            a.replaceKey("/Dest", dest);
            break;
          case LinkSpec::Kind::GoTo: {
            auto action = QPDFObjectHandle::parse("<< /S /GoTo >>");
            action.replaceKey("/D", dest);
            a.replaceKey("/A", action);
            break;
          }
          case LinkSpec::Kind::NamedTree:
            named_tree.emplace_back(name, dest);
            a.replaceKey("/Dest", QPDFObjectHandle::newString(name));
            break;
          case LinkSpec::Kind::NamedDict: {
            auto d = QPDFObjectHandle::newDictionary();
            d.replaceKey("/D", dest);
            // Entries of the /Dests dictionary are indirect dictionaries whose /D holds the
            // explicit destination.
            named_dict.emplace_back(name, pdf.makeIndirectObject(d));
            a.replaceKey("/Dest", QPDFObjectHandle::newName("/" + name));
            break;
          }
        }
      }
      annots.appendItem(pdf.makeIndirectObject(a));
    }
    // Pages have no /Annots yet at this point, so replacing the key drops nothing; form widgets
    // are appended to this array later.
    all_pages[i].replaceKey("/Annots", annots);
  }

  auto root = pdf.getRoot();
  if (!named_tree.empty()) {
    // A flat name tree: one /Names array, sorted as the format asks.
    std::sort(named_tree.begin(), named_tree.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    auto names = QPDFObjectHandle::newArray();
    for (const auto& [name, dest] : named_tree) {
      names.appendItem(QPDFObjectHandle::newString(name));
      names.appendItem(dest);
    }
    auto tree = QPDFObjectHandle::newDictionary();
    tree.replaceKey("/Names", names);
    auto holder = QPDFObjectHandle::newDictionary();
    holder.replaceKey("/Dests", pdf.makeIndirectObject(tree));
    root.replaceKey("/Names", holder);
  }
  if (!named_dict.empty()) {
    auto dests = QPDFObjectHandle::newDictionary();
    // The names are keys of a dictionary here, so their order does not matter.
    for (const auto& [name, d] : named_dict) dests.replaceKey("/" + name, d);
    root.replaceKey("/Dests", pdf.makeIndirectObject(dests));
  }
  if (!outlines_.empty()) {
    auto outlines = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Outlines >>"));
    // Recursively create items under `parent`.
    std::function<int(const std::vector<OutlineSpec>&, QPDFObjectHandle)> add =
        [&](const std::vector<OutlineSpec>& items, QPDFObjectHandle parent) {
          std::vector<QPDFObjectHandle> made;
          int total = 0;
          for (const auto& item : items) {
            auto o = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
            o.replaceKey("/Title",
                         QPDFObjectHandle::newUnicodeString(item.title));
            o.replaceKey("/Parent", parent);
            // An item whose page is out of range keeps its title but gets no /Dest.
            if (item.page >= 0 && item.page < int(all_pages.size())) {
              auto dest = QPDFObjectHandle::newArray();
              dest.appendItem(all_pages[item.page]);
              dest.appendItem(QPDFObjectHandle::newName("/Fit"));
              o.replaceKey("/Dest", dest);
            }
            int kids = add(item.children, o);
            // /Count is only written for items with children; a positive value means the item is
            // shown open.
            if (kids)
              o.replaceKey("/Count", QPDFObjectHandle::newInteger(kids));
            made.push_back(o);
            total += 1 + kids;
          }
          for (std::size_t k = 0; k < made.size(); ++k) {
            if (k > 0) made[k].replaceKey("/Prev", made[k - 1]);
            if (k + 1 < made.size()) made[k].replaceKey("/Next", made[k + 1]);
          }
          if (!made.empty()) {
            parent.replaceKey("/First", made.front());
            parent.replaceKey("/Last", made.back());
          }
          // Only the outlines root carries /Type among the parents, so the loop is closed at the
          // top level alone: the second item's /Next points back to the first.
          if (circular_ && parent.getKey("/Type").isName() && made.size() >= 2)
            made[1].replaceKey("/Next", made[0]);
          return total;
        };
    // The root's /Count is the total number of items at every depth, as add returns it.
    int n = add(outlines_, outlines);
    outlines.replaceKey("/Count", QPDFObjectHandle::newInteger(n));
    root.replaceKey("/Outlines", outlines);
  }

  if (!attachments_.empty()) {
    // Each attachment goes into the embedded-files name tree under its name; a repeated name
    // replaces the earlier file.
    QPDFEmbeddedFileDocumentHelper efdh(pdf);
    for (const auto& [name, data] : attachments_) {
      auto fs = QPDFFileSpecObjectHelper::createFileSpec(
          pdf, name, QPDFEFStreamObjectHelper::createEFStream(pdf, data));
      efdh.replaceEmbeddedFile(name, fs);
    }
  }

  if (!fields_.empty()) {
    auto fields = QPDFObjectHandle::newArray();
    for (const auto& f : fields_) {
      auto w = QPDFObjectHandle::newDictionary();
      w.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
      w.replaceKey("/Subtype", QPDFObjectHandle::newName("/Widget"));
      w.replaceKey("/T", QPDFObjectHandle::newUnicodeString(f.name));
      w.replaceKey("/Rect",
                   rect_array(f.rect[0], f.rect[1], f.rect[2], f.rect[3]));
      // Flag value 4 is the annotation Print flag.
      w.replaceKey("/F", QPDFObjectHandle::newInteger(4));
      if (f.kind == FieldSpec::Kind::Text) {
        w.replaceKey("/FT", QPDFObjectHandle::newName("/Tx"));
        w.replaceKey("/V", QPDFObjectHandle::newUnicodeString(f.value));
        w.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 10 Tf 0 g"));
      } else {
        w.replaceKey("/FT", QPDFObjectHandle::newName("/Btn"));
        // Any value other than exactly "Yes" yields the /Off state, for both /V and the shown
        // appearance /AS.
        const std::string state = f.value == "Yes" ? "/Yes" : "/Off";
        w.replaceKey("/V", QPDFObjectHandle::newName(state));
        w.replaceKey("/AS", QPDFObjectHandle::newName(state));
        // The /Yes appearance fills a blue 10 x 10 square and /Off is empty, so the state is
        // visible when rendered.
        auto on = QPDFObjectHandle::newStream(&pdf, "0 0 1 rg 0 0 10 10 re f");
        on.getDict().replaceKey("/BBox",
                                QPDFObjectHandle::parse("[0 0 10 10]"));
        auto off = QPDFObjectHandle::newStream(&pdf, "");
        off.getDict().replaceKey("/BBox",
                                 QPDFObjectHandle::parse("[0 0 10 10]"));
        auto n = QPDFObjectHandle::newDictionary();
        n.replaceKey("/Yes", on);
        n.replaceKey("/Off", off);
        auto ap = QPDFObjectHandle::newDictionary();
        ap.replaceKey("/N", n);
        w.replaceKey("/AP", ap);
      }
      // at() throws std::out_of_range when the field names a page that does not exist.
      auto page = all_pages.at(f.page);
      w.replaceKey("/P", page);
      auto widget = pdf.makeIndirectObject(w);
      // A page may already hold a link array from the pass above; it is only created when absent,
      // so the widget is added to the links.
      if (!page.getKey("/Annots").isArray())
        page.replaceKey("/Annots", QPDFObjectHandle::newArray());
      page.getKey("/Annots").appendItem(widget);
      fields.appendItem(widget);
    }
    auto acro = QPDFObjectHandle::newDictionary();
    acro.replaceKey("/Fields", fields);
    // /DR supplies the /Helv font that the /DA strings of the text fields name.
    acro.replaceKey("/DR", QPDFObjectHandle::parse(
                               "<< /Font << /Helv << /Type /Font /Subtype "
                               "/Type1 /BaseFont /Helvetica >> >> >>"));
    acro.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 10 Tf 0 g"));
    root.replaceKey("/AcroForm", pdf.makeIndirectObject(acro));
  }

  if (!info_.empty()) {
    auto info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
    // Keys are used as given, so callers include the slash (e.g. "/Title"); values are written as
    // Unicode strings.
    for (const auto& [k, v] : info_)
      info.replaceKey(k, QPDFObjectHandle::newUnicodeString(v));
    pdf.getTrailer().replaceKey("/Info", info);
  }
  if (!xmp_.empty()) {
    auto meta = QPDFObjectHandle::newStream(&pdf, xmp_);
    meta.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
    meta.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
    root.replaceKey("/Metadata", meta);
  }

  QPDFWriter w(pdf);
  w.setOutputMemory();
  w.setStaticID(false);
  // Every permission is granted with full printing and the metadata encrypted; the R4 call's last
  // argument selects AES instead of RC4.
  if (encrypt) {
    const char* u = encrypt->user.c_str();
    const char* o = encrypt->owner.c_str();
    switch (encrypt->method) {
      case EncryptSpec::Method::Aes256:
        w.setR6EncryptionParameters(u, o, true, true, true, true, true, true,
                                    qpdf_r3p_full, true);
        break;
      case EncryptSpec::Method::Aes128:
        w.setR4EncryptionParametersInsecure(u, o, true, true, true, true, true,
                                            true, qpdf_r3p_full, true, true);
        break;
      case EncryptSpec::Method::Rc4_128:
        w.setR3EncryptionParametersInsecure(u, o, true, true, true, true, true,
                                            true, qpdf_r3p_full);
        break;
    }
  }
  w.write();
  auto buf = w.getBufferSharedPointer();
  // The writer's buffer is copied into the returned Bytes.
  return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

Bytes report_page_pdf() {
  PageSpec p;
  p.width = 595.28;
  p.height = 841.89;
  for (int line = 0; line < 45; ++line)
    p.texts.push_back({56, 790.0 - line * 16, 11,
                       "Zeile " + std::to_string(line + 1) +
                           ": Prüfbericht über Größe, Maße und Übergänge"});
  // A 64 x 48 pixel image is stretched over 200 x 150 points at (350, 60).
  p.images.push_back({350, 60, 200, 150, 64, 48, {30, 120, 200}});
  p.extra_content =
      "0.9 0.3 0.2 RG 2 w 50 50 m 545 790 l S 0.2 0.6 0.3 rg 400 600 120 80 "
      "re f\n";
  return PdfBuilder().page(p).build();
}

Bytes simple_pdf(int n, double width, double height) {
  PdfBuilder b;
  for (int i = 0; i < n; ++i) {
    PageSpec p;
    p.width = width;
    p.height = height;
    // The text starts 72 points from the left and 72 points below the top of each page.
    p.texts.push_back({72, height - 72, 12, "Seite " + std::to_string(i + 1)});
    b.page(std::move(p));
  }
  return b.build();
}

Bytes damaged_page_pdf() {
  std::string s = "%PDF-1.4\n";
  // Slot n holds the byte offset of object n for the cross-reference table; slot 0 stays unused.
  std::vector<std::size_t> at(7);
  auto obj = [&](int n, const std::string& body) {
    at[n] = s.size();
    s += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  };
  const std::string page =
      " /Contents 6 0 R /Resources << /Font << /F1 << /Type /Font "
      "/Subtype /Type1 /BaseFont /Helvetica >> >> >> >>";
  obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  // The kids are listed as 3, 5, 4, so the middle page is object 5, which is a string rather than
  // a page dictionary.
  obj(2, "<< /Type /Pages /Kids [3 0 R 5 0 R 4 0 R] /Count 3 >>");
  obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400]" + page);
  obj(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 310 410]" + page);
  obj(5, "(kaputt)");
  const std::string c = "BT /F1 12 Tf 20 20 Td (Hallo) Tj ET";
  // /Length counts the content bytes only; the newline before endstream is not part of the stream.
  obj(6, "<< /Length " + std::to_string(c.size()) + " >>\nstream\n" + c +
             "\nendstream");
  const std::size_t xref = s.size();
  // Each xref entry must be exactly 20 bytes: a ten-digit zero-padded offset, the generation, the
  // type letter and a two-byte end of line.
  s += "xref\n0 7\n0000000000 65535 f\r\n";
  for (int n = 1; n <= 6; ++n) {
    std::string off = std::to_string(at[n]);
    s += std::string(10 - off.size(), '0') + off + " 00000 n\r\n";
  }
  s += "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" +
       std::to_string(xref) + "\n%%EOF\n";
  return Bytes(s.begin(), s.end());
}

Bytes with_missing_content_stream(const Bytes& pdf, int page) {
  Bytes written;
  {
    QPDF q;
    read_bytes(q, pdf);
    QPDFWriter w(q);
    // QDF form without object streams writes each object as plain text, so the /Contents reference
    // can be found and edited as a string.
    w.setQDFMode(true);
    w.setObjectStreamMode(qpdf_o_disable);
    written = write_to_bytes(w);
  }
  // The QDF form numbers objects anew: the page's stream as it is there.
  QPDF numbered;
  // The file is read back because QDF renumbers objects; the stream number has to come from the
  // written file, not from `pdf`.
  read_bytes(numbered, written);
  QPDFObjectHandle page_object =
      numbered.getAllPages().at(static_cast<std::size_t>(page));
  const QPDFObjGen stream = page_object.getKey("/Contents").getObjGen();
  std::string qdf(written.begin(), written.end());
  const std::string ref =
      "/Contents " + std::to_string(stream.getObj()) + " 0 R";
  // Only the first occurrence of the reference is replaced.
  const auto at = qdf.find(ref);
  if (at == std::string::npos)
    throw std::runtime_error("content reference not found");
  qdf.replace(
      at, ref.size(),
      "/Contents [ " + std::to_string(stream.getObj()) + " 0 R 9999 0 R ]");
  TempDir dir;
  const auto in = dir.write("in.pdf", bytes_of(qdf));
  const auto out = dir.path() / "out.pdf";
  // The text edit shifts byte offsets, and fix-qdf recomputes the cross-reference table and stream
  // lengths so the file parses again.
  const auto fixed =
      run("fix-qdf '" + in.string() + "' > '" + out.string() + "'");
  if (fixed.exit_code != 0) throw std::runtime_error(fixed.output);
  return read_file(out);
}

Bytes with_page_content(const std::string& content,
                        const std::string& font_entries) {
  // The base is one default 612 x 792 page with no text, whose /F1 is the shared Helvetica.
  const Bytes base = PdfBuilder().page(PageSpec{}).build();
  QPDF q;
  read_bytes(q, base);
  QPDFObjectHandle page = q.getAllPages().at(0);
  if (!font_entries.empty()) {
    QPDFObjectHandle font =
        page.getKey("/Resources").getKey("/Font").getKey("/F1");
    QPDFObjectHandle more = QPDFObjectHandle::parse(font_entries);
    // Each entry's value becomes an indirect object of its own before it is put into /F1.
    for (const auto& key : more.getKeys())
      font.replaceKey(key, q.makeIndirectObject(more.getKey(key)));
  }
  page.replaceKey("/Contents", q.newStream(content));
  QPDFWriter w(q);
  // Object streams are generated, so the font entries and the page end up compressed inside them.
  w.setObjectStreamMode(qpdf_o_generate);
  return write_to_bytes(w);
}

Bytes long_string_pdf(std::size_t letters) {
  return with_page_content(
      "BT /F1 12 Tf 72 700 Td (the start) Tj ET BT /F1 1 Tf 72 600 Td (" +
      std::string(letters, 'a') + ") Tj ET\n");
}

Bytes many_widths_pdf(int count) {
  std::string widths = "<< /Widths [";
  // Every width is 500; with count entries the one /Widths array becomes a single indirect object.
  for (int i = 0; i < count; ++i) widths += "500 ";
  widths += "] >>";
  return with_page_content(
      "BT /F1 12 Tf 72 700 Td (the widths are many, the text is short) Tj "
      "ET\n",
      widths);
}

Bytes repeated_word_pdf() {
  std::string lines;
  // Lines go from y = 760 down to y = 536, 16 points apart; each line holds "the" three times.
  for (int i = 0; i < 15; ++i)
    lines += "BT /F1 10 Tf 72 " + std::to_string(760 - 16 * i) +
             " Td (the cat and the dog and the bird) Tj ET\n";
  return with_page_content(lines);
}

}  // namespace folvane::testkit
