/*
 * Reads a page's content into operations and rewrites one draw of an image XObject without
 * touching the rest of the bytes. transform_image_draw drives the work. It loads the document,
 * decodes and parses the page's content, and refuses content it cannot read whole. It then counts
 * image draws up to the wanted one and checks that draw's centre against the caller's. The
 * user-space change is brought into the draw's own coordinates, and the draw is spliced in as "q X
 * cm … Q". Finally it replaces /Contents with one stream and writes the document. The matrix
 * helpers, number formatting and contents replacement are shared with the other content rewrites.
 */
#include "objects/content_stream.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>

#include "base/qpdf_memory.h"
#include "folvane/base/error.h"
#include "folvane/base/failure_text.h"
#include "objects/content_tokenizer.h"
#include "objects/content_writer.h"
#include "objects/decode_limits.h"
#include "objects/object_syntax.h"
#include "objects/page_occurrences.h"

namespace folvane::editor {

namespace {

using object_syntax::is_white;

// Gathers names from every level up the /Parent chain, so one name can be listed more than once.
// The set of indirect objects already visited ends the walk on a cycle in the page tree.
void collect_page_names(std::vector<std::string>& names,
                        QPDFObjectHandle page) {
  // The page's own resources, then those it inherits from the page tree.
  std::set<QPDFObjGen> seen;
  QPDFObjectHandle node = page;
  while (node.isDictionary()) {
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
    QPDFObjectHandle res = node.getKey("/Resources");
    if (res.isDictionary()) collect_image_xobject_names(names, res);
    node = node.getKey("/Parent");
  }
}

}  // namespace

// Row-vector convention, [x y 1]·A·B: with A a translation by (10, 0) and B a scale by 2, the
// result's e is 10·2 = 20, so the point moves first and is then scaled.
ContentMatrix multiply_matrices(const ContentMatrix& A,
                                const ContentMatrix& B) {
  return {A[0] * B[0] + A[1] * B[2],        A[0] * B[1] + A[1] * B[3],
          A[2] * B[0] + A[3] * B[2],        A[2] * B[1] + A[3] * B[3],
          A[4] * B[0] + A[5] * B[2] + B[4], A[4] * B[1] + A[5] * B[3] + B[5]};
}

// Written as !(|det| >= 1e-12) so that a NaN determinant is refused too. Example: a translation by
// (5, 7) inverts to (1, 0, 0, 1, (0·7 − 1·5)/1, (0·5 − 1·7)/1) = (1, 0, 0, 1, −5, −7).
std::optional<ContentMatrix> invert_matrix(const ContentMatrix& m) {
  const auto [a, b, c, d, e, f] = m;
  const double det = a * d - b * c;
  if (!(std::fabs(det) >= 1e-12)) return std::nullopt;
  return ContentMatrix{d / det,
                       -b / det,
                       -c / det,
                       a / det,
                       (c * f - d * e) / det,
                       (b * e - a * f) / det};
}

// Errors already of the editor's own type keep their message; any other exception is wrapped as an
// edit error.
std::string editable_content(QPDFObjectHandle page) {
  try {
    return limits::page_content(page);
  } catch (const FolvaneError&) {
    throw;
  } catch (const std::exception& e) {
    throw FolvaneError::edit(std::string("Content-Stream nicht lesbar: ") +
                             failure_text(e));
  }
}

// Only streams before the last are checked, because the last one ends where the whole content
// ends. A Bad token that reaches the end of its stream's data means that stream stops inside a
// token. A Bad token earlier in the stream ends that stream's check. A stream that fails to decode
// is passed over, and a /Contents that is not an array is one stream with nothing to join.
void check_streams_join_at_tokens(QPDFObjectHandle page) {
  QPDFObjectHandle contents = page.getKey("/Contents");
  if (!contents.isArray()) return;
  for (int i = 0; i + 1 < contents.getArrayNItems(); ++i) {
    std::string data;
    if (!limits::decode_stream(contents.getArrayItem(i), data)) continue;
    // Read on its own, the stream ends inside a token: the tokenizer meets
    // its end before the string closes.
    content_tokenizer::Tokenizer tok(data);
    content_tokenizer::Token t;
    while (tok.next(t)) {
      if (t.kind() != content_tokenizer::Kind::Bad) continue;
      if (t.end() < data.size()) break;
      throw FolvaneError::edit(
          "Die Inhaltsströme der Seite teilen eine Zeichenkette zwischen "
          "sich; so kann die Seite nicht bearbeitet werden, ohne zu ändern, "
          "was sie zeigt");
    }
  }
}

std::vector<ContentOperation> parse_content(const std::string& content) {
  return content_tokenizer::read_operations(content);
}

// A Q with no matching q is ignored, and so is a cm with any non-numeric operand among its first
// six. Each cm is put in front of the current matrix (n × current), so it applies before what was
// already in force. Real operands pass through single precision, the precision
// format_content_number writes.
ContentMatrix ctm_before_operation(const std::vector<ContentOperation>& ops,
                                   std::size_t k) {
  ContentMatrix current = kIdentity;
  std::vector<ContentMatrix> stack;
  for (std::size_t i = 0; i < k && i < ops.size(); ++i) {
    const auto& op = ops[i];
    if (op.op == "q") {
      stack.push_back(current);
    } else if (op.op == "Q") {
      if (!stack.empty()) {
        current = stack.back();
        stack.pop_back();
      }
    } else if (op.op == "cm" && op.operands.size() >= 6) {
      ContentMatrix n{};
      bool numeric = true;
      for (int j = 0; j < 6 && numeric; ++j) {
        auto v = op.operands[j];
        if (v.isInteger())
          n[j] = static_cast<double>(v.getIntValue());
        else if (v.isReal())
          n[j] = static_cast<float>(v.getNumericValue());
        else
          numeric = false;
      }
      if (numeric) current = multiply_matrices(n, current);
    }
  }
  return current;
}

// Only stream values whose dictionary has /Subtype /Image are listed; keys keep their leading
// slash.
void collect_image_xobject_names(std::vector<std::string>& names,
                                 QPDFObjectHandle resources) {
  QPDFObjectHandle xobjects = resources.getKey("/XObject");
  if (!xobjects.isDictionary()) return;
  for (const auto& key : xobjects.getKeys()) {
    QPDFObjectHandle value = xobjects.getKey(key);
    if (!value.isStream()) continue;
    QPDFObjectHandle subtype = value.getDict().getKey("/Subtype");
    if (subtype.isName() && subtype.getName() == "/Image") names.push_back(key);
  }
}

bool has_inline_image(const std::string& content) {
  return content_tokenizer::has_inline_image(content);
}

std::string format_content_number(double value) {
  float f = static_cast<float>(value);
  if (f == 0.0f) return "0";
  char buf[128];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// The compressed form is used only when it is at least 20 bytes shorter than the raw content; any
// exception while compressing leaves the data raw.
void replace_page_contents(QPDF& pdf, QPDFObjectHandle page,
                           const std::string& content) {
  if (!page.isDictionary())
    throw FolvaneError::edit(
        "Seitenobjekt nicht änderbar: Seite ist kein Dictionary");
  std::string data = content;
  bool compressed = false;
  try {
    use_best_compression();
    Pl_Buffer sink("content");
    Pl_Flate flate("content", &sink, Pl_Flate::a_deflate);
    flate.write(reinterpret_cast<unsigned char const*>(content.data()),
                content.size());
    flate.finish();
    auto buffer = sink.getBufferSharedPointer();
    if (buffer->getSize() + 19 < content.size()) {
      data.assign(reinterpret_cast<const char*>(buffer->getBuffer()),
                  buffer->getSize());
      compressed = true;
    }
  } catch (const std::exception&) {
    // Stays uncompressed.
  }
  // With no filter given, the raw content is stored as it is; /Contents then names only this one
  // stream.
  QPDFObjectHandle stream = QPDFObjectHandle::newStream(&pdf);
  stream.replaceStreamData(data,
                           compressed
                               ? QPDFObjectHandle::newName("/FlateDecode")
                               : QPDFObjectHandle::newNull(),
                           QPDFObjectHandle::newNull());
  try {
    page.replaceKey("/Contents", stream);
  } catch (const std::exception& e) {
    throw FolvaneError::edit(std::string("Seitenobjekt nicht änderbar: ") +
                             failure_text(e));
  }
}

Bytes transform_image_draw(
    ByteView doc, std::size_t page_index, std::size_t image_ordinal,
    const ContentMatrix& m,
    const std::optional<std::array<double, 2>>& expected_centre) {
  QPDF pdf;
  std::vector<QPDFObjectHandle> pages;
  try {
    read_bytes(pdf, doc);
    page_occurrences::make_listable(pdf);
    pages = pdf.getAllPages();
  } catch (const std::exception& e) {
    throw FolvaneError::edit(std::string("PDF nicht lesbar: ") +
                             failure_text(e));
  }
  if (page_index >= pages.size())
    throw FolvaneError::page_index_out_of_range(page_index, pages.size());
  QPDFObjectHandle page = pages[page_index];

  // Decoding happens before parsing, so a limit or read error stops the call before any counting.
  std::string content = editable_content(page);
  // An inline image holds binary data the parser cannot be trusted to skip;
  // such content is left to PDFium.
  if (has_inline_image(content))
    throw FolvaneError::edit("Content-Stream nur teilweise auswertbar");
  const std::vector<ContentOperation> ops = parse_content(content);
  check_streams_join_at_tokens(page);
  // If parsing yields no operations although the content holds more than whitespace, part of the
  // content was not understood, and the edit is refused.
  if (ops.empty() && std::any_of(content.begin(), content.end(), [](char c) {
        return !is_white(static_cast<unsigned char>(c));
      }))
    throw FolvaneError::edit("Content-Stream nur teilweise auswertbar");

  // A failure while reading resources leaves no names, and the call ends as "not found".
  std::vector<std::string> names;
  try {
    collect_page_names(names, page);
  } catch (const std::exception&) {
    names.clear();
  }
  const auto not_found = [&] {
    return FolvaneError::edit("Bild " + std::to_string(image_ordinal) +
                              " im Content-Stream nicht gefunden");
  };
  if (ops.empty() || names.empty()) throw not_found();

  std::optional<std::size_t> target;
  std::size_t counter = 0;
  // Only Do operators naming an image of the page's resources are counted. For image_ordinal 1,
  // the first such draw raises the counter to 1 and the second becomes the target.
  for (std::size_t k = 0; k < ops.size() && !target; ++k) {
    const auto& op = ops[k];
    if (op.op != "Do" || op.operands.empty()) continue;
    QPDFObjectHandle first = op.operands[0];
    if (!first.isName()) continue;
    const std::string name = first.getName();
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    if (counter == image_ordinal)
      target = k;
    else
      ++counter;
  }
  if (!target) throw not_found();

  // The matrix in force just before the draw maps the image's unit square into user space.
  const ContentMatrix C = ctm_before_operation(ops, *target);
  if (expected_centre) {
    // The image fills the unit square of its placement.
    const double cx = 0.5 * C[0] + 0.5 * C[2] + C[4];
    const double cy = 0.5 * C[1] + 0.5 * C[3] + C[5];
    // Allows half a unit plus 1e-4 of the expected value; a NaN difference counts as far.
    const auto far = [](double a, double b) {
      return !(std::fabs(a - b) <= 0.5 + 1e-4 * std::fabs(b));
    };
    if (far(cx, (*expected_centre)[0]) || far(cy, (*expected_centre)[1]))
      throw FolvaneError::edit("Bild " + std::to_string(image_ordinal) +
                               " im Content-Stream nicht eindeutig zuzuordnen");
  }
  const auto C_inv = invert_matrix(C);
  if (!C_inv) throw FolvaneError::edit("Transformationsmatrix nicht umkehrbar");
  // X = C·m·C⁻¹. Drawn under the CTM C, the image's square goes through X·C = C·m, so it takes its
  // old placement and then m.
  const ContentMatrix X = multiply_matrices(multiply_matrices(C, m), *C_inv);

  // The matrix applies to the image alone: its own save and restore keep
  // whatever is drawn after it where it was.
  const auto& draw = ops[*target];
  // The wrapper opens with the new cm just before the draw's first operand and closes with Q right
  // after its operator. The bytes on either side are copied unchanged.
  std::string cm = "q ";
  for (double v : X) cm += format_content_number(v) + " ";
  cm += "cm\n";
  const std::string_view kept = content;
  std::string rewritten;
  rewritten.reserve(content.size() + cm.size() + 4);
  content_writer::append(rewritten, kept.substr(0, draw.start));
  content_writer::append(rewritten, cm);
  content_writer::append(rewritten,
                         kept.substr(draw.start, draw.end - draw.start));
  content_writer::append(rewritten, "\nQ");
  content_writer::append(rewritten, kept.substr(draw.end));

  replace_page_contents(pdf, page, rewritten);

  try {
    limits::keep_oversized_metadata_stored(pdf);
    QPDFWriter writer(pdf);
    // Every other object is written as it is: no stream is decoded,
    // recompressed or normalised.
    writer.setDecodeLevel(qpdf_dl_none);
    // The content stream is already stored in its final form, so switching off compression and
    // decoding leaves every stream's bytes as they are.
    writer.setCompressStreams(false);
    return write_to_bytes(writer);
  } catch (const std::exception& e) {
    throw FolvaneError::edit(std::string("Speichern fehlgeschlagen: ") +
                             failure_text(e));
  }
}

}  // namespace folvane::editor
