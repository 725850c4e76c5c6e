// The one reader of content streams: tokens as strict readers split them,
// every byte accounted for, inline images, and operations that read as
// qpdf's own content parser reads them, on tricky snippets and on every
// page of a real manual.
#include "objects/content_tokenizer.h"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <string>
#include <vector>

#include "base/qpdf_memory.h"
#include "kit/check.h"
#include "objects/decode_limits.h"

namespace folvane {
namespace {

namespace ct = content_tokenizer;
using namespace std::string_literals;

// "kind:value" of each token ("[" alone for a delimiter), blanks left out.
std::string tokens_of(std::string_view content) {
  // Indexed by the integer value of each token's Kind, so the order of these seventeen labels must
  // follow the enum's order, or every label after a mismatch shifts.
  static const char* names[] = {"int", "real", "name", "str", "bool", "null",
                                "kw",  "[",    "]",    "<<",  ">>",   "{",
                                "}",   "sp",   "cm",   "img", "bad"};
  ct::Tokenizer tokens(content);
  ct::Token t;
  std::string out;
  while (tokens.next(t)) {
    if (!out.empty()) out += ' ';
    out += names[static_cast<int>(t.kind())];
    // Relies on ArrayOpen through BraceClose being contiguous in the enum, matching "[" to "}"
    // here. Those kinds print bare, so an array opener reads "[" and not "[:[".
    const bool delimiter =
        t.kind() >= ct::Kind::ArrayOpen && t.kind() <= ct::Kind::BraceClose;
    if (!delimiter) out += ':' + t.value();
  }
  return out;
}

// Every byte belongs to one token, in order.
void expect_covered(std::string_view content, const std::string& what) {
  // With true, the tokens must also carry the blanks between the others, since their raw text
  // joined together is compared with the whole content below.
  ct::Tokenizer tokens(content, true);
  ct::Token t;
  std::string joined;
  std::size_t at = 0;
  while (tokens.next(t)) {
    // Each token must start where the previous one ended, and the first one at 0, so no byte is
    // skipped or read twice.
    EXPECT_EQ(t.start(), at) << what;
    joined += t.raw();
    at = t.end();
  }
  EXPECT_EQ(joined, content) << what;
}

TEST(ContentTokenizerTest, SplitsAsStrictReadersDoAndCoversEveryByte) {
  const struct {
    std::string content, tokens;
  } cases[] = {
      // Written without blanks, as LibreOffice and PDFium write.
      {"BT/F1 12 Tf 72 700 Td(text)Tj[(a)-20(b)]TJ ET",
       "kw:BT name:/F1 int:12 kw:Tf int:72 int:700 kw:Td str:text kw:Tj [ "
       "str:a int:-20 str:b ] kw:TJ kw:ET"},
      // A number run into an operator is one unknown keyword to every
      // strict reader.
      {"/F2 9.5Tf 0 -1.5TD", "name:/F2 kw:9.5Tf int:0 kw:-1.5TD"},
      {"/A#20B<</C[true null]>>BDC%x\nEMC",
       "name:/A B << name:/C [ bool:true null:null ] >> kw:BDC kw:EMC"},
      {"(a\\)b(c)\\101)'<41 4>\"", "str:a)b(c)A kw:' str:A@ kw:\""},
      // Inline image data holding "EI" that is not its end; the data runs
      // up to the real one, the blank before it included.
      {"q BI /W 4 /H 1 /BPC 8 /CS /G ID \x01"
       "EI\x02\xff EI Q"s,
       "kw:q kw:BI name:/W int:4 name:/H int:1 name:/BPC int:8 name:/CS "
       "name:/G kw:ID img:\x01"
       "EI\x02\xff  kw:EI kw:Q"s},
      {"BI/W 1/H 1/BPC 8/CS/G ID\n\x00"
       "EI"s,
       "kw:BI name:/W int:1 name:/H int:1 name:/BPC int:8 name:/CS name:/G "
       "kw:ID img:\x00 kw:EI"s},
      // Damage: an unbalanced parenthesis, an image without its end.
      {") Tj", "bad:) kw:Tj"},
      {"BI /W 1 ID xyz", "kw:BI name:/W int:1 kw:ID bad:xyz"},
  };
  // Each snippet is checked twice: for the kinds and values it splits into, and for byte coverage
  // with blanks kept.
  for (const auto& c : cases) {
    EXPECT_EQ(tokens_of(c.content), c.tokens) << c.content;
    expect_covered(c.content, c.content);
  }
  ct::Tokenizer tokens("BI /W 1 ID x EI");
  ct::Token t;
  // Skips ahead to the inline image token. If there is none, t keeps the last token read and the
  // image_data check fails.
  while (tokens.next(t) && t.kind() != ct::Kind::InlineImage) {
  }
  EXPECT_TRUE(t.image_data());
  // The raw data keeps the blank after ID and the one before EI. The value drops only the leading
  // blank, so "x " keeps its trailing one.
  EXPECT_EQ(t.raw(), " x ");
  EXPECT_EQ(t.value(), "x ");
}

TEST(ContentTokenizerTest, InlineImageOperator) {
  // BI counts only as a keyword standing alone, even at the very end or right after a delimiter.
  // The refusals put it inside a name, a longer word, a string, a comment or a dictionary key.
  for (const char* yes : {"BI /W 1 ID x EI", "q\nBI\n", "[1]BI(", "BI"})
    EXPECT_TRUE(ct::has_inline_image(yes)) << yes;
  for (const char* no :
       {"/BIG Do", "ABI ", "1 BIx", "B I", "(BI) Tj", "%BI\n", "<</BI 1>>"})
    EXPECT_FALSE(ct::has_inline_image(no)) << no;
}

// What qpdf's content parser reads: each operation as "op[operands]@start-end"
// and whether it warned or threw.
struct Reading {
  // One entry per operator, in the "op[operands]@start-end" form built by QpdfReading::line.
  std::vector<std::string> ops;
  bool damaged = false;
};

// Gathers operands until an operator arrives, then records one line for the whole operation. For
// "1 2 x" the span runs from the offset of "1" to the end of "x".
class QpdfReading : public QPDFObjectHandle::ParserCallbacks {
 public:
  explicit QpdfReading(Reading& out) : out_(out) {}
  void handleObject(QPDFObjectHandle obj, size_t offset,
                    size_t length) override {
    // An empty pending list means this object opens a new operation, so its offset becomes the
    // start of the span.
    if (pending_.empty()) start_ = offset;
    if (!obj.isOperator()) {
      // Inline image data is written as "image:" plus its bytes, the same form line_of uses, so
      // the two readings compare as strings.
      pending_.push_back(obj.isInlineImage()
                             ? "image:" + obj.getInlineImageValue()
                             : obj.unparse());
      return;
    }
    out_.ops.push_back(
        line(obj.getOperatorValue(), pending_, start_, offset + length));
    pending_.clear();
  }
  // Operands left without an operator at the end are dropped, so the trailing "1 2" in one case
  // below yields no line.
  void handleEOF() override {}

