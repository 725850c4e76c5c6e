/*
 * Makes PDFs that look like those of common producers, either by running the real tools
 * (ReportLab, groff, the TeX engines, enscript with ps2pdf) in a temporary folder or by assembling
 * files with qpdf: scans, a hyperlinked typeset manual and a report with charts. The qpdf builders
 * share small helpers that compress, encode and wrap already-encoded data in streams, and a
 * fixed-seed word generator that keeps page text identical from run to run. write() keeps every
 * stream exactly as encoded, so filters chosen here (Flate levels, ASCII85, DCT) reach the output
 * unchanged.
 */
#include "kit/producer_docs.h"

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/image_codec.h"
#include "base/qpdf_memory.h"
#include "kit/check.h"

namespace folvane::testkit {

namespace {

using OH = QPDFObjectHandle;

// Two decimals, enough for the coordinates used here.
std::string num(double v) { return QUtil::double_to_string(v, 2); }

std::string deflate(const std::string& data, int level) {
  // compressBound gives the largest output zlib can produce, and the string is shrunk to the real
  // size afterwards.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), level) != Z_OK)
    throw std::runtime_error("deflate");
  out.resize(size);
  return out;
}

std::string ascii85(const std::string& data) {
  std::string out;
  std::size_t i = 0, col = 0;
  while (i < data.size()) {
    std::uint32_t v = 0;
    // The last group may be shorter than 4 bytes; it is padded with zeros and written with only n
    // + 1 characters, so 2 bytes give 3 characters.
    const std::size_t n = std::min<std::size_t>(4, data.size() - i);
    for (std::size_t k = 0; k < 4; ++k)
      v = (v << 8) | (k < n ? static_cast<std::uint8_t>(data[i + k]) : 0);
    i += n;
    // A full group of four zero bytes is written as the single letter z.
    if (n == 4 && v == 0) {
      out += 'z';
    } else {
      char c[5];
      for (int k = 4; k >= 0; --k) {
        c[k] = static_cast<char>('!' + v % 85);
        v /= 85;
      }
      out.append(c, n + 1);
    }
    // The column counts 5 per group, even for a z, and a newline follows once 75 is reached.
    if ((col += 5) >= 75) {
      out += '\n';
      col = 0;
    }
  }
  return out + "~>";
}

OH stream(QPDF& q, const std::string& encoded, OH filter,
          const std::string& dict = "<< >>") {
  OH s = OH::newStream(&q);
  // The data is stored already encoded under the given filter, with no decode parameters;
  // dictionary entries are copied in afterwards.
  s.replaceStreamData(encoded, filter, OH::newNull());
  OH d = OH::parse(dict);
  for (const auto& key : d.getKeys())
    s.getDict().replaceKey(key, d.getKey(key));
  return s;
}

OH flate(QPDF& q, const std::string& data, int level,
         const std::string& dict = "<< >>") {
  return stream(q, deflate(data, level), OH::newName("/FlateDecode"), dict);
}

// A deterministic stream of words for page text.
class Words {
 public:
  std::string next() {
    static const char* const kWords[] = {
        "the",     "document", "class",    "provides", "chapter", "section",
        "layout",  "page",     "margin",   "font",     "figure",  "table",
        "caption", "index",    "footnote", "command",  "option",  "length",
        "style",   "heading",  "running",  "header",   "memoir",  "book",
        "article", "report",   "with",     "and",      "for",     "which"};
    // A linear congruential step from the fixed seed 4711, so every Words object yields the same
    // sequence; next() and random() share the seed, so calling one shifts what the other returns.
    seed_ = seed_ * 1103515245u + 12345u;
    return kWords[(seed_ >> 16) % std::size(kWords)];
  }
  std::uint32_t random() {
    seed_ = seed_ * 1103515245u + 12345u;
    return seed_ >> 16;
  }

