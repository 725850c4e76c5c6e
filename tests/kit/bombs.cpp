/*
 * Builds the test kit's decompression bombs. zlib_blanks makes a zlib stream of any number of
 * blanks by repeating one Deflate piece that is compressed once and kept. bomb_places lists
 * nineteen ways to hang a stream off a page where a renderer or parser will decode it.
 * bomb_document puts a given Flate stream at one such place on the middle page of a three-page
 * document and writes it without decoding or recompressing. The helpers in the anonymous namespace
 * build the resources, contents, fonts and form fields that the places need.
 */
#include "kit/bombs.h"

#include <zlib.h>

#include <qpdf/QPDFWriter.hh>

#include "base/qpdf_memory.h"
#include "kit/pdf_builder.h"

namespace folvane::testkit {

namespace {

using OH = QPDFObjectHandle;

// `n` blanks as raw Deflate ending in a full flush: a piece that refers to
// nothing before it, so that copies of it may follow each other.
std::string raw_piece(std::size_t n) {
  // Window bits of -15 give raw Deflate with no zlib header or trailer, which zlib_blanks adds
  // once around all pieces. The output buffer is deflateBound plus 64 bytes of headroom, so one
  // deflate call takes all the input.
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // The uInt casts below need n to fit in uInt; zlib_blanks only asks for at most 1 MiB.
  std::string in(n, ' ');
  std::string out(deflateBound(&z, n) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(n);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FULL_FLUSH ends the output on a byte boundary and resets the dictionary without marking a
  // final block, so the piece never refers back and more data may follow it.
  deflate(&z, Z_FULL_FLUSH);
  // Cut to the bytes deflate produced: what it wrote is the buffer size minus the space still
  // free.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Most significant byte first, as the zlib trailer stores its Adler-32; 0x01020304 becomes the
// bytes 01 02 03 04.
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((v >> shift) & 0xff);
}

OH name(const char* n) { return OH::newName(n); }

// The page's sub-dictionary `category` of its resources, made when missing.
OH resources_of(OH page, const char* category) {
  // Edits the page's own /Resources in place; the returned handle is the sub-dictionary itself, so
  // keys put into it land on the page.
  OH res = page.getKey("/Resources");
  if (!res.getKey(category).isDictionary())
    res.replaceKey(category, OH::newDictionary());
  return res.getKey(category);
}

// Adds `ops` to what the page draws, after its own content.
void draw(QPDF& q, OH page, const std::string& ops) {
  // Both a single content stream and an array are kept in order, with the new stream last.
  // Wrapping ops in q … Q keeps their graphics state from reaching anything drawn later.
  OH contents = OH::newArray();
  OH old = page.getKey("/Contents");
  if (old.isArray()) {
    for (OH c : old.aitems()) contents.appendItem(c);
  } else {
    contents.appendItem(old);
  }
  contents.appendItem(OH::newStream(&q, "q " + ops + " Q\n"));
  page.replaceKey("/Contents", contents);
}

// Each entry, written in PDF syntax, replaces the key of the same name in the stream's dictionary;
// keys it does not name are left alone.
void set(OH stream, const std::string& entries) {
  OH dict = stream.getDict();
  for (auto& [key, value] : OH::parse("<< " + entries + " >>").ditems())
    dict.replaceKey(key, value);
}

OH font_descriptor(const char* font) {
  // Metrics shared by every font here; only /FontName differs.
  OH d = OH::parse(
      "<< /Type /FontDescriptor /Flags 32 /FontBBox [0 0 1000 1000] "
      "/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 >>");
  d.replaceKey("/FontName", name(font));
  return d;
}

// A TrueType font named /Bombe whose program is `program`.
OH font_with_program(QPDF& q, OH program) {
  OH descriptor = font_descriptor("/Bombe");
  descriptor.replaceKey("/FontFile2", program);
  OH font = OH::parse(
      "<< /Type /Font /Subtype /TrueType /BaseFont /Bombe /FirstChar 32 "
      "/LastChar 126 /Encoding /WinAnsiEncoding >>");
  OH widths = OH::newArray();
  // 95 widths, one for each code from /FirstChar 32 to /LastChar 126, each 500.
  for (int c = 32; c <= 126; ++c) widths.appendItem(OH::newInteger(500));
  font.replaceKey("/Widths", widths);
  font.replaceKey("/FontDescriptor", q.makeIndirectObject(descriptor));
  return q.makeIndirectObject(font);
}

// A widget of a form field on `page` without a look of its own, under a
// form that asks for looks to be drawn, with `resources` as its /DR.
void field_without_look(QPDF& q, OH page, OH widget, OH resources) {
  // /P is set before the widget becomes indirect. The page's /Annots and the catalog's /AcroForm
  // are replaced outright, so anything there before is dropped.
  widget.replaceKey("/P", page);
  widget = q.makeIndirectObject(widget);
  OH annots = OH::newArray();
  annots.appendItem(widget);
  page.replaceKey("/Annots", annots);
  // With /NeedAppearances true and no /AP on the widget, drawing the field falls to whoever shows
  // it, using the fonts in /DR.
  OH form = OH::parse("<< /NeedAppearances true /DA (/Helv 12 Tf 0 g) >>");
  OH fields = OH::newArray();
  fields.appendItem(widget);
  form.replaceKey("/Fields", fields);
  form.replaceKey("/DR", resources);
  q.getRoot().replaceKey("/AcroForm", q.makeIndirectObject(form));
}

std::vector<BombPlace> make_places() {
  return {
      {"page content",
       [](QPDF&, OH page, OH bomb) {
         // The bomb comes first, ahead of the page's own content stream.
         OH contents = OH::newArray();
         contents.appendItem(bomb);
         contents.appendItem(page.getKey("/Contents"));
         page.replaceKey("/Contents", contents);
       }},
      {"form inherited through the page tree",
       [](QPDF& q, OH page, OH bomb) {
         set(bomb, "/Type /XObject /Subtype /Form /BBox [0 0 100 100]");
         // The page's resources are moved to its /Parent, with /FmB added, so the page reaches the
         // form only by inheritance through the tree.
         OH res = page.getKey("/Resources").shallowCopy();
         OH xobjects = OH::newDictionary();
         xobjects.replaceKey("/FmB", bomb);
         res.replaceKey("/XObject", xobjects);
         page.removeKey("/Resources");
         page.getKey("/Parent").replaceKey("/Resources", res);
         draw(q, page, "/FmB Do");
       }},
      {"image data before its image decoder",
       [](QPDF& q, OH page, OH bomb) {
         set(bomb,
             "/Type /XObject /Subtype /Image /Width 8 /Height 8 "
             "/BitsPerComponent 8 /ColorSpace /DeviceGray "
             "/Filter [/FlateDecode /DCTDecode]");
         // The filter chain puts Flate before the image decoder, so the Flate layer must be
         // inflated before the image decoder gets any input.
         resources_of(page, "/XObject").replaceKey("/ImB", bomb);
         draw(q, page, "50 0 0 50 300 300 cm /ImB Do");
       }},
      {"soft mask of an image",
       [](QPDF& q, OH page, OH bomb) {
         set(bomb,
             "/Type /XObject /Subtype /Image /Width 8 /Height 8 "
             "/BitsPerComponent 8 /ColorSpace /DeviceGray "
             "/Filter [/FlateDecode /DCTDecode]");
         // 8 × 8 pixels at one byte each make the 64 bytes of this plain image; the bomb is only
         // its soft mask.
         OH image = OH::newStream(&q, std::string(64, '\x80'));
         set(image,
             "/Type /XObject /Subtype /Image /Width 8 /Height 8 "
             "/BitsPerComponent 8 /ColorSpace /DeviceGray");
         image.getDict().replaceKey("/SMask", bomb);
         resources_of(page, "/XObject").replaceKey("/ImB", image);
         draw(q, page, "50 0 0 50 300 300 cm /ImB Do");
       }},
      {"ICC profile of a colour space",
       [](QPDF& q, OH page, OH bomb) {
         set(bomb, "/N 3");
         OH space = OH::newArray();
         space.appendItem(name("/ICCBased"));
         space.appendItem(bomb);
         // The ICC profile stream is the bomb; /N 3 declares three colour components, and sc sets
         // three values.
         resources_of(page, "/ColorSpace").replaceKey("/CSB", space);
         draw(q, page, "/CSB cs 1 0 0 sc 300 300 50 50 re f");
       }},
      {"CMap of a Type 0 font",
       [](QPDF& q, OH page, OH bomb) {
         set(bomb,
             "/Type /CMap /CMapName /Bombe /CIDSystemInfo << /Registry "
             "(Adobe) /Ordering (Identity) /Supplement 0 >>");
         OH cid = OH::parse(
             "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Bombe "
             "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
             "/Supplement 0 >> /DW 500 >>");
         cid.replaceKey("/FontDescriptor",
                        q.makeIndirectObject(font_descriptor("/Bombe")));
         OH font =
             OH::parse("<< /Type /Font /Subtype /Type0 /BaseFont /Bombe >>");
         OH descendants = OH::newArray();
         descendants.appendItem(q.makeIndirectObject(cid));
         font.replaceKey("/DescendantFonts", descendants);
         // The bomb is the font's /Encoding CMap; the two-byte code <0041> in the drawing makes
         // the CMap needed.
         font.replaceKey("/Encoding", bomb);
         resources_of(page, "/Font")
             .replaceKey("/FB", q.makeIndirectObject(font));
         draw(q, page, "BT /FB 12 Tf 72 600 Td <0041> Tj ET");
       }},
      {"ToUnicode map",
       [](QPDF& q, OH page, OH bomb) {
         OH font = OH::parse(
             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding "
             "/WinAnsiEncoding >>");
         // The font itself is a standard Helvetica; only its /ToUnicode map is the bomb.
         font.replaceKey("/ToUnicode", bomb);
         resources_of(page, "/Font")
             .replaceKey("/FB", q.makeIndirectObject(font));
         draw(q, page, "BT /FB 12 Tf 72 600 Td (Zwei) Tj ET");
       }},
      {"JBIG2 globals of an image",
       [](QPDF& q, OH page, OH bomb) {
         // 16 zero bytes stand as the image's own JBIG2 data; the bomb is the globals stream its
         // /DecodeParms refers to.
         OH image = OH::newStream(&q, std::string(16, '\0'));
         set(image,
             "/Type /XObject /Subtype /Image /Width 8 /Height 8 "
             "/BitsPerComponent 1 /ColorSpace /DeviceGray /Filter "
             "/JBIG2Decode");
         OH parms = OH::newDictionary();
         parms.replaceKey("/JBIG2Globals", bomb);
         image.getDict().replaceKey("/DecodeParms", parms);
         resources_of(page, "/XObject").replaceKey("/ImB", image);
         draw(q, page, "50 0 0 50 300 300 cm /ImB Do");
       }},
      {"PostScript function of a shading",
       [](QPDF& q, OH page, OH bomb) {
         set(bomb, "/FunctionType 4 /Domain [0 1] /Range [0 1]");
         OH shading = OH::parse(
             "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 100 0] "
             ">>");
         // /FunctionType 4 makes the stream's body a PostScript calculator program, so the bomb is
         // the program text.
         shading.replaceKey("/Function", bomb);
         resources_of(page, "/Shading").replaceKey("/ShB", shading);
         draw(q, page, "300 300 50 50 re W n /ShB sh");
       }},
      {"sampled function of a shading",
       [](QPDF& q, OH page, OH bomb) {
         set(bomb,
             "/FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] "
             "/BitsPerSample 8");
         OH shading = OH::parse(
             "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 100 0] "
             ">>");
         // With /Size [2] at 8 bits per sample and one output, the function needs two bytes of
         // samples; everything else the bomb inflates to is surplus.
         shading.replaceKey("/Function", bomb);
         resources_of(page, "/Shading").replaceKey("/ShB", shading);
         draw(q, page, "300 300 50 50 re W n /ShB sh");
       }},
      {"mesh shading data",
       [](QPDF& q, OH page, OH bomb) {
         set(bomb,
             "/ShadingType 4 /ColorSpace /DeviceGray /BitsPerCoordinate 8 "
             "/BitsPerComponent 8 /BitsPerFlag 8 /Decode [0 600 0 800 0 1]");
         // Here the shading is the bomb stream itself: its data is the mesh, and /Decode gives
         // ranges for x, y and the one gray component.
         resources_of(page, "/Shading").replaceKey("/ShB", bomb);
         draw(q, page, "300 300 50 50 re W n /ShB sh");
       }},
      {"tiling pattern",
       [](QPDF& q, OH page, OH bomb) {
         set(bomb,
             "/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 "
             "/BBox [0 0 10 10] /XStep 10 /YStep 10 /Resources << >>");
         // The pattern's cell content is the bomb, painted when the rectangle is filled with /PB.
         resources_of(page, "/Pattern").replaceKey("/PB", bomb);
         draw(q, page, "/Pattern cs /PB scn 300 300 50 50 re f");
       }},
      {"soft mask's group",
       [](QPDF& q, OH page, OH bomb) {
         set(bomb,
             "/Type /XObject /Subtype /Form /BBox [0 0 600 800] /Group << /S "
             "/Transparency /CS /DeviceGray >>");
         OH mask = OH::parse("<< /Type /Mask /S /Luminosity >>");
         // The bomb is the transparency group of a luminosity soft mask, which is reached only
         // through the graphics state /GSB.
         mask.replaceKey("/G", bomb);
         OH state = OH::parse("<< /Type /ExtGState >>");
         state.replaceKey("/SMask", mask);
         resources_of(page, "/ExtGState").replaceKey("/GSB", state);
         draw(q, page, "/GSB gs 300 300 50 50 re f");
       }},
      {"Type 3 glyph procedure",
       [](QPDF& q, OH page, OH bomb) {
         OH font = OH::parse(
             "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] "
             "/FontMatrix [0.001 0 0 0.001 0 0] /Encoding << /Type /Encoding "
             "/Differences [97 /a] >> /FirstChar 97 /LastChar 97 /Widths "
             "[1000] /Resources << >> >>");
         OH procs = OH::newDictionary();
         // The glyph procedure for code 97, named /a by /Differences, is the bomb; drawing (a)
         // runs it.
         procs.replaceKey("/a", bomb);
         font.replaceKey("/CharProcs", procs);
         resources_of(page, "/Font")
             .replaceKey("/FB", q.makeIndirectObject(font));
         draw(q, page, "BT /FB 12 Tf 300 300 Td (a) Tj ET");
       }},
      {"font program",
       [](QPDF& q, OH page, OH bomb) {
         resources_of(page, "/Font")
             .replaceKey("/FB", font_with_program(q, bomb));
         draw(q, page, "BT /FB 12 Tf 72 600 Td (Zwei) Tj ET");
       }},
      {"annotation's look",
       [](QPDF& q, OH page, OH bomb) {
         annotate_with_look(q, page, bomb, "[300 300 350 350]");
       }},
      {"form's resources under NeedAppearances",
       [](QPDF& q, OH page, OH bomb) {
         OH fonts = OH::newDictionary();
         // The form's default /Helv resource carries the bomb font program; the widget's /DA names
         // /Helv, so drawing its text needs that font.
         fonts.replaceKey("/Helv", font_with_program(q, bomb));
         OH dr = OH::newDictionary();
         dr.replaceKey("/Font", fonts);
         field_without_look(
             q, page,
             OH::parse("<< /Type /Annot /Subtype /Widget /FT /Tx /T (feld) "
                       "/V (Hallo) /DA (/Helv 12 Tf 0 g) /Rect [72 500 272 "
                       "520] /F 4 >>"),
             dr);
       }},
      {"push button's icon",
       [](QPDF& q, OH page, OH bomb) {
         set(bomb, "/Type /XObject /Subtype /Form /BBox [0 0 50 50]");
         // /Ff 65536 sets bit 17, the push-button flag. In /MK, /I is the normal icon and /TP 1
         // shows the icon alone.
         OH widget = OH::parse(
             "<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 65536 /T (knopf) "
             "/Rect [300 300 350 350] /F 4 /DA (/Helv 12 Tf 0 g) >>");
         OH mk = OH::parse("<< /TP 1 >>");
         mk.replaceKey("/I", bomb);
         widget.replaceKey("/MK", mk);
         field_without_look(
             q, page, widget,
             OH::parse("<< /Font << /Helv << /Type /Font /Subtype /Type1 "
                       "/BaseFont /Helvetica >> >> >>"));
       }},
      {"page's own XMP packet",
       [](QPDF&, OH page, OH bomb) {
         set(bomb, "/Type /Metadata /Subtype /XML");
         // The bomb is the page's own /Metadata, not the catalog's.
         page.replaceKey("/Metadata", bomb);
       }},
  };
}

}  // namespace

std::string zlib_blanks(std::uint64_t size) {
  // kPiece = 1 MiB of blanks. The compressed piece is made once and kept; its Adler-32 is worked
  // out again on each call.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  static const std::string piece = raw_piece(kPiece);
  const uLong piece_adler = [] {
    const std::string blanks(kPiece, ' ');
    return adler32(adler32(0, nullptr, 0),
                   reinterpret_cast<const Bytef*>(blanks.data()),
                   static_cast<uInt>(blanks.size()));
  }();
  // Two zlib header bytes, then whole pieces, a shorter last piece, an empty final block and the
  // Adler-32 of every blank.
  std::string out = "\x78\xda";
  uLong adler = adler32(0, nullptr, 0);
  std::uint64_t left = size;
  // For 2.5 MiB this loop appends two whole pieces and leaves 0.5 MiB for raw_piece. For 256 KiB
  // it does not run at all, and one raw_piece of 262,144 blanks follows. adler32_combine joins the
  // checksums without hashing the blanks again.
  for (; left >= kPiece; left -= kPiece) {
    out += piece;
    adler = adler32_combine(adler, piece_adler, kPiece);
  }
  if (left > 0) {
    out += raw_piece(left);
    const std::string rest(left, ' ');
    adler = adler32(adler, reinterpret_cast<const Bytef*>(rest.data()),
                    static_cast<uInt>(rest.size()));
  }
  // The last block: fixed Huffman codes, nothing but its end.
  out += std::string("\x03\x00", 2);
  // The zlib trailer: the Adler-32 of the decoded data, so a checking inflater accepts the stream
  // only when every blank is accounted for.
  put_be32(out, static_cast<std::uint32_t>(adler));
  return out;
}

const std::vector<BombPlace>& bomb_places() {
  // Built on the first call; every later call returns the same vector.
  static const std::vector<BombPlace> places = make_places();
  return places;
}

// Marks the look as a 50 × 50 form and makes it the annotation's normal appearance. The page's
// /Annots is replaced by an array holding only this annotation.
void annotate_with_look(QPDF& q, OH page, OH look, const char* rect,
                        const char* subtype) {
  set(look, "/Subtype /Form /BBox [0 0 50 50]");
  OH annot = OH::parse("<< /Type /Annot /F 4 >>");
  annot.replaceKey("/Subtype", name(subtype));
  annot.replaceKey("/Rect", OH::parse(rect));
  OH ap = OH::newDictionary();
  ap.replaceKey("/N", look);
  annot.replaceKey("/AP", ap);
  OH annots = OH::newArray();
  annots.appendItem(q.makeIndirectObject(annot));
  page.replaceKey("/Annots", annots);
}

// A stream with `content` whose resources name `font` as /F1. It gets no /Subtype or /BBox here.
OH look_in_font(QPDF& q, OH font, const std::string& content) {
  OH look = OH::newStream(&q, content);
  OH fonts = OH::newDictionary();
  fonts.replaceKey("/F1", font);
  OH resources = OH::newDictionary();
  resources.replaceKey("/Font", fonts);
  look.getDict().replaceKey("/Resources", resources);
  return look;
}

Bytes bomb_document(const BombPlace& where, const std::string& flate) {
  // Three text pages; the bomb goes on the second one, index 1.
  const Bytes base = PdfBuilder()
                         .page({.texts = {{.text = "Eins"}}})
                         .page({.texts = {{.text = "Zwei"}}})
                         .page({.texts = {{.text = "Drei"}}})
                         .build();
  QPDF q;
  q.processMemoryFile("base", reinterpret_cast<const char*>(base.data()),
                      base.size());
  OH bomb = OH::newStream(&q);
  // The stream is declared /FlateDecode only, so `flate` must be one zlib layer, such as
  // zlib_blanks produces.
  bomb.replaceStreamData(flate, name("/FlateDecode"), OH::newNull());
  // Written as it is stored, whatever the place makes of it.
  bomb.setFilterOnWrite(false);
  where.place(q, q.getAllPages().at(1), bomb);
  QPDFWriter w(q);
  // Object streams, no recompression and no decoding on write, so the bomb's bytes reach the file
  // as given.
  w.setObjectStreamMode(qpdf_o_generate);
  w.setCompressStreams(false);
  w.setDecodeLevel(qpdf_dl_none);
  return write_to_bytes(w);
}

}  // namespace folvane::testkit