  static std::string line(const std::string& op,
                          const std::vector<std::string>& operands,
                          std::size_t start, std::size_t end) {
    std::string s = op + "[";
    for (const auto& o : operands) s += o + ",";
    return s + "]@" + std::to_string(start) + "-" + std::to_string(end);
  }

 private:
  Reading& out_;
  std::vector<std::string> pending_;
  std::size_t start_ = 0;
};

// The scratch document only holds the stream. Warnings are kept off the output but still counted
// by anyWarnings.
Reading qpdf_reading(const std::string& content) {
  Reading r;
  QPDF scratch;
  scratch.emptyPDF();
  scratch.setSuppressWarnings(true);
  try {
    QpdfReading callbacks(r);
    QPDFObjectHandle::parseContentStream(
        QPDFObjectHandle::newStream(&scratch, content), &callbacks);
  } catch (const std::exception&) {
    r.damaged = true;
  }
  // A warning without a throw also counts as damage, so the strict reader has to refuse there as
  // well.
  if (scratch.anyWarnings()) r.damaged = true;
  return r;
}

// Puts the tokenizer's operation in qpdf's line form, so the two vectors can be compared directly.
std::string line_of(ct::Operation& op) {
  std::vector<std::string> operands;
  for (auto& o : op.operands)
    operands.push_back(o.isInlineImage() ? "image:" + o.getInlineImageValue()
                                         : o.unparse());
  return QpdfReading::line(op.op, operands, op.start, op.end);
}

// Strict reading refuses exactly where qpdf's parser warns and otherwise
// reads the same operations; lenient reading reads what it reads.
void expect_read_as_qpdf(const std::string& content, bool lenient,
                         const std::string& what) {
  const Reading want = qpdf_reading(content);
  std::vector<std::string> strict;
  bool refused = false;
  try {
    // Damage has to surface as a FolvaneError whose message contains the phrase checked below.
    for (auto& op : ct::read_operations(content)) strict.push_back(line_of(op));
  } catch (const FolvaneError& e) {
    refused = true;
    EXPECT_NE(std::string(e.what()).find("Content-Stream nicht auswertbar: "),
              std::string::npos)
        << what;
  }
  // Refusal and qpdf's damage must coincide in both directions, and the operations are compared
  // only when nothing was refused.
  EXPECT_EQ(refused, want.damaged) << what;
  if (!refused) {
    EXPECT_EQ(strict, want.ops) << what;
  }
  // The lenient reader runs without a try and must read what qpdf reads even from damaged content.
  if (!lenient) return;
  std::vector<std::string> read;
  ct::for_each_operation(
      content, [&](ct::Operation& op) { read.push_back(line_of(op)); });
  EXPECT_EQ(read, want.ops) << what;
}

TEST(ContentTokenizerTest, OperationsReadAsQpdfsContentParserReadsThem) {
  const struct {
    std::string content;
    // Cleared for the two snippets, 501 nested arrays and a non-name dictionary key, where the
    // lenient reading is not compared with qpdf's.
    bool lenient_same = true;
  } cases[] = {
      {"q 1 0 0 1 5 5 cm/Im1 Do Q BT/F1 12 Tf(a)Tj[(b)-3(c)]TJ ET"},
      {"/OC /L1 BDC <</MCID 3 /A [1 (x) <</B 2>>]>> BDC EMC EMC 1 2"},
      {"0.5 .5 -.5 +1 -0 00012 1. true false null x 1 0 R y"},
      {"[1 x 2] y << /A z >> w"},
      {"q BI /W 6 /H 1 /BPC 8 /CS /G ID \x80 EI \x91\x92 EI Q"s},
      {"BI /W 1 /H 1 ID\nxEI Q BI ID ab EI"},
      // Damage.
      {"1 2 ] x"},
      {"1 { 2 } x"},
      {"q ) /Im1 Do Q"},
      {"<zz> x"},
      {">> x [ 1 >> ] y"},
      {"<< /A 1 /B >> x"},
      {"/A#zz x"},
      {"(abc"},
      {"[1 2"},
      {"<< /A [ >> x"},
      {"BI /W 1 ID\nx"},
      {"1 99999999999999999999 x y"},
      {std::string(501, '[') + std::string(501, ']') + " x", false},
      {"<< 1 /A 2 >> x", false},
  };
  for (const auto& c : cases)
    expect_read_as_qpdf(c.content, c.lenient_same, c.content);
}

TEST(ContentTokenizerTest, EveryPageOfAManualReadsAsQpdfReadsIt) {
  // Depends on this documentation file being installed at this fixed path.
  const Bytes pdf =
      testkit::read_file("/usr/share/doc/texlive-doc/latex/base/classes.pdf");
  QPDF q;
  read_bytes(q, pdf);
  std::size_t pages = 0;
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
    // Each page's joined content is checked against qpdf's reading and for full byte coverage.
    const std::string content = limits::page_content(page.getObjectHandle());
    expect_read_as_qpdf(content, true, "page " + std::to_string(++pages));
    expect_covered(content, "page " + std::to_string(pages));
  }
  // Keeps the test from passing on a file with few or no pages.
  EXPECT_GT(pages, 10u);
}

TEST(ContentTokenizerTest, DecodedJoinsStreamsAsQpdfDoes) {
  QPDF q;
  q.emptyPDF();
  // The streams break an operator and a string across their ends. decoded ends each one with a
  // newline, so "c\nm" forms one operator and the string holds "a\nb".
  auto a = QPDFObjectHandle::newArray(
      {QPDFObjectHandle::newStream(&q, "1 0 0 1 0 0 c"),
       QPDFObjectHandle::newStream(&q, "m (a"),
       QPDFObjectHandle::newStream(&q, "b) Tj")});
  EXPECT_EQ(ct::decoded(a), "1 0 0 1 0 0 c\nm (a\nb) Tj\n");
  auto bad = QPDFObjectHandle::newStream(&q, "q");
  // /Foo is a filter that does not exist, so decoding this stream fails, as does an array item
  // that is no stream at all.
  bad.replaceStreamData("q Q", QPDFObjectHandle::newName("/Foo"),
                        QPDFObjectHandle::newNull());
  EXPECT_THROW(
      ct::decoded(QPDFObjectHandle::newArray({a.getArrayItem(0), bad})),
      std::runtime_error);
  EXPECT_THROW(ct::decoded(QPDFObjectHandle::newArray(
                   {QPDFObjectHandle::newInteger(1)})),
               std::runtime_error);
  // The joined content of a runs past 10 bytes (its first stream alone gives 14), so the bound
  // makes decoded throw FolvaneError.
  limits::ScopedBounds small({.content_bytes = 10});
  EXPECT_THROW(ct::decoded(a), FolvaneError);
}

}  // namespace
}  // namespace folvane