 private:
  std::uint32_t seed_ = 4711;
};

OH truetype_font(QPDF& q, const std::string& base, int level) {
  const std::string& program = embedded_font_program();
  // /Length1 is the size of the uncompressed font program.
  OH file = flate(q, program, level,
                  "<< /Length1 " + std::to_string(program.size()) + " >>");
  OH descriptor = OH::parse(
      "<< /Type /FontDescriptor /Flags 32 /FontBBox [-543 -303 1277 981] "
      "/ItalicAngle 0 /Ascent 891 /Descent -216 /CapHeight 656 /StemV 80 >>");
  descriptor.replaceKey("/FontName", OH::newName("/" + base));
  descriptor.replaceKey("/FontFile2", file);
  std::string widths = "[";
  // 224 widths for codes 32 to 255: codes divisible by 3 get 556, the others 500.
  for (int c = 32; c <= 255; ++c) widths += c % 3 ? "500 " : "556 ";
  widths += "]";
  OH font = OH::parse(
      "<< /Type /Font /Subtype /TrueType /FirstChar 32 /LastChar 255 "
      "/Encoding /WinAnsiEncoding /Widths " +
      widths + " >>");
  font.replaceKey("/BaseFont", OH::newName("/" + base));
  font.replaceKey("/FontDescriptor", q.makeIndirectObject(descriptor));
  return q.makeIndirectObject(font);
}

Bytes write(QPDF& q, bool object_streams) {
  QPDFWriter w(q);
  // Neither recompressing nor decoding keeps every stream exactly as it was encoded, including
  // ASCII85 and DCT data.
  w.setCompressStreams(false);
  w.setDecodeLevel(qpdf_dl_none);
  w.setObjectStreamMode(object_streams ? qpdf_o_generate : qpdf_o_disable);
  return write_to_bytes(w);
}

}  // namespace

const std::string& embedded_font_program() {
  // The font file is read once per process and shared by every font made afterwards; a missing or
  // empty file throws.
  static const std::string program = [] {
    std::ifstream in(
        "/usr/share/fonts/truetype/liberation/LiberationSerif-Regular.ttf",
        std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    if (data.empty()) throw std::runtime_error("Liberation-Schrift fehlt");
    return data;
  }();
  return program;
}

namespace {

// Runs `command` in a fresh folder and returns the file `output` it wrote.
Bytes produced(const std::string& input_name, const std::string& input,
               const std::string& command, const std::string& output) {
  TempDir dir;
  dir.write(input_name, bytes_of(input));
  // The command runs inside the folder, so it sees the input under its plain name and writes its
  // output there.
  const auto r = run("cd '" + dir.path().string() + "' && " + command);
  Bytes pdf = read_file(dir.path() / output);
  // A non-zero exit or an empty output file throws with the command and its output.
  if (r.exit_code != 0 || pdf.empty())
    throw std::runtime_error(command + ": " + r.output);
  return pdf;
}

}  // namespace

Bytes reportlab_pdf(const std::string& body) {
  return produced("make.py",
                  "from reportlab.pdfgen import canvas\n"
                  "c = canvas.Canvas('out.pdf')\n" +
                      body + "\nc.save()\n",
                  "/usr/bin/python3 make.py", "out.pdf");
}

Bytes groff_man_pdf(const std::string& roff) {
  return produced("page.1", roff,
                  "groff -man -Tps page.1 > page.ps && ps2pdf page.ps out.pdf",
                  "out.pdf");
}

Bytes xelatex_pdf(const std::string& source) {
  return produced("doc.tex", source,
                  "xelatex -interaction=nonstopmode -halt-on-error doc.tex",
                  "doc.pdf");
}

Bytes dvips_bitmap_pdf(const std::string& latex) {
  // mktexpk makes the bitmap fonts at first use (metafont, in texlive-base)
  // and keeps them in TeX's font cache.
  return produced("doc.tex", latex,
                  "latex -interaction=nonstopmode -halt-on-error doc.tex && "
                  "dvips -Ppk -q doc.dvi -o doc.ps && ps2pdf doc.ps out.pdf",
                  "out.pdf");
}

Bytes pdflatex_pdf(const std::string& source) {
  const std::string run_once =
      "pdflatex -interaction=nonstopmode -halt-on-error doc.tex";
  // pdflatex runs twice, so that what the first run writes to its auxiliary files is used in the
  // second.
  return produced("doc.tex", source, run_once + " && " + run_once, "doc.pdf");
}

Bytes enscript_pdf(const std::string& text, const std::string& font) {
  return produced(
      "listing.txt", text,
      "enscript -q -B -f '" + font +
          "' -p listing.ps listing.txt && ps2pdf listing.ps out.pdf",
      "out.pdf");
}

Bytes producer_scan_pdf(const ScanSpec& spec) {
  QPDF q;
  q.emptyPDF();
  std::uint32_t seed = 99;
  for (int p = 0; p < spec.pages; ++p) {
    image::Samples img;
    // Pixel sizes follow from points and dpi: 612 points at 150 dpi give 1275 pixels.
    img.width = static_cast<std::uint32_t>(spec.width / 72.0 * spec.dpi);
    img.height = static_cast<std::uint32_t>(spec.height / 72.0 * spec.dpi);
    img.channels = spec.kind == ScanSpec::Kind::Color ? 3 : 1;
    img.data.resize(std::size_t{img.width} * img.height * img.channels);
    // Paper with grain, lines of "print" and a tinted photo in the top half.
    const std::uint32_t line = std::max(4, spec.dpi / 6);
    for (std::uint32_t y = 0; y < img.height; ++y) {
      // Print rows lie only in the lower half of the image (image row 0 is the top), below the
      // photo.
      const bool print_row = (y / (line / 2)) % 2 == 0 && y > img.height / 2;
      for (std::uint32_t x = 0; x < img.width; ++x) {
        seed = seed * 1103515245u + 12345u;
        // Every pixel draws a grain between -7 and +6 from the same generator, so the scan is the
        // same on each run.
        const int grain = static_cast<int>((seed >> 16) % 14) - 7;
        const bool photo = y < img.height / 2 && x > img.width / 8 &&
                           x < img.width * 7 / 8 && y > img.height / 10;
        const bool ink = print_row &&
                         ((x / (spec.dpi / 20 + 1)) * 7 + y / line) % 5 != 0 &&
                         x > img.width / 10 && x < img.width * 9 / 10;
        // Ink is dark (30), the photo a diagonal ramp from 60 up to 209, and paper light (238),
        // before grain is added.
        int v = ink     ? 30
                : photo ? 60 + static_cast<int>((x + 2 * y) % 150)
                        : 238;
        v = std::clamp(v + grain, 0, 255);
        auto* px = &img.data[(std::size_t{y} * img.width + x) * img.channels];
        px[0] = static_cast<std::uint8_t>(v);
        if (img.channels == 3) {
          // Colour scans tint the photo strongly and the paper slightly by lowering green and
          // blue.
          px[1] = static_cast<std::uint8_t>(
              std::clamp(v - (photo ? 30 : 4), 0, 255));
          px[2] = static_cast<std::uint8_t>(
              std::clamp(v - (photo ? 60 : 10), 0, 255));
        }
      }
    }
    OH image;
    const std::string dims = "/Width " + std::to_string(img.width) +
                             " /Height " + std::to_string(img.height);
    if (spec.kind == ScanSpec::Kind::OneBit) {
      // Rows are padded to whole bytes and bits are packed most significant first; samples of 128
      // and above become 1.
      const std::uint32_t row = (img.width + 7) / 8;
      std::string bits(std::size_t{row} * img.height, '\0');
      for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x)
          if (img.data[std::size_t{y} * img.width + x] >= 128)
            bits[std::size_t{y} * row + x / 8] |=
                static_cast<char>(0x80 >> (x % 8));
      image = flate(q, bits, 9,
                    "<< /Type /XObject /Subtype /Image " + dims +
                        " /ColorSpace /DeviceGray /BitsPerComponent 1 >>");
    } else {
      // Grey and colour scans are JPEG-compressed and stored as DCT streams unchanged.
      const auto jpeg = image::encode_jpeg_samples(img, spec.jpeg_quality);
      image = stream(q, std::string(jpeg.begin(), jpeg.end()),
                     OH::newName("/DCTDecode"),
                     "<< /Type /XObject /Subtype /Image " + dims +
                         (img.channels == 1 ? " /ColorSpace /DeviceGray"
                                            : " /ColorSpace /DeviceRGB") +
                         " /BitsPerComponent 8 >>");
    }
    // The image is scaled to cover the whole page.
    const std::string content = "q\n" + num(spec.width) + " 0 0 " +
                                num(spec.height) + " 0 0 cm\n/Im0 Do\nQ\n";
    OH page = OH::parse("<< /Type /Page /MediaBox [0 0 " + num(spec.width) +
                        " " + num(spec.height) + "] >>");
    OH res = OH::parse("<< /ProcSet [/PDF /ImageB /ImageC] >>");
    OH xobjects = OH::newDictionary();
    xobjects.replaceKey("/Im0", image);
    res.replaceKey("/XObject", xobjects);
    page.replaceKey("/Resources", res);
    page.replaceKey("/Contents", stream(q, content, OH::newNull()));
    QPDFPageDocumentHelper(q).addPage(
        QPDFPageObjectHelper(q.makeIndirectObject(page)), false);
  }
  return write(q, false);
}

Bytes typeset_manual_pdf(int pages) {
  QPDF q;
  q.emptyPDF();
  Words words;
  // The name carries a six-letter prefix like the subsets of TeX output, though the whole font
  // program is embedded.
  OH font = truetype_font(q, "ABCDEF+LiberationSerif", 9);
  OH pages_node = q.getRoot().getKey("/Pages");
  std::vector<OH> page_objs;
  for (int i = 0; i < pages; ++i) {
    std::string c = "BT\n/F1 9.96 Tf 12 0 Td\n";
    double y = 780;
    for (int line = 0; line < 45; ++line, y -= 15.5) {
      c += "1 0 0 1 72 " + num(y) + " Tm [(";
      for (int k = 0; k < 11; ++k) {
        const std::string w = words.next();
        // After every fourth word a kerning number from 0 to 399 splits the TJ array, as typeset
        // text has it.
        c += w + ((k % 4 == 3)
                      ? ")-" + std::to_string(words.random() % 400) + "("
                      : " ");
      }
      c += ")]TJ\n";
    }
    c += "1 0 0 1 297 40 Tm [(" + std::to_string(i + 1) + ")]TJ\nET\n";
    c += "0.4 w 72 800 m 523 800 l S\n";
    OH page = OH::parse("<< /Type /Page /MediaBox [0 0 595.276 841.89] >>");
    OH res = OH::newDictionary();
    OH fonts = OH::newDictionary();
    fonts.replaceKey("/F1", font);
    res.replaceKey("/Font", fonts);
    res.replaceKey("/ProcSet", OH::parse("[/PDF /Text]"));
    page.replaceKey("/Resources", res);
    page.replaceKey("/Contents", flate(q, c, 9));
    // Pages get their /Parent here and are placed in /Kids after the loop, not through the page
    // helper.
    page.replaceKey("/Parent", pages_node);
    page_objs.push_back(q.makeIndirectObject(page));
  }
  // Links to other pages and named destinations, the way hyperref writes
  // them: each a dictionary of its own.
  OH names = OH::newArray();
  for (int i = 0; i < pages; ++i) {
    OH annots = OH::newArray();
    for (int k = 0; k < 6; ++k) {
      // Targets are spread over the document: with 10 pages, page 1's third link (k = 2) goes to
      // (7 + 26) % 10 = 3.
      const int target = (i * 7 + k * 13) % pages;
      OH link = OH::parse(
          "<< /Type /Annot /Subtype /Link /Border [0 0 0] /H /I /C [1 0 0] "
          "/Rect [" +
          num(100 + k * 50) + " " + num(200 + k * 20) + " " +
          num(140 + k * 50) + " " + num(212 + k * 20) + "] >>");
      OH dest = OH::newArray();
      dest.appendItem(page_objs[target]);
      dest.appendItem(OH::newName("/XYZ"));
      dest.appendItem(OH::newReal(72.0, 2));
      dest.appendItem(OH::newReal(720.0, 2));
      dest.appendItem(OH::newNull());
      OH action = OH::parse("<< /S /GoTo >>");
      action.replaceKey("/D", dest);
      link.replaceKey("/A", action);
      annots.appendItem(q.makeIndirectObject(link));
    }
    page_objs[i].replaceKey("/Annots", annots);
    for (int k = 0; k < 3; ++k) {
      char key[40];
      // The six-digit zero padding makes byte order match page order, so names appended page by
      // page are already sorted for the name tree.
      std::snprintf(key, sizeof key, "page.%06d.%d", i + 1, k);
      OH dest = OH::newArray();
      dest.appendItem(page_objs[i]);
      dest.appendItem(OH::newName("/XYZ"));
      dest.appendItem(OH::newReal(72.0, 2));
      dest.appendItem(OH::newReal(780.0 - k * 200, 2));
      dest.appendItem(OH::newNull());
      names.appendItem(OH::newString(key));
      // Each named destination array is an indirect object of its own.
      names.appendItem(q.makeIndirectObject(dest));
    }
  }
  OH kids = OH::newArray();
  for (auto& p : page_objs) kids.appendItem(p);
  pages_node.replaceKey("/Kids", kids);
  pages_node.replaceKey("/Count", OH::newInteger(pages));
  OH tree = OH::newDictionary();
  tree.replaceKey("/Names", names);
  OH name_dict = OH::newDictionary();
  name_dict.replaceKey("/Dests", q.makeIndirectObject(tree));
  q.getRoot().replaceKey("/Names", name_dict);
  // Outline: one entry every other page, a flat list.
  OH outlines = q.makeIndirectObject(OH::parse("<< /Type /Outlines >>"));
  OH prev;
  int count = 0;
  // One outline item per even page index, flat; with zero pages no outline is attached.
  for (int i = 0; i < pages; i += 2) {
    OH item = q.makeIndirectObject(OH::newDictionary());
    item.replaceKey("/Title",
                    OH::newString("Chapter " + std::to_string(i / 2 + 1) + " " +
                                  words.next()));
    item.replaceKey("/Parent", outlines);
    OH dest = OH::newArray();
    dest.appendItem(page_objs[i]);
    dest.appendItem(OH::newName("/Fit"));
    item.replaceKey("/Dest", dest);
    if (prev.isInitialized()) {
      prev.replaceKey("/Next", item);
      item.replaceKey("/Prev", prev);
    } else {
      outlines.replaceKey("/First", item);
    }
    prev = item;
    ++count;
  }
  if (prev.isInitialized()) {
    outlines.replaceKey("/Last", prev);
    outlines.replaceKey("/Count", OH::newInteger(count));
    q.getRoot().replaceKey("/Outlines", outlines);
  }
  return write(q, true);
}

Bytes report_generator_pdf(int pages) {
  QPDF q;
  q.emptyPDF();
  Words words;
  OH font = truetype_font(q, "LiberationSerif", 6);
  std::string chart;
  for (int y = 0; y < 150; ++y)
    for (int x = 0; x < 200; ++x) {
      // Bars stand in every other 25-pixel column band and grow with the band: band 0 fills rows
      // 136 to 149, band 2 rows 106 to 149.
      const bool bar = (x / 25) % 2 == 0 && y > 150 - (x / 25 + 1) * 15;
      chart +=
          bar ? std::string("\x30\x60\xc0", 3) : std::string("\xff\xff\xff", 3);
    }
  for (int i = 0; i < pages; ++i) {
    std::string c = "BT /F1 16 Tf 1 0 0 1 56 780 Tm (Quarterly report " +
                    std::to_string(i + 1) + ") Tj ET\n";
    for (int line = 0; line < 30; ++line) {
      c += "BT /F1 10 Tf 1 0 0 1 56 " + num(750 - line * 14) + " Tm (";
      for (int k = 0; k < 12; ++k) c += words.next() + " ";
      c += ") Tj ET\n";
    }
    for (int r = 0; r <= 8; ++r)
      c += "0.5 w 56 " + num(300 - r * 18) + " m 540 " + num(300 - r * 18) +
           " l S\n";
    for (int r = 0; r < 8; ++r)
      c += "BT /F1 9 Tf 1 0 0 1 60 " + num(286 - r * 18) + " Tm (" +
           std::to_string(words.random() % 100000) + ".00) Tj ET\n";
    OH page = OH::parse("<< /Type /Page /MediaBox [0 0 595.28 841.89] >>");
    OH res = OH::parse("<< /ProcSet [/PDF /Text /ImageC] >>");
    OH fonts = OH::newDictionary();
    fonts.replaceKey("/F1", font);
    res.replaceKey("/Font", fonts);
    // Every third page (0, 3, 6, ...) gets its own copy of the chart.
    if (i % 3 == 0) {
      // Filters are decoded in array order, so ASCII85 is undone first and Flate second, matching
      // ascii85(deflate(...)).
      OH filters = OH::parse("[/ASCII85Decode /FlateDecode]");
      OH img = stream(q, ascii85(deflate(chart, 6)), filters,
                      "<< /Type /XObject /Subtype /Image /Width 200 /Height "
                      "150 /ColorSpace /DeviceRGB /BitsPerComponent 8 >>");
      OH xobjects = OH::newDictionary();
      xobjects.replaceKey("/FormXob" + std::to_string(i), img);
      res.replaceKey("/XObject", xobjects);
      c += "q 200 0 0 150 340 40 cm /FormXob" + std::to_string(i) + " Do Q\n";
    }
    page.replaceKey("/Resources", res);
    page.replaceKey("/Contents", flate(q, c, 6));
    QPDFPageDocumentHelper(q).addPage(
        QPDFPageObjectHelper(q.makeIndirectObject(page)), false);
  }
  return write(q, false);
}

Bytes plain_tex_pdf(const std::string& program, const std::string& source) {
  TempDir dir;
  dir.write("doc.tex", bytes_of(source));
  const CommandResult r =
      run("cd '" + dir.path().string() + "' && " + program +
          " -interaction=nonstopmode -halt-on-error doc.tex");
  const auto pdf = dir.path() / "doc.pdf";
  // Only the existence of doc.pdf is checked, not whether it is empty.
  if (r.exit_code != 0 || !std::filesystem::exists(pdf))
    throw std::runtime_error(program + " failed: " + r.output);
  return read_file(pdf);
}

}  // namespace folvane::testkit
