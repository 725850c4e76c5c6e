// PDF/A export of form buttons and signed documents. A button widget's
// normal appearance is a dictionary of states (a stream is not allowed for
// it); a signature's byte range covers the whole file, which no signature of
// the source can in a copy written anew, so the copy keeps its signature
// fields unsigned. The export's verifier and the test kit's own check both
// find either rule broken in files planted with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "base/qpdf_memory.h"
#include "core/object_fixtures.h"
#include "folvane/objects/pdfa.h"
#include "folvane/sign/crypto.h"
#include "folvane/sign/pdf_signature.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "kit/pdfa_check.h"
#include "kit/sign_kit.h"
#include "objects/pdfa_internal.h"

namespace folvane {
namespace {

using OH = QPDFObjectHandle;

std::string stream_obj(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream";
}

std::unique_ptr<QPDF> parsed(const Bytes& pdf) {
  auto q = std::make_unique<QPDF>();
  q->setSuppressWarnings(true);
  read_bytes(*q, pdf, nullptr, "t");
  return q;
}

std::string data_of(OH stream) {
  auto b = stream.getStreamData(qpdf_dl_all);
  return std::string(reinterpret_cast<const char*>(b->getBuffer()),
                     b->getSize());
}

// The widget of the field with the partial name `name` on the first page.
OH widget_named(QPDF& q, const std::string& name) {
  OH page = q.getAllPages().at(0);
  for (OH a : page.getKey("/Annots").aitems()) {
    OH field = a;
    if (!field.hasKey("/T") && field.getKey("/Parent").isDictionary())
      field = field.getKey("/Parent");
    if (field.getKey("/T").getUTF8Value() == name) return a;
  }
  ADD_FAILURE() << "kein Feld " << name;
  return OH::newNull();
}

std::vector<std::string> matching(const std::vector<std::string>& list,
                                  const std::string& part) {
  std::vector<std::string> out;
  std::copy_if(
      list.begin(), list.end(), std::back_inserter(out),
      [&](const std::string& s) { return s.find(part) != std::string::npos; });
  return out;
}

constexpr const char* kBlueSquare = "0 0 1 rg 0 0 40 40 re f";

// The pixels poppler draws for the strip of the first page from x 90 to
// 460 and y 590 to 650 (user space, one pixel per point).
Bytes poppler_strip(const Bytes& pdf) {
  testkit::TempDir dir;
  const auto file = dir.write("p.pdf", pdf);
  const auto r = testkit::run("pdftoppm -r 72 -x 90 -y 142 -W 370 -H 60 '" +
                              file.string() + "' '" +
                              (dir.path() / "strip").string() + "' 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return testkit::read_file(dir.path() / "strip-1.ppm");
}

// ---- buttons ----

// Buttons as producers leave them: a single appearance stream whatever the
// state, on a check box with a value, one with a state, a push button, the
// widget of a radio group (its type and value on the parent field), and a
// push button without any appearance. Each ends with a dictionary holding
// its one state, the state its /AS names: what the widget showed stays.
TEST(PdfaButtonsTest, ButtonWidgetsGetAStateDictionary) {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [7 0 R 8 0 R 9 0 R "
      "10 0 R 11 0 R] >> >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << "
      "/Font << /F1 5 0 R >> >> /Contents 4 0 R /Annots [7 0 R 8 0 R 9 0 R "
      "12 0 R 11 0 R] >>",
      stream_obj("", "BT /F1 12 Tf 72 750 Td (Schaltflaechen) Tj ET"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 40 40]",
                 kBlueSquare),
      "<< /Type /Annot /Subtype /Widget /FT /Btn /T (Ja) /V /Yes /F 4 /Rect "
      "[100 600 140 640] /AP << /N 6 0 R >> /P 3 0 R >>",
      "<< /Type /Annot /Subtype /Widget /FT /Btn /T (Aus) /AS /Off /F 4 /Rect "
      "[200 600 240 640] /AP << /N 6 0 R >> /P 3 0 R >>",
      "<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 65536 /T (Knopf) /F 4 "
      "/Rect [300 600 340 640] /AP << /N 6 0 R /D 6 0 R >> /P 3 0 R >>",
      "<< /FT /Btn /Ff 49152 /T (Gruppe) /V /Eins /Kids [12 0 R] >>",
      "<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 65536 /T (Ohne) /F 4 "
      "/Rect [100 500 200 530] /MK << /CA (Los) >> /P 3 0 R >>",
      "<< /Type /Annot /Subtype /Widget /Parent 10 0 R /F 4 /Rect [400 600 "
      "440 640] /AP << /N 6 0 R >> /P 3 0 R >>"};
  const Bytes before = testkit::raw_pdf(objects, true);
  const Bytes after = testkit::exported_pdfa(before, "knoepfe");
  auto q = parsed(after);
  const std::vector<std::pair<std::string, std::string>> states = {
      {"Ja", "/Yes"},
      {"Aus", "/Off"},
      {"Knopf", "/Off"},
      {"Gruppe", "/Eins"},
      {"Ohne", "/Off"}};
  for (const auto& [name, state] : states) {
    SCOPED_TRACE(name);
    OH w = widget_named(*q, name);
    OH ap = w.getKey("/AP");
    ASSERT_EQ(ap.getKeys().size(), 1u);
    OH n = ap.getKey("/N");
    ASSERT_TRUE(n.isDictionary() && !n.isStream()) << n.unparse();
    EXPECT_EQ(n.getKeys().size(), 1u) << n.unparse();
    EXPECT_TRUE(w.getKey("/AS").isNameAndEquals(state)) << w.unparse();
    ASSERT_TRUE(n.getKey(state).isStream()) << n.unparse();
    if (name != "Ohne") {
      EXPECT_EQ(data_of(n.getKey(state)), kBlueSquare);
    }
  }
  // Each shows what it showed: poppler draws a lone stream whatever the
  // state, and draws the same after. PDFium, which drew the check boxes'
  // streams not at all, shows every one now.
  EXPECT_EQ(poppler_strip(after), poppler_strip(before));
  for (double x : {120.0, 220.0, 320.0, 420.0})
    EXPECT_TRUE(testkit::is_blue(testkit::page_pixel(after, x, 620))) << x;
}

// A real one: microtype's manual (pdfTeX) switches its layers with a check
// box "Logo" whose normal appearance is one stream.
TEST(PdfaButtonsTest, RealManualsCheckBoxGetsAStateDictionary) {
  const Bytes real = testkit::read_file(
      "/usr/share/doc/texlive-doc/latex/microtype/microtype.pdf");
  auto src = parsed(real);
  const std::string look =
      data_of(widget_named(*src, "Logo").getKey("/AP").getKey("/N"));
  const Bytes after = testkit::exported_pdfa(real, "microtype");
  auto q = parsed(after);
  OH logo = widget_named(*q, "Logo");
  OH n = logo.getKey("/AP").getKey("/N");
  ASSERT_TRUE(n.isDictionary() && !n.isStream()) << n.unparse();
  OH as = logo.getKey("/AS");
  ASSERT_TRUE(as.isName());
  ASSERT_TRUE(n.getKey(as.getName()).isStream());
  EXPECT_EQ(data_of(n.getKey(as.getName())), look);
}

// ---- signatures ----

class PdfaSignaturesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    const auto files = testkit::make_signing_files(dir_->path());
    id_ = new sign::crypto::Pkcs12Identity(sign::crypto::load_pkcs12(
        testkit::read_file(files.modern_p12), testkit::kP12Password));
  }
  static void TearDownTestSuite() {
    delete id_;
    delete dir_;
  }
  static Bytes signed_copy(const Bytes& pdf) {
    return sign::crypto::build_cms_signature(pdf, *id_, {}, std::nullopt);
  }
  static std::string pdfsig(const Bytes& pdf) {
    return testkit::run("pdfsig '" + dir_->write("s.pdf", pdf).string() +
                        "' 2>&1")
        .output;
  }
  // `pdf` written anew by qpdf, as any whole rewrite writes it: the
  // signature values stay as they were, their byte ranges now cover bytes of
  // another file.
  static Bytes rewritten(const Bytes& pdf) {
    auto q = parsed(pdf);
    QPDFWriter w(*q);
    return write_to_bytes(w);
  }
  static std::vector<std::string> verdict(const Bytes& pdf) {
    auto q = parsed(pdf);
    return pdfa::detail::violations(*q, false, pdf);
  }
  static testkit::TempDir* dir_;
  static sign::crypto::Pkcs12Identity* id_;
};
testkit::TempDir* PdfaSignaturesTest::dir_ = nullptr;
sign::crypto::Pkcs12Identity* PdfaSignaturesTest::id_ = nullptr;

// A document signed twice, exported after the user agreed to lose the
// signatures: the copy keeps both fields, unsigned, and nothing of the
// signatures (values, the permissions they grant, the form's flags).
TEST_F(PdfaSignaturesTest, SignedDocumentIsExportedWithItsFieldsUnsigned) {
  Bytes pdf =
      signed_copy(signed_copy(testkit::PdfBuilder().numbered_pages(2).build()));
  ASSERT_NE(pdfsig(pdf).find("Signature #2"), std::string::npos);
  // Permissions granted by the first signature, as certifying signers
  // write them.
  {
    auto q = parsed(pdf);
    OH first = q->getRoot()
                   .getKey("/AcroForm")
                   .getKey("/Fields")
                   .getArrayItem(0)
                   .getKey("/V");
    OH perms = OH::newDictionary();
    perms.replaceKey("/DocMDP", first);
    q->getRoot().replaceKey("/Perms", perms);
    QPDFWriter w(*q);
    pdf = write_to_bytes(w);
  }
  pdfa::Report report;
  const Bytes after = testkit::exported_pdfa(pdf, "signiert", &report);
  EXPECT_EQ(report.signatures_removed, 2);
  EXPECT_NE(pdfa::summary(report).find("2 Signaturen"), std::string::npos)
      << pdfa::summary(report);
  const std::string sigs = pdfsig(after);
  EXPECT_EQ(sigs.find("Signature Validation"), std::string::npos) << sigs;
  std::size_t unsigned_fields = 0;
  for (auto at = sigs.find("is not signed"); at != std::string::npos;
       at = sigs.find("is not signed", at + 1))
    ++unsigned_fields;
  EXPECT_EQ(unsigned_fields, 2u) << sigs;
  auto q = parsed(after);
  OH form = q->getRoot().getKey("/AcroForm");
  ASSERT_EQ(form.getKey("/Fields").getArrayNItems(), 2);
  for (OH field : form.getKey("/Fields").aitems()) {
    EXPECT_TRUE(field.getKey("/FT").isNameAndEquals("/Sig"));
    EXPECT_FALSE(field.hasKey("/V")) << field.unparse();
  }
  EXPECT_FALSE(form.hasKey("/SigFlags"));
  EXPECT_FALSE(q->getRoot().hasKey("/Perms"));
  EXPECT_EQ(testkit::pdftotext(after), testkit::pdftotext(pdf));
}

// The verifier, and the kit's own check, on planted files: a button widget
// with a stream as its normal appearance; a signature whose byte range
// covers part of the file (a signed archive written anew). The signed
// archive as signed passes the signature rule: its range covers it all.
TEST_F(PdfaSignaturesTest, VerifierRefusesPlantedRuleBreaks) {
  const Bytes archive = testkit::exported_pdfa(
      testkit::PdfBuilder().numbered_pages(1).build(), "archiv");

  Bytes button;
  {
    auto q = parsed(archive);
    OH page = q->getAllPages().at(0);
    OH look = q->makeIndirectObject(OH::newStream(q.get(), kBlueSquare));
    look.getDict().replaceKey("/Type", OH::newName("/XObject"));
    look.getDict().replaceKey("/Subtype", OH::newName("/Form"));
    look.getDict().replaceKey("/BBox", OH::parse("[0 0 40 40]"));
    OH w = q->makeIndirectObject(
        OH::parse("<< /Type /Annot /Subtype /Widget /FT /Btn /T (Ja) /V /Yes "
                  "/AS /Yes /F 4 /Rect [100 600 140 640] >>"));
    OH ap = OH::newDictionary();
    ap.replaceKey("/N", look);
    w.replaceKey("/AP", ap);
    w.replaceKey("/P", page);
    OH annots = OH::newArray();
    annots.appendItem(w);
    page.replaceKey("/Annots", annots);
    OH form = OH::newDictionary();
    form.replaceKey("/Fields", annots.shallowCopy());
    q->getRoot().replaceKey("/AcroForm", form);
    QPDFWriter writer(*q);
    button = write_to_bytes(writer);
  }
  EXPECT_EQ(verdict(button), std::vector<std::string>{
                                 "Die Anmerkung vom Typ „Widget“ (Seite 1) hat "
                                 "kein eindeutiges Erscheinungsbild"});
  EXPECT_EQ(testkit::pdfa_facts(button).buttons.size(), 1u);

  const Bytes signed_archive = signed_copy(archive);
  EXPECT_NE(pdfsig(signed_archive).find("Total document signed"),
            std::string::npos);
  EXPECT_EQ(matching(verdict(signed_archive), "Signatur"),
            std::vector<std::string>{});
  EXPECT_EQ(testkit::pdfa_facts(signed_archive).signatures,
            std::vector<std::string>{});
  const Bytes partial = rewritten(signed_archive);
  EXPECT_NE(pdfsig(partial).find("Not total document signed"),
            std::string::npos)
      << pdfsig(partial);
  EXPECT_EQ(matching(verdict(partial), "Signatur"),
            std::vector<std::string>{
                "Die Signatur „Signatur1“ deckt nicht die ganze Datei ab"});
  EXPECT_EQ(testkit::pdfa_facts(partial).signatures.size(), 1u);
  // A document about to be written anew: no signature it holds can cover
  // the file that will be written.
  auto q = parsed(signed_archive);
  EXPECT_EQ(matching(pdfa::detail::violations(*q), "Signatur").size(), 1u);
}

}  // namespace
}  // namespace folvane
