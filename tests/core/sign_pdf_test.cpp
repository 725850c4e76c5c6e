// Signed PDFs as other programs see them: pdfsig, openssl cms and qpdf read
// our signatures, and our verifier reads theirs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <sstream>
#include <string>

#include "folvane/base/error.h"
#include "folvane/sign/pdf_signature.h"
#include "folvane/sign/timestamp.h"
#include "folvane/sign/verify.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "kit/reader_disagreement.h"
#include "kit/sign_kit.h"
#include "objects/incremental_update.h"
#include "sign/der.h"

namespace folvane {
namespace {

using namespace sign::crypto;
using testkit::kP12Password;

class SignPdfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    files_ =
        new testkit::SigningFiles(testkit::make_signing_files(dir_->path()));
    id_ = new Pkcs12Identity(
        load_pkcs12(testkit::read_file(files_->modern_p12), kP12Password));
    // The test CA is trusted only where it is placed as an anchor.
    std::filesystem::create_directories(dir_->path() / "anchors");
    std::filesystem::copy_file(files_->ca_cert,
                               dir_->path() / "anchors" / "ca.pem");
  }
  static TrustAnchors trusted() {
    return {false, {(dir_->path() / "anchors").string()}};
  }
  static std::vector<SignatureValidation> validate(
      const Bytes& pdf, const std::string& password = {}) {
    return validate_pdf_signatures(pdf, password, trusted());
  }
  static void TearDownTestSuite() {
    delete id_;
    delete files_;
    delete dir_;
  }

  // A classic file as the kit writes it, and the same rewritten with object
  // streams and a cross-reference stream, as most current files are.
  static Bytes classic() {
    return testkit::PdfBuilder().numbered_pages(3).build();
  }
  static Bytes with_object_streams() {
    const auto in = dir_->write("classic.pdf", classic());
    const auto out = dir_->path() / "objstm.pdf";
    const auto r = testkit::run("qpdf --object-streams=generate '" +
                                in.string() + "' '" + out.string() + "' 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return testkit::read_file(out);
  }

  static std::string pdfsig(const Bytes& pdf) {
    const auto p = dir_->write("pdfsig.pdf", pdf);
    return testkit::run("pdfsig '" + p.string() + "' 2>&1").output;
  }

  struct Parts {
    std::uint64_t r[4] = {0, 0, 0, 0};
    Bytes cms;
    Bytes signed_bytes;
  };
  // The last signature value of a file, read through qpdf.
  static Parts parts_of(const Bytes& pdf) {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("s", reinterpret_cast<const char*>(pdf.data()),
                        pdf.size());
    QPDFObjectHandle fields = q.getRoot().getKey("/AcroForm").getKey("/Fields");
    QPDFObjectHandle v =
        fields.getArrayItem(fields.getArrayNItems() - 1).getKey("/V");
    Parts p;
    for (int i = 0; i < 4; ++i)
      p.r[i] = static_cast<std::uint64_t>(
          v.getKey("/ByteRange").getArrayItem(i).getIntValue());
    const std::string c = v.getKey("/Contents").getStringValue();
    const Bytes all(c.begin(), c.end());
    const auto e = sign::der::read(all);
    p.cms.assign(all.begin(), all.begin() + static_cast<long>(e.size));
    p.signed_bytes.assign(pdf.begin(), pdf.begin() + p.r[1]);
    p.signed_bytes.insert(p.signed_bytes.end(), pdf.begin() + p.r[2],
                          pdf.begin() + p.r[2] + p.r[3]);
    return p;
  }

  static void expect_valid_everywhere(const Bytes& pdf,
                                      const std::string& label) {
    SCOPED_TRACE(label);
    const auto check = testkit::run(
        "qpdf --check '" + dir_->write("check.pdf", pdf).string() + "' 2>&1");
    EXPECT_EQ(check.exit_code, 0) << check.output;
    const std::string sig = pdfsig(pdf);
    EXPECT_NE(sig.find("Signature Validation: Signature is Valid."),
              std::string::npos)
        << sig;
    EXPECT_NE(sig.find("Total document signed"), std::string::npos) << sig;
    const Parts p = parts_of(pdf);
    EXPECT_EQ(p.r[0], 0u);
    EXPECT_EQ(p.r[2] + p.r[3], pdf.size());
    const auto cms =
        testkit::openssl_cms_verify(dir_->path(), p.cms, p.signed_bytes);
    EXPECT_EQ(cms.exit_code, 0) << cms.output;
    EXPECT_EQ(testkit::engine().page_count(pdf), 3u);
  }

  static testkit::TempDir* dir_;
  static testkit::SigningFiles* files_;
  static Pkcs12Identity* id_;
};
testkit::TempDir* SignPdfTest::dir_ = nullptr;
testkit::SigningFiles* SignPdfTest::files_ = nullptr;
Pkcs12Identity* SignPdfTest::id_ = nullptr;

TEST_F(SignPdfTest, SignedFilesAreValidForEveryReader) {
  for (const auto& [label, doc] :
       {std::pair{"classic", classic()},
        std::pair{"object streams", with_object_streams()}}) {
    const Bytes signed_pdf = build_cms_signature(
        doc, *id_, {"Freigabe", "Berlin", "erika@example.org"}, std::nullopt);
    ASSERT_TRUE(std::equal(doc.begin(), doc.end(), signed_pdf.begin()));
    expect_valid_everywhere(signed_pdf, label);

    const auto records = validate(signed_pdf);
    ASSERT_EQ(records.size(), 1u) << label;
    const SignatureValidation& v = records[0];
    EXPECT_TRUE(v.signature_valid);
    EXPECT_FALSE(v.tampered);
    EXPECT_TRUE(v.cert_valid);
    EXPECT_EQ(v.signer_name, "Erika Mustermann");
    ASSERT_TRUE(v.sign_date.has_value());
    EXPECT_EQ(v.sign_date->size(), 17u);  // D:YYYYMMDDHHMMSSZ
    ASSERT_EQ(v.cert_chain.size(), 2u);
    EXPECT_EQ(v.cert_chain[0].subject, "Erika Mustermann");
    EXPECT_EQ(v.cert_chain[1].subject, "Folvane Test CA");
    EXPECT_TRUE(v.cert_chain[1].is_self_signed);
    EXPECT_EQ(
        v.messages,
        (std::vector<std::string>{
            "Kryptografische Signatur gültig", "Zertifikat zeitlich gültig",
            "Zertifikat vertrauenswürdig (Kette endet bei einer "
            "vertrauenswürdigen Stelle)",
            "Zertifikatskette: 2 Zertifikate", "Root-CA ist selbstsigniert"}));
  }
}

TEST_F(SignPdfTest, ChangedBytesAreReportedByUsAndByPdfsig) {
  const Bytes signed_pdf =
      build_cms_signature(with_object_streams(), *id_, {}, std::nullopt);
  Bytes flipped = signed_pdf;
  flipped[20] ^= 0x01;  // inside the first range, in the header comment
  const auto records = validate(flipped);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].signature_valid);
  EXPECT_TRUE(records[0].tampered);
  EXPECT_EQ(records[0].messages.front(),
            "Kryptografische Signatur UNGÜLTIG — Dokument möglicherweise "
            "verändert");
  EXPECT_EQ(records[0].signer_name, "Erika Mustermann");
  const std::string sig = pdfsig(flipped);
  EXPECT_EQ(sig.find("Signature is Valid."), std::string::npos) << sig;
  EXPECT_NE(sig.find("Signature Validation:"), std::string::npos) << sig;
}

TEST_F(SignPdfTest, LaterRevisionsThatOnlySignKeepEarlierSignaturesValid) {
  for (const auto& [label, doc] :
       {std::pair{"classic", classic()},
        std::pair{"object streams", with_object_streams()}}) {
    SCOPED_TRACE(label);
    const Bytes once = build_cms_signature(doc, *id_, {}, std::nullopt);
    // Validation data stored for the signatures (added, and extended after
    // the second signature), a second signature, then an update that carries
    // the catalog again without changing anything: no earlier signature is
    // affected, as pdfsig says too.
    const auto with_store = [](const Bytes& in, int certificates) {
      QPDF q;
      q.setSuppressWarnings(true);
      q.processMemoryFile("s", reinterpret_cast<const char*>(in.data()),
                          in.size());
      QPDFObjectHandle root = q.getRoot();
      QPDFObjectHandle dss = root.getKey("/DSS");
      if (!dss.isDictionary()) {
        dss = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
        root.replaceKey("/DSS", dss);
      }
      QPDFObjectHandle certs = QPDFObjectHandle::newArray();
      for (int i = 0; i < certificates; ++i)
        certs.appendItem(
            QPDFObjectHandle::newStream(&q, std::string(40 + i, 'c')));
      dss.replaceKey("/Certs", certs);
      return append_incremental_update(in, q,
                                       {root.getObjGen(), dss.getObjGen()})
          .bytes;
    };
    const Bytes twice = build_cms_signature(with_store(once, 1), *id_,
                                            {"Zweite", {}, {}}, std::nullopt);
    // Metadata rewritten as a signing program saves it (nothing draws it).
    const auto with_metadata = [](const Bytes& in) {
      QPDF q;
      q.setSuppressWarnings(true);
      q.processMemoryFile("s", reinterpret_cast<const char*>(in.data()),
                          in.size());
      QPDFObjectHandle root = q.getRoot();
      root.replaceKey("/Metadata",
                      q.makeIndirectObject(QPDFObjectHandle::newStream(
                          &q, "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>")));
      return append_incremental_update(in, q, {root.getObjGen()}).bytes;
    };
    const Bytes resaved =
        append_unchanged_update(with_metadata(with_store(twice, 2)), "");
    const std::string sig = pdfsig(resaved);
    EXPECT_EQ(sig.find("Signature is Invalid"), std::string::npos) << sig;
    const auto both = validate(resaved);
    ASSERT_EQ(both.size(), 2u);
    for (const auto& v : both) {
      EXPECT_TRUE(v.signature_valid);
      EXPECT_FALSE(v.tampered) << v.messages[1];
      EXPECT_TRUE(v.cert_valid);
    }
    EXPECT_EQ(both[0].messages[1],
              "Nach dem Signieren wurden nur weitere Signaturen angefügt");
  }
}

// A byte range that stops short of the file's end makes the value fail; the
// record then says nothing about revisions "after signing", which a value
// that holds over no bytes cannot vouch for.
TEST_F(SignPdfTest, ShortenedByteRangesAreInvalidAndNothingElse) {
  for (const auto& [label, doc] :
       {std::pair{"classic", classic()},
        std::pair{"object streams", with_object_streams()}}) {
    SCOPED_TRACE(label);
    Bytes pdf = build_cms_signature(doc, *id_, {}, std::nullopt);
    const Parts p = parts_of(pdf);
    const auto field = [](std::uint64_t n) {
      const std::string t = std::to_string(n);
      return std::string(10 - t.size(), '0') + t;
    };
    const std::string range =
        "[" + field(p.r[0]) + " " + field(p.r[1]) + " " + field(p.r[2]) + " ";
    const std::string text(pdf.begin(), pdf.end());
    const std::size_t at = text.rfind(range + field(p.r[3]) + "]");
    ASSERT_NE(at, std::string::npos);
    for (const std::uint64_t cut : {std::uint64_t{40}, p.r[3] - 1}) {
      const std::string shorter = field(p.r[3] - cut);
      std::copy(shorter.begin(), shorter.end(),
                pdf.begin() + static_cast<long>(at + range.size()));
      const auto records = validate(pdf);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_FALSE(records[0].signature_valid);
      EXPECT_TRUE(records[0].tampered);
      EXPECT_EQ(records[0].messages,
                (std::vector<std::string>{
                    "Kryptografische Signatur UNGÜLTIG — Dokument "
                    "möglicherweise verändert",
                    "Zertifikat zeitlich gültig",
                    "Zertifikat vertrauenswürdig (Kette endet bei einer "
                    "vertrauenswürdigen Stelle)",
                    "Zertifikatskette: 2 Zertifikate",
                    "Root-CA ist selbstsigniert"}));
    }
  }
}

TEST_F(SignPdfTest, LaterRevisionsThatChangeTheDocumentAreReported) {
  const Bytes once = build_cms_signature(classic(), *id_, {}, std::nullopt);
  // Each change appended as an update after the signature.
  const struct {
    const char* label;
    std::function<std::vector<QPDFObjGen>(QPDF&)> change;
  } cases[] = {
      {"page content",
       [](QPDF& q) {
         QPDFObjectHandle page = q.getAllPages().at(0);
         QPDFObjectHandle c = page.getKey("/Contents");
         c.replaceStreamData("BT /F1 24 Tf 10 10 Td (Anders) Tj ET",
                             QPDFObjectHandle::newNull(),
                             QPDFObjectHandle::newNull());
         return std::vector<QPDFObjGen>{c.getObjGen()};
       }},
      {"a highlight",
       [](QPDF& q) {
         QPDFObjectHandle page = q.getAllPages().at(1);
         QPDFObjectHandle annot = q.makeIndirectObject(QPDFObjectHandle::parse(
             "<< /Type /Annot /Subtype /Highlight /Rect [0 0 10 10] >>"));
         page.replaceKey("/Annots", QPDFObjectHandle::newArray({annot}));
         return std::vector<QPDFObjGen>{page.getObjGen()};
       }},
      {"a rotation",
       [](QPDF& q) {
         QPDFObjectHandle page = q.getAllPages().at(2);
         page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
         return std::vector<QPDFObjGen>{page.getObjGen()};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("s", reinterpret_cast<const char*>(once.data()),
                        once.size());
    const Bytes changed = append_incremental_update(once, q, c.change(q)).bytes;
    const auto records = validate(changed);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].signature_valid);
    EXPECT_TRUE(records[0].tampered);
    EXPECT_EQ(records[0].messages[1],
              "Dokument wurde nach dem Signieren verändert (Signatur deckt "
              "nicht die ganze Datei ab)");
  }
}

// Updates crafted the way published attacks on PDF signatures craft them:
// the signed bytes stay intact, and what the whole file shows is forged.
// Each must be "changed after signing", as pdfsig reports "Not total
// document signed", and each forgery must really show (else the case would
// test nothing).
class SignatureAttackTest : public SignPdfTest {
 protected:
  static constexpr const char* kForged = "HACKED 1000000 EUR";

  static std::unique_ptr<QPDF> model(const Bytes& pdf) {
    auto q = std::make_unique<QPDF>();
    q->setSuppressWarnings(true);
    q->processMemoryFile("s", reinterpret_cast<const char*>(pdf.data()),
                         pdf.size());
    return q;
  }
  static QPDFObjectHandle forged_content(QPDF& q) {
    return QPDFObjectHandle::newStream(
        &q, std::string("BT /F1 12 Tf 20 60 Td (") + kForged + ") Tj ET");
  }
  // `pdf` with an update made on its object model by `change`, which
  // names the existing objects it changed.
  static Bytes updated(
      const Bytes& pdf,
      const std::function<std::vector<QPDFObjGen>(QPDF&)>& change) {
    auto q = model(pdf);
    return append_incremental_update(pdf, *q, change(*q)).bytes;
  }
  // Where object `og` is defined in `pdf` now (a file with classic tables).
  static std::uint64_t offset_of(const Bytes& pdf, QPDFObjGen og) {
    const auto table = model(pdf)->getXRefTable();
    return static_cast<std::uint64_t>(table.at(og).getOffset());
  }
  // An update of nothing but a cross-reference section: it points objects
  // at definitions already in the file, and may name another catalog.
  static Bytes xref_only(const Bytes& pdf,
                         const std::map<int, std::uint64_t>& offsets,
                         std::optional<QPDFObjGen> root = std::nullopt) {
    auto q = model(pdf);
    const std::string text(pdf.begin(), pdf.end());
    const std::size_t at = text.rfind("startxref");
    const std::string prev =
        text.substr(at + 10, text.find_first_of("\r\n", at + 10) - at - 10);
    QPDFObjectHandle trailer = q->getTrailer();
    const QPDFObjGen r = root.value_or(trailer.getKey("/Root").getObjGen());
    std::string s = "xref\n";
    for (const auto& [number, offset] : offsets) {
      std::string o = std::to_string(offset);
      s += std::to_string(number) + " 1\n" + std::string(10 - o.size(), '0') +
           o + " 00000 n\r\n";
    }
    long long size = trailer.getKey("/Size").getIntValue();
    if (!offsets.empty())
      size = std::max<long long>(size, offsets.rbegin()->first + 1);
    s += "trailer\n<< /Size " + std::to_string(size) + " /Root " +
         std::to_string(r.getObj()) + " 0 R /Prev " + prev +
         " >>\nstartxref\n" + std::to_string(pdf.size()) + "\n%%EOF\n";
    Bytes out = pdf;
    out.insert(out.end(), s.begin(), s.end());
    return out;
  }
  static Bytes signed_copy(const Bytes& pdf) {
    return build_cms_signature(pdf, *id_, {}, std::nullopt);
  }
  // A new catalog whose page tree leads to one page that shows the forgery;
  // it shares the form `acroform` (and with it the signature fields).
  static QPDFObjectHandle forged_catalog(QPDF& q, QPDFObjectHandle acroform) {
    QPDFObjectHandle page = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 200 300] /Resources << /Font << /F1 "
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>"));
    page.replaceKey("/Contents", q.makeIndirectObject(forged_content(q)));
    QPDFObjectHandle pages = q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Pages /Count 1 >>"));
    pages.replaceKey("/Kids", QPDFObjectHandle::newArray({page}));
    page.replaceKey("/Parent", pages);
    QPDFObjectHandle root =
        q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Catalog >>"));
    root.replaceKey("/Pages", pages);
    root.replaceKey("/AcroForm", acroform);
    return root;
  }
};

TEST_F(SignatureAttackTest, ForgedLaterRevisionsAreChangedAfterSigning) {
  const Bytes base = classic();
  const auto base_model = model(base);
  QPDFObjectHandle page_one = base_model->getAllPages().at(0);
  const QPDFObjGen content = page_one.getKey("/Contents").getObjGen();
  const QPDFObjGen first_page = page_one.getObjGen();
  const struct {
    const char* label;
    bool text_shows;  // whether the forged text is page text of the file
    std::function<Bytes()> attack;
  } cases[] = {
      {"incremental: a new catalog in the trailer", true,
       [&] {
         return updated(signed_copy(base), [](QPDF& q) {
           q.getTrailer().replaceKey(
               "/Root", forged_catalog(q, q.getRoot().getKey("/AcroForm")));
           return std::vector<QPDFObjGen>{};
         });
       }},
      {"incremental: a new page", true,
       [&] {
         return updated(signed_copy(base), [](QPDF& q) {
           QPDFObjectHandle pages = q.getRoot().getKey("/Pages");
           QPDFObjectHandle page = q.makeIndirectObject(
               QPDFObjectHandle(q.getAllPages().at(0)).shallowCopy());
           page.replaceKey("/Contents",
                           q.makeIndirectObject(forged_content(q)));
           pages.getKey("/Kids").appendItem(page);
           pages.replaceKey("/Count", QPDFObjectHandle::newInteger(4));
           return std::vector<QPDFObjGen>{pages.getObjGen()};
         });
       }},
      {"incremental: an overlay annotation", false,
       [&] {
         return updated(signed_copy(base), [](QPDF& q) {
           QPDFObjectHandle page = q.getAllPages().at(0);
           QPDFObjectHandle ap = q.makeIndirectObject(forged_content(q));
           ap.getDict().replaceKey("/BBox",
                                   QPDFObjectHandle::parse("[0 0 200 300]"));
           ap.getDict().replaceKey("/Subtype",
                                   QPDFObjectHandle::newName("/Form"));
           ap.getDict().replaceKey(
               "/Resources",
               QPDFObjectHandle::parse(
                   "<< /Font << /F1 << /Type /Font /Subtype /Type1 "
                   "/BaseFont /Helvetica >> >> >>"));
           QPDFObjectHandle annot = q.makeIndirectObject(
               QPDFObjectHandle::parse("<< /Type /Annot /Subtype /FreeText "
                                       "/Rect [0 0 200 300] /F 4 "
                                       "/DA (/F1 12 Tf) >>"));
           annot.replaceKey("/AP", QPDFObjectHandle::newDictionary());
           annot.getKey("/AP").replaceKey("/N", ap);
           page.replaceKey("/Annots", QPDFObjectHandle::newArray({annot}));
           return std::vector<QPDFObjGen>{page.getObjGen()};
         });
       }},
      {"validation data: page content listed as the OCSP responses", true,
       [&] {
         return updated(signed_copy(base), [&](QPDF& q) {
           QPDFObjectHandle c = q.getObject(content);
           c.replaceStreamData(
               std::string("BT /F1 12 Tf 20 60 Td (") + kForged + ") Tj ET",
               QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
           QPDFObjectHandle dss =
               q.makeIndirectObject(QPDFObjectHandle::parse("<< /Certs [] >>"));
           dss.replaceKey("/OCSPs", c);
           q.getRoot().replaceKey("/DSS", dss);
           return std::vector<QPDFObjGen>{content, q.getRoot().getObjGen()};
         });
       }},
      {"shadow hide: the overlay's page pointed back at its earlier bytes",
       true,
       [&] {
         // Signed: the forged text under a white cover. Afterwards the
         // page points at its definition from before the cover.
         const Bytes forged = updated(base, [&](QPDF& q) {
           q.getObject(content).replaceStreamData(
               std::string("BT /F1 12 Tf 20 60 Td (") + kForged + ") Tj ET",
               QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
           return std::vector<QPDFObjGen>{content};
         });
         const std::uint64_t uncovered = offset_of(forged, first_page);
         const Bytes covered = updated(forged, [&](QPDF& q) {
           QPDFObjectHandle page = q.getObject(first_page);
           QPDFObjectHandle cover = q.makeIndirectObject(
               QPDFObjectHandle::newStream(&q, "1 g 0 0 200 300 re f"));
           page.replaceKey("/Contents", QPDFObjectHandle::newArray(
                                            {page.getKey("/Contents"), cover}));
           return std::vector<QPDFObjGen>{first_page};
         });
         return xref_only(signed_copy(covered),
                          {{first_page.getObj(), uncovered}});
       }},
      {"shadow replace: the content pointed at a definition prepared "
       "before signing",
       true,
       [&] {
         const Bytes prepared = updated(base, [&](QPDF& q) {
           q.getObject(content).replaceStreamData(
               std::string("BT /F1 12 Tf 20 60 Td (") + kForged + ") Tj ET",
               QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
           return std::vector<QPDFObjGen>{content};
         });
         const std::uint64_t shadow = offset_of(prepared, content);
         const Bytes honest = updated(prepared, [&](QPDF& q) {
           q.getObject(content).replaceStreamData(
               "BT /F1 12 Tf 20 20 Td (Seite 1) Tj ET",
               QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
           return std::vector<QPDFObjGen>{content};
         });
         return xref_only(signed_copy(honest), {{content.getObj(), shadow}});
       }},
      {"shadow hide-and-replace: a catalog prepared before signing", true,
       [&] {
         QPDFObjGen hidden;
         const Bytes prepared = updated(base, [&](QPDF& q) {
           QPDFObjectHandle form = q.makeIndirectObject(
               QPDFObjectHandle::parse("<< /Fields [] >>"));
           q.getRoot().replaceKey("/AcroForm", form);
           hidden = forged_catalog(q, form).getObjGen();
           return std::vector<QPDFObjGen>{q.getRoot().getObjGen()};
         });
         // The section names the hidden catalog where it already is.
         return xref_only(signed_copy(prepared),
                          {{hidden.getObj(), offset_of(prepared, hidden)}},
                          hidden);
       }},
      {"incremental: the signed field's appearance redrawn", false,
       [&] {
         return updated(signed_copy(base), [](QPDF& q) {
           QPDFObjectHandle field = q.getRoot()
                                        .getKey("/AcroForm")
                                        .getKey("/Fields")
                                        .getArrayItem(0);
           QPDFObjectHandle ap = q.makeIndirectObject(forged_content(q));
           ap.getDict().replaceKey("/BBox",
                                   QPDFObjectHandle::parse("[0 0 200 300]"));
           ap.getDict().replaceKey("/Subtype",
                                   QPDFObjectHandle::newName("/Form"));
           field.replaceKey("/AP", QPDFObjectHandle::newDictionary());
           field.getKey("/AP").replaceKey("/N", ap);
           return std::vector<QPDFObjGen>{field.getObjGen()};
         });
       }},
      {"a damaged section that readers repair in different ways", true,
       [&] {
         // No entries at all: qpdf rebuilds the table from the bytes,
         // poppler takes the trailer's catalog.
         QPDFObjGen hidden;
         const Bytes prepared = updated(base, [&](QPDF& q) {
           QPDFObjectHandle form = q.makeIndirectObject(
               QPDFObjectHandle::parse("<< /Fields [] >>"));
           q.getRoot().replaceKey("/AcroForm", form);
           hidden = forged_catalog(q, form).getObjGen();
           return std::vector<QPDFObjGen>{q.getRoot().getObjGen()};
         });
         return xref_only(signed_copy(prepared), {}, hidden);
       }},
      {"shadow: an annotation referred to before signing, defined after", false,
       [&] {
         QPDFObjGen dangling;
         const Bytes prepared = updated(base, [&](QPDF& q) {
           QPDFObjectHandle page = q.getObject(first_page);
           const int size =
               static_cast<int>(q.getTrailer().getKey("/Size").getIntValue());
           dangling = QPDFObjGen(size + 40, 0);
           page.replaceKey("/Annots",
                           QPDFObjectHandle::parse(
                               &q, "[" + std::to_string(size + 40) + " 0 R]"));
           return std::vector<QPDFObjGen>{first_page};
         });
         Bytes out = signed_copy(prepared);
         const std::uint64_t at = out.size();
         const std::string def =
             std::to_string(dangling.getObj()) +
             " 0 obj\n<< /Type /Annot /Subtype /FreeText /Rect [0 0 200 300] "
             "/F 4 /DA (/F1 12 Tf) /Contents (" +
             kForged + ") >>\nendobj\n";
         out.insert(out.end(), def.begin(), def.end());
         return xref_only(out, {{dangling.getObj(), at}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes forged = c.attack();
    const auto records = validate(forged);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].signature_valid);
    EXPECT_TRUE(records[0].tampered);
    EXPECT_EQ(records[0].messages[1],
              "Dokument wurde nach dem Signieren verändert (Signatur deckt "
              "nicht die ganze Datei ab)");
    const std::string sig = pdfsig(forged);
    EXPECT_NE(sig.find("Not total document signed"), std::string::npos) << sig;
    if (c.text_shows) {
      EXPECT_NE(testkit::pdftotext(forged).find(kForged), std::string::npos);
    }
  }
}

// Widgets appended to a signed form after signing. A widget draws what the
// signature of its own field vouches for, so one counts as a signature
// added only where it brings a new value that signs it; a widget of the
// signed field, a signature widget without a value and one borrowing the
// signed value all paint over the signed text unsigned.
class LaterWidgetTest : public SignatureAttackTest {
 protected:
  static constexpr const char* kAmount = "Betrag 9999 EUR";

  // A one-page form, the amount at (72, 720), signed once.
  static Bytes signed_form() {
    testkit::PageSpec page;
    page.texts.push_back({72, 720, 12, "Betrag 100 EUR"});
    const Bytes form = testkit::PdfBuilder()
                           .page(page)
                           .field({testkit::FieldSpec::Kind::Text,
                                   "Name",
                                   0,
                                   {72, 600, 272, 620},
                                   "Erika"})
                           .build();
    return signed_copy(form);
  }
  // A white box over the signed amount with another amount in it.
  static QPDFObjectHandle cover(QPDF& q) {
    QPDFObjectHandle ap = q.makeIndirectObject(QPDFObjectHandle::newStream(
        &q, std::string("1 g 0 0 240 40 re f 0 g BT /F1 12 Tf 12 15 Td (") +
                kAmount + ") Tj ET"));
    ap.getDict().replaceKey(
        "/Resources",
        QPDFObjectHandle::parse("<< /Font << /F1 << /Type /Font /Subtype "
                                "/Type1 /BaseFont /Helvetica >> >> >>"));
    ap.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    ap.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 240 40]"));
    return ap;
  }
  // A widget over the amount showing `cover`, with `entries` (PDF syntax),
  // put on the page; in the form's /Fields too when `field`.
  static QPDFObjectHandle add_widget(QPDF& q, const std::string& entries,
                                     bool field,
                                     std::vector<QPDFObjGen>& changed) {
    QPDFObjectHandle page = q.getAllPages().at(0);
    QPDFObjectHandle w = q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Widget /Rect [60 "
                                "705 300 745] /F 4 " +
                                entries + " >>"));
    w.replaceKey("/AP", QPDFObjectHandle::newDictionary());
    w.getKey("/AP").replaceKey("/N", cover(q));
    w.replaceKey("/P", page);
    QPDFObjectHandle annots = page.getKey("/Annots");
    annots.appendItem(w);
    changed.push_back(annots.isIndirect() ? annots.getObjGen()
                                          : page.getObjGen());
    if (field) {
      QPDFObjectHandle form = q.getRoot().getKey("/AcroForm");
      form.getKey("/Fields").appendItem(w);
      changed.push_back(form.getKey("/Fields").isIndirect()
                            ? form.getKey("/Fields").getObjGen()
                            : form.getObjGen());
    }
    return w;
  }
  static QPDFObjectHandle last_signature_field(QPDF& q) {
    QPDFObjectHandle fields = q.getRoot().getKey("/AcroForm").getKey("/Fields");
    for (int i = fields.getArrayNItems() - 1; i >= 0; --i)
      if (fields.getArrayItem(i).getKey("/V").isDictionary() &&
          fields.getArrayItem(i).getKey("/FT").isName())
        return fields.getArrayItem(i);
    return QPDFObjectHandle::newNull();
  }

  // Signs `pdf` as programs with visible signatures do: `place(q, value)`
  // puts the new signature value into a field with an appearance and names
  // the objects it changed; the value then covers the whole file.
  // `kind` and `value_of` (the value for the covered bytes) make it a
  // document time stamp or any other kind of signature value.
  static Bytes sign_visibly(
      const Bytes& pdf,
      const std::function<std::vector<QPDFObjGen>(QPDF&, QPDFObjectHandle)>&
          place,
      const std::string& kind =
          "/Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached",
      const std::function<Bytes(const Bytes&)>& value_of = {}) {
    auto q = model(pdf);
    QPDFObjectHandle value =
        q->makeIndirectObject(QPDFObjectHandle::newDictionary());
    const std::vector<QPDFObjGen> changed = place(*q, value);
    const std::string range = "[0000000000 0000000000 0000000000 0000000000]";
    const std::string head =
        "<< " + kind + " /ByteRange " + range + " /Contents <";
    const std::size_t hex = 16384;
    const std::string text = head + std::string(hex, '0') + "> >>";
    IncrementalUpdate u = append_incremental_update(
        pdf, *q, changed, {{value.getObjGen(), text}});
    Bytes& out = u.bytes;
    const std::uint64_t body = u.objects.at(value.getObjGen()).body_offset;
    const std::uint64_t lt = body + head.size() - 1;
    const std::uint64_t after = lt + hex + 2;
    const auto digits = [](std::uint64_t n) {
      const std::string t = std::to_string(n);
      return std::string(10 - t.size(), '0') + t;
    };
    const std::string filled = "[" + digits(0) + " " + digits(lt) + " " +
                               digits(after) + " " +
                               digits(out.size() - after) + "]";
    std::copy(filled.begin(), filled.end(),
              out.begin() +
                  static_cast<long>(body + head.size() - 12 - range.size()));
    Bytes covered(out.begin(), out.begin() + static_cast<long>(lt));
    covered.insert(covered.end(), out.begin() + static_cast<long>(after),
                   out.end());
    const Bytes cms = value_of ? value_of(covered)
                               : build_cms_signed_data(signer_for(*id_),
                                                       covered, std::nullopt);
    static const char* hexdigits = "0123456789ABCDEF";
    std::size_t at = lt + 1;
    for (std::uint8_t b : cms) {
      out[at++] = static_cast<std::uint8_t>(hexdigits[b >> 4]);
      out[at++] = static_cast<std::uint8_t>(hexdigits[b & 15]);
    }
    return std::move(out);
  }
  // `pdf` with a later signature by `who` whose widget draws another
  // amount over the signed one.
  static Bytes signed_over_by(const Bytes& pdf, const Pkcs12Identity& who) {
    return sign_visibly(
        pdf,
        [](QPDF& q, QPDFObjectHandle value) {
          std::vector<QPDFObjGen> changed;
          QPDFObjectHandle w =
              add_widget(q, "/FT /Sig /T (Darueber)", true, changed);
          w.replaceKey("/V", value);
          return changed;
        },
        "/Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached",
        [&](const Bytes& covered) {
          return build_cms_signed_data(signer_for(who), covered, std::nullopt);
        });
  }
  static Bytes with_visible_signature(const Bytes& pdf) {
    return sign_visibly(pdf, [](QPDF& q, QPDFObjectHandle value) {
      std::vector<QPDFObjGen> changed;
      QPDFObjectHandle w =
          add_widget(q, "/FT /Sig /T (Sichtbar)", true, changed);
      w.replaceKey("/V", value);
      return changed;
    });
  }

  static void expect_all_valid(const Bytes& pdf, std::size_t count) {
    const auto records = validate(pdf);
    ASSERT_EQ(records.size(), count);
    for (const auto& v : records) {
      EXPECT_TRUE(v.signature_valid) << v.messages[0];
      EXPECT_FALSE(v.tampered) << v.messages[1];
    }
    if (count > 1) {
      EXPECT_EQ(records[0].messages[1],
                "Nach dem Signieren wurden nur weitere Signaturen angefügt");
    }
    const std::string sig = pdfsig(pdf);
    EXPECT_EQ(sig.find("Signature is Invalid"), std::string::npos) << sig;
    EXPECT_NE(sig.find("Total document signed"), std::string::npos) << sig;
  }
};

TEST_F(LaterWidgetTest, GenuineLaterSignaturesKeepTheFirstOneValid) {
  const Bytes once = signed_form();
  expect_all_valid(once, 1);
  // Ours (an invisible widget), then one with an appearance over the page.
  const Bytes twice = signed_copy(once);
  expect_all_valid(twice, 2);
  const Bytes visible = with_visible_signature(once);
  expect_all_valid(visible, 2);
  expect_all_valid(signed_copy(visible), 3);
  // A signature field prepared before the first signature, signed later:
  // it gains its value and its appearance in the second signer's revision.
  const Bytes prepared = signed_copy(updated(signed_form(), [](QPDF& q) {
    std::vector<QPDFObjGen> changed;
    QPDFObjectHandle w = add_widget(q, "/FT /Sig /T (Leer)", true, changed);
    w.removeKey("/AP");
    return changed;
  }));
  const Bytes filled = sign_visibly(prepared, [](QPDF& q,
                                                 QPDFObjectHandle value) {
    QPDFObjectHandle fields = q.getRoot().getKey("/AcroForm").getKey("/Fields");
    QPDFObjectHandle empty;
    for (QPDFObjectHandle f : fields.aitems())
      if (f.getKey("/T").isString() && f.getKey("/T").getUTF8Value() == "Leer")
        empty = f;
    empty.replaceKey("/V", value);
    empty.replaceKey("/AP", QPDFObjectHandle::newDictionary());
    empty.getKey("/AP").replaceKey("/N", cover(q));
    return std::vector<QPDFObjGen>{empty.getObjGen()};
  });
  expect_all_valid(filled, 3);
  // The same with the field and its widget as two objects: the field gains
  // the value, its widget the appearance.
  const Bytes prepared_kid = signed_copy(updated(signed_form(), [](QPDF& q) {
    std::vector<QPDFObjGen> changed;
    QPDFObjectHandle w = add_widget(q, "", false, changed);
    w.removeKey("/AP");
    QPDFObjectHandle field = q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /FT /Sig /T (Leer) >>"));
    field.replaceKey("/Kids", QPDFObjectHandle::newArray());
    field.getKey("/Kids").appendItem(w);
    w.replaceKey("/Parent", field);
    QPDFObjectHandle fields = q.getRoot().getKey("/AcroForm").getKey("/Fields");
    fields.appendItem(field);
    changed.push_back(fields.isIndirect()
                          ? fields.getObjGen()
                          : q.getRoot().getKey("/AcroForm").getObjGen());
    return changed;
  }));
  const Bytes filled_kid =
      sign_visibly(prepared_kid, [](QPDF& q, QPDFObjectHandle value) {
        QPDFObjectHandle fields =
            q.getRoot().getKey("/AcroForm").getKey("/Fields");
        for (QPDFObjectHandle f : fields.aitems()) {
          if (!f.getKey("/T").isString() ||
              f.getKey("/T").getUTF8Value() != "Leer")
            continue;
          f.replaceKey("/V", value);
          QPDFObjectHandle w = f.getKey("/Kids").getArrayItem(0);
          w.replaceKey("/AP", QPDFObjectHandle::newDictionary());
          w.getKey("/AP").replaceKey("/N", cover(q));
          return std::vector<QPDFObjGen>{f.getObjGen(), w.getObjGen()};
        }
        return std::vector<QPDFObjGen>{};
      });
  // (pdfsig reads a signature field whose widget is a kid of its own as not
  // signed, so only our reading is compared here.)
  const auto records = validate(filled_kid);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& v : records) {
    EXPECT_TRUE(v.signature_valid) << v.messages[0];
    EXPECT_FALSE(v.tampered) << v.messages[1];
  }
}

TEST_F(LaterWidgetTest, DocumentTimeStampsAreSignaturesAdded) {
  testkit::LocalTsa tsa(dir_->path());
  const sign::timestamp::TsaSettings settings{tsa.url(), 15};
  // A time stamp of the whole file in an invisible field of its own, as
  // archiving programs append it after the signatures; `token_of` gives its
  // value for the covered bytes.
  const auto stamp = [](const Bytes& pdf,
                        const std::function<Bytes(const Bytes&)>& token_of) {
    return sign_visibly(
        pdf,
        [](QPDF& q, QPDFObjectHandle value) {
          std::vector<QPDFObjGen> changed;
          QPDFObjectHandle w =
              add_widget(q, "/FT /Sig /T (Archiv)", true, changed);
          w.removeKey("/AP");
          w.replaceKey("/Rect", QPDFObjectHandle::parse("[0 0 0 0]"));
          w.replaceKey("/V", value);
          return changed;
        },
        "/Type /DocTimeStamp /Filter /Adobe.PPKLite /SubFilter "
        "/ETSI.RFC3161",
        token_of);
  };
  const Bytes stamped = stamp(signed_form(), [&](const Bytes& covered) {
    return sign::timestamp::request_timestamp(covered, settings).token;
  });
  // A stamp adds a signature only when its authority is trusted: until its
  // certificate is an anchor, what it appended is a change after the first
  // signature.
  const auto untrusted = validate(stamped);
  ASSERT_EQ(untrusted.size(), 2u);
  EXPECT_TRUE(untrusted[0].tampered);
  EXPECT_EQ(untrusted[0].messages[2],
            "Später angefügte Signatur von „Folvane Test TSA“ ist nicht "
            "vertrauenswürdig — was sie anfügt, gilt als Veränderung");
  // The stamp's own record says one thing: an authority not trusted
  // confirms no state of the document.
  EXPECT_FALSE(untrusted[1].cert_valid);
  EXPECT_EQ(untrusted[1].messages.back(),
            "Dokument-Zeitstempel (RFC 3161): Zeitstempelstelle nicht "
            "vertrauenswürdig — bestätigt keinen Stand des Dokuments");
  std::filesystem::copy_file(dir_->path() / "tsa.pem",
                             dir_->path() / "anchors" / "tsa.pem",
                             std::filesystem::copy_options::overwrite_existing);
  const auto records = validate(stamped);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& v : records) {
    EXPECT_TRUE(v.signature_valid) << v.messages[0];
    EXPECT_FALSE(v.tampered) << v.messages[1];
  }
  EXPECT_EQ(records[0].messages[1],
            "Nach dem Signieren wurden nur weitere Signaturen angefügt");
  EXPECT_EQ(records[1].messages.back(),
            "Dokument-Zeitstempel (RFC 3161): bestätigt den Stand des "
            "Dokuments zur Zeit des Zeitstempels");
  // pdfsig reads the first signature as valid too (the stamp itself is a
  // kind it does not check).
  const std::string sig = pdfsig(stamped);
  EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
  EXPECT_EQ(sig.find("Signature is Invalid"), std::string::npos) << sig;
  // A signed time stamp over other bytes is no time stamp of this file: it
  // is invalid, and the field it adds is a change after the first signature.
  const Bytes other = stamp(signed_form(), [&](const Bytes& covered) {
    Bytes changed = covered;
    changed.back() ^= 1;
    return sign::timestamp::request_timestamp(changed, settings).token;
  });
  const auto forged = validate(other);
  ASSERT_EQ(forged.size(), 2u);
  EXPECT_FALSE(forged[1].signature_valid);
  EXPECT_TRUE(forged[0].tampered);
  // It confirms no state of the document, and says so.
  EXPECT_EQ(forged[1].messages.back(),
            "Dokument-Zeitstempel (RFC 3161): ungültig — bestätigt keinen "
            "Stand des Dokuments");
  // An edit after the stamp still changes what both of them cover.
  const Bytes edited = updated(stamped, [](QPDF& q) {
    QPDFObjectHandle page = q.getAllPages().at(0);
    page.replaceKey("/Contents", forged_content(q));
    return std::vector<QPDFObjGen>{page.getObjGen()};
  });
  const auto after_edit = validate(edited);
  ASSERT_EQ(after_edit.size(), 2u);
  for (const auto& v : after_edit) EXPECT_TRUE(v.tampered);
  EXPECT_EQ(after_edit[1].messages.back(),
            "Dokument-Zeitstempel (RFC 3161): bestätigt den vorliegenden "
            "Stand des Dokuments nicht");
}

TEST_F(LaterWidgetTest, WidgetsWithoutASignatureOfTheirOwnAreChanges) {
  const struct {
    const char* label;
    std::function<std::vector<QPDFObjGen>(QPDF&)> change;
    bool needs_appearance = false;  // of the last signature
  } cases[] = {
      {"a new widget of the signed field",
       [](QPDF& q) {
         std::vector<QPDFObjGen> changed;
         QPDFObjectHandle w = add_widget(q, "", false, changed);
         w.replaceKey("/Parent", last_signature_field(q));
         return changed;
       }},
      {"a signature widget without a value",
       [](QPDF& q) {
         std::vector<QPDFObjGen> changed;
         add_widget(q, "/FT /Sig /T (Neu)", true, changed);
         return changed;
       }},
      {"a new field with the signed field's value",
       [](QPDF& q) {
         std::vector<QPDFObjGen> changed;
         QPDFObjectHandle w = add_widget(q, "/FT /Sig /T (Neu)", true, changed);
         w.replaceKey("/V", last_signature_field(q).getKey("/V"));
         return changed;
       }},
      {"the visible signature's appearance drawn anew",
       [](QPDF& q) {
         QPDFObjectHandle field = last_signature_field(q);
         field.getKey("/AP").replaceKey("/N", cover(q));
         return std::vector<QPDFObjGen>{field.getObjGen()};
       },
       true},
  };
  const Bytes once = signed_form();
  // Alone after the first signature, and after genuine later ones: every
  // signature before the widget is changed.
  const struct {
    const char* label;
    Bytes pdf;
    bool visible;
  } bases[] = {
      {"signed once", once, false},
      {"signed twice", signed_copy(once), false},
      {"signed visibly", with_visible_signature(once), true},
  };
  for (const auto& base : bases) {
    for (const auto& c : cases) {
      if (c.needs_appearance && !base.visible) continue;
      SCOPED_TRACE(std::string(base.label) + ": " + c.label);
      const Bytes forged = updated(base.pdf, c.change);
      const auto records = validate(forged);
      ASSERT_EQ(records.size(), validate(base.pdf).size());
      for (const auto& v : records) {
        EXPECT_TRUE(v.signature_valid) << v.messages[0];
        EXPECT_TRUE(v.tampered) << v.messages[1];
      }
      EXPECT_EQ(records[0].messages[1],
                "Dokument wurde nach dem Signieren verändert (Signatur deckt "
                "nicht die ganze Datei ab)");
      const std::string sig = pdfsig(forged);
      EXPECT_EQ(sig.find("Total document signed"), std::string::npos) << sig;
      // The forgery shows (poppler draws each of these widgets).
      EXPECT_NE(testkit::pdftotext(forged).find("9999"), std::string::npos);
    }
  }
}

// A later signature vouches for what it adds only where it would show as
// sound itself: a valid value by anybody's self-made root, or by a
// certificate that expired long ago though it chains to the trusted root,
// may draw anything over the page.
TEST_F(LaterWidgetTest, OnlySoundSignaturesAddSignatures) {
  const Bytes once = signed_form();
  const struct {
    std::filesystem::path p12;
    std::string signer;
    std::string why;
    // The root that makes the signer trusted, where it is not.
    std::optional<std::filesystem::path> root;
  } cases[] = {
      {files_->rogue_p12, "Mallory Fremd",
       " ist nicht vertrauenswürdig — was sie anfügt, gilt als Veränderung",
       files_->rogue_ca_cert},
      {files_->expired_issued_p12, "Erika Abgelaufen",
       ": ihr Zertifikat ist nicht mehr oder noch nicht gültig — was sie "
       "anfügt, gilt als Veränderung",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signer);
    const Bytes forged = signed_over_by(
        once, load_pkcs12(testkit::read_file(c.p12), kP12Password));
    // The forgery shows: poppler draws the widget's text, and PDFium's page
    // is no longer the one signed.
    EXPECT_NE(testkit::pdftotext(forged).find("9999"), std::string::npos);
    EXPECT_NE(testkit::engine().render_page_to_png(forged, 0, 200),
              testkit::engine().render_page_to_png(once, 0, 200));
    const auto records = validate(forged);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].signature_valid);
    EXPECT_TRUE(records[0].cert_valid);
    EXPECT_TRUE(records[0].tampered);
    EXPECT_EQ(std::vector<std::string>(records[0].messages.begin(),
                                       records[0].messages.begin() + 3),
              (std::vector<std::string>{
                  "Kryptografische Signatur gültig",
                  "Dokument wurde nach dem Signieren verändert (Signatur deckt "
                  "nicht die ganze Datei ab)",
                  "Später angefügte Signatur von „" + c.signer + "“" + c.why}));
    // The later signature itself holds over the whole file; its signer
    // does not show as sound.
    EXPECT_TRUE(records[1].signature_valid);
    EXPECT_FALSE(records[1].tampered);
    EXPECT_FALSE(records[1].cert_valid);
    EXPECT_EQ(records[1].signer_name, c.signer);
    // pdfsig checks each value over its own bytes and judges no revision:
    // both valid, the first "not total document signed".
    const std::string sig = pdfsig(forged);
    EXPECT_EQ(sig.find("Signature is Invalid"), std::string::npos) << sig;
    EXPECT_NE(sig.find("Not total document signed"), std::string::npos) << sig;
    if (!c.root) continue;
    // With the signer's root among the anchors the same bytes are a
    // signature added, and the first signature stands.
    const std::filesystem::path both = dir_->path() / "both-roots";
    std::filesystem::create_directories(both);
    std::filesystem::copy_file(
        files_->ca_cert, both / "ca.pem",
        std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(
        *c.root, both / "rogue.pem",
        std::filesystem::copy_options::overwrite_existing);
    const auto trusting = validate_pdf_signatures(forged, "", {false, {both}});
    ASSERT_EQ(trusting.size(), 2u);
    EXPECT_FALSE(trusting[0].tampered) << trusting[0].messages[1];
    EXPECT_EQ(trusting[0].messages[1],
              "Nach dem Signieren wurden nur weitere Signaturen angefügt");
  }
}

// Updates that define an object anew where readers part ways. PDFium, like
// mutool and ghostscript, takes an object number's newest cross-reference
// entry whatever generation it names; qpdf keys its entries by number and
// generation, so that to it `4 1 obj` after `4 0 obj` is another object and
// `4 0 R` still leads to the old one (poppler holds a reference to its
// generation too and shows such pages empty). Every update made here changes
// what PDFium shows and reads of the signed page, and must make the signature
// "changed".
class RedefinitionTest : public LaterWidgetTest {
 protected:
  enum class Section { Table, Stream, Hybrid };
  enum class Way { GenerationRaised, FreedThenReused, InObjectStream };
  static constexpr std::pair<Way, const char*> kWays[] = {
      {Way::GenerationRaised, "generation raised"},
      {Way::FreedThenReused, "freed, then reused"},
      {Way::InObjectStream, "in a new object stream"}};
  static constexpr std::pair<Section, const char*> kSections[] = {
      {Section::Table, "table"},
      {Section::Stream, "cross-reference stream"},
      {Section::Hybrid, "hybrid /XRefStm"}};
  // An entry of an appended section: an object written at the end of the
  // file, one in the section's new object stream (`packed`, generation 0),
  // or a number freed (no body).
  struct Def {
    int number;
    int gen;
    std::string body;
    bool packed = false;
  };

  static std::string stream_body(const std::string& data,
                                 const std::string& entries = "") {
    return "<< " + entries + "/Length " + std::to_string(data.size()) +
           " >>\nstream\n" + data + "\nendstream";
  }
  static std::string padded(std::uint64_t n, std::size_t width) {
    const std::string t = std::to_string(n);
    return std::string(width > t.size() ? width - t.size() : 0, '0') + t;
  }
  static std::uint64_t last_startxref(const Bytes& pdf) {
    const std::string tail(
        pdf.end() - static_cast<long>(std::min<std::size_t>(pdf.size(), 1024)),
        pdf.end());
    return std::stoull(tail.substr(tail.rfind("startxref") + 9));
  }

  // `pdf` with one more revision holding `defs`, listed in a section of
  // `kind`: a classic table, a cross-reference stream, or a table that
  // lists only a stream named by /XRefStm, which lists the rest.
  static Bytes append_section(const Bytes& pdf, const std::vector<Def>& defs,
                              Section kind) {
    auto q = model(pdf);
    long long size = q->getTrailer().getKey("/Size").getIntValue();
    const std::string root = q->getTrailer().getKey("/Root").unparse();
    const std::string prev = std::to_string(last_startxref(pdf));
    Bytes out = pdf;
    if (out.back() != '\n') out.push_back('\n');
    const auto put = [&out](const std::string& s) {
      out.insert(out.end(), s.begin(), s.end());
    };
    struct Row {
      long long number;
      int type;
      std::uint64_t f2;
      int f3;
    };
    std::vector<Row> rows;
    std::vector<const Def*> packed;
    for (const Def& d : defs) {
      size = std::max<long long>(size, d.number + 1);
      if (d.body.empty()) {
        rows.push_back({d.number, 0, 0, d.gen});
      } else if (d.packed) {
        packed.push_back(&d);
      } else {
        rows.push_back({d.number, 1, out.size(), d.gen});
        put(std::to_string(d.number) + " " + std::to_string(d.gen) + " obj\n" +
            d.body + "\nendobj\n");
      }
    }
    if (!packed.empty()) {
      const long long s = size++;
      std::string head, data;
      for (std::size_t i = 0; i < packed.size(); ++i) {
        head += std::to_string(packed[i]->number) + " " +
                std::to_string(data.size()) + " ";
        data += packed[i]->body + "\n";
        rows.push_back({packed[i]->number, 2, static_cast<std::uint64_t>(s),
                        static_cast<int>(i)});
      }
      rows.push_back({s, 1, out.size(), 0});
      put(std::to_string(s) + " 0 obj\n" +
          stream_body(head + data,
                      "/Type /ObjStm /N " + std::to_string(packed.size()) +
                          " /First " + std::to_string(head.size()) + " ") +
          "\nendobj\n");
    }
    const auto by_number = [](const Row& a, const Row& b) {
      return a.number < b.number;
    };
    const auto xref_stream = [&](std::vector<Row> rs,
                                 const std::string& entries) {
      const long long x = size++;
      const std::uint64_t at = out.size();
      rs.push_back({x, 1, at, 0});
      std::sort(rs.begin(), rs.end(), by_number);
      std::string data, index;
      for (const Row& r : rs) {
        index += std::to_string(r.number) + " 1 ";
        data += static_cast<char>(r.type);
        for (int b = 7; b >= 0; --b)
          data += static_cast<char>((r.f2 >> (8 * b)) & 0xff);
        data += static_cast<char>((r.f3 >> 8) & 0xff);
        data += static_cast<char>(r.f3 & 0xff);
      }
      put(std::to_string(x) + " 0 obj\n" +
          stream_body(data, "/Type /XRef /Size " + std::to_string(size) +
                                " /W [1 8 2] /Index [" + index + "] " +
                                entries) +
          "\nendobj\n");
      return std::pair{x, at};
    };
    if (kind == Section::Stream) {
      const auto [x, at] =
          xref_stream(rows, "/Root " + root + " /Prev " + prev + " ");
      put("startxref\n" + std::to_string(at) + "\n%%EOF\n");
      return out;
    }
    EXPECT_TRUE(packed.empty() || kind == Section::Hybrid);
    std::vector<Row> table = rows;
    std::string more;
    if (kind == Section::Hybrid) {
      const auto [x, at] = xref_stream(rows, "");
      table = {{x, 1, at, 0}};
      more = " /XRefStm " + std::to_string(at);
    }
    std::sort(table.begin(), table.end(), by_number);
    const std::uint64_t xref_at = out.size();
    std::string s = "xref\n";
    for (const Row& r : table)
      s += std::to_string(r.number) + " 1\n" + padded(r.f2, 10) + " " +
           padded(static_cast<std::uint64_t>(r.f3), 5) +
           (r.type == 0 ? " f\r\n" : " n\r\n");
    s += "trailer\n<< /Size " + std::to_string(size) + " /Root " + root +
         " /Prev " + prev + more + " >>\nstartxref\n" +
         std::to_string(xref_at) + "\n%%EOF\n";
    put(s);
    return out;
  }

  // The object stream holding `og` in `q`, if any.
  static std::optional<int> holder_of(QPDF& q, QPDFObjGen og) {
    const auto table = q.getXRefTable();
    const auto e = table.find(og);
    if (e == table.end() || e->second.getType() != 2) return std::nullopt;
    return e->second.getObjStreamNumber();
  }
  // The body of object stream `number` with the text of object `member`
  // replaced by `text`; every other member keeps its place.
  static std::string objstm_with(QPDF& q, int number, int member,
                                 const std::string& text) {
    QPDFObjectHandle s = q.getObject(number, 0);
    std::shared_ptr<Buffer> b = s.getStreamData();
    const std::string data(reinterpret_cast<const char*>(b->getBuffer()),
                           b->getSize());
    const auto n =
        static_cast<std::size_t>(s.getDict().getKey("/N").getIntValue());
    const auto first =
        static_cast<std::size_t>(s.getDict().getKey("/First").getIntValue());
    std::istringstream head(data.substr(0, first));
    std::vector<std::pair<int, std::size_t>> items(n);
    for (auto& [num, off] : items) head >> num >> off;
    std::string new_head, new_data;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t end =
          i + 1 < n ? first + items[i + 1].second : data.size();
      new_head += std::to_string(items[i].first) + " " +
                  std::to_string(new_data.size()) + " ";
      new_data += items[i].first == member
                      ? text + "\n"
                      : data.substr(first + items[i].second,
                                    end - first - items[i].second);
    }
    return stream_body(new_head + new_data,
                       "/Type /ObjStm /N " + std::to_string(n) + " /First " +
                           std::to_string(new_head.size()) + " ");
  }

  // The updates that redefine object `og` of `q` as `body` the given way,
  // each a list of entries; `fresh` (new objects it refers to) go with the
  // last. An object held in an object stream is redefined by redefining
  // its stream.
  static std::vector<std::vector<Def>> redefinition(QPDF& q, QPDFObjGen og,
                                                    const std::string& body,
                                                    Way way,
                                                    std::vector<Def> fresh) {
    std::vector<std::vector<Def>> updates;
    if (way == Way::InObjectStream) {
      fresh.push_back({og.getObj(), 0, body, true});
      return {fresh};
    }
    Def target{og.getObj(), og.getGen() + 1, body};
    if (const auto holder = holder_of(q, og))
      target = {*holder, 1, objstm_with(q, *holder, og.getObj(), body)};
    if (way == Way::FreedThenReused)
      updates.push_back({{target.number, target.gen, ""}});
    fresh.push_back(target);
    updates.push_back(fresh);
    return updates;
  }
};

TEST_F(RedefinitionTest, ObjectsAreComparedAsTheRendererReadsThem) {
  const std::string forged_text =
      std::string("BT /F1 12 Tf 72 720 Td (") + kAmount + ") Tj ET";
  testkit::PageSpec page;
  page.texts.push_back({72, 720, 12, "Betrag 100 EUR"});
  const Bytes form = testkit::PdfBuilder().page(page).build();
  const Bytes packed_form = [&] {
    const auto in = dir_->write("form.pdf", form);
    const auto out = dir_->path() / "form-objstm.pdf";
    const auto r = testkit::run("qpdf --object-streams=generate '" +
                                in.string() + "' '" + out.string() + "' 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return testkit::read_file(out);
  }();
  enum class Target { Content, Page, PageTree };
  const struct {
    const char* label;
    Bytes signed_pdf;
  } bases[] = {{"classic", signed_copy(form)},
               {"object streams", signed_copy(packed_form)}};
  const std::pair<Target, const char*> targets[] = {
      {Target::Content, "the page's content"},
      {Target::Page, "the page"},
      {Target::PageTree, "the page tree"}};
  for (const auto& base : bases) {
    const Bytes before_png =
        testkit::engine().render_page_to_png(base.signed_pdf, 0, 120);
    for (const auto& [target, target_label] : targets) {
      for (const auto& [way, way_label] : kWays) {
        if (way == Way::InObjectStream && target == Target::Content) continue;
        for (const auto& [section, section_label] : kSections) {
          if (way == Way::InObjectStream && section == Section::Table) continue;
          const std::string label = std::string(base.label) + ", " +
                                    target_label + ", " + way_label + ", " +
                                    section_label;
          SCOPED_TRACE(label);
          auto q = model(base.signed_pdf);
          QPDFObjectHandle page1 = q->getAllPages().at(0);
          const auto fresh = [&] {
            return q->makeIndirectObject(QPDFObjectHandle::newDictionary());
          };
          std::vector<std::vector<Def>> updates;
          if (target == Target::Content) {
            updates = redefinition(*q, page1.getKey("/Contents").getObjGen(),
                                   stream_body(forged_text), way, {});
          } else if (target == Target::Page) {
            QPDFObjectHandle content = fresh();
            QPDFObjectHandle copy = page1.shallowCopy();
            copy.replaceKey("/Contents", content);
            updates = redefinition(
                *q, page1.getObjGen(), copy.unparse(), way,
                {{content.getObjGen().getObj(), 0, stream_body(forged_text)}});
          } else {
            QPDFObjectHandle pages = q->getRoot().getKey("/Pages");
            // In the packed file the tree is a member of an object stream,
            // which is redefined to redefine it.
            EXPECT_EQ(holder_of(*q, pages.getObjGen()).has_value(),
                      std::string(base.label) == "object streams");
            QPDFObjectHandle content = fresh();
            QPDFObjectHandle new_page = fresh();
            QPDFObjectHandle copy = page1.shallowCopy();
            copy.removeKey("/Annots");
            copy.replaceKey("/Contents", content);
            copy.replaceKey("/Parent", pages);
            QPDFObjectHandle tree = pages.shallowCopy();
            tree.replaceKey("/Kids", QPDFObjectHandle::newArray({new_page}));
            tree.replaceKey("/Count", QPDFObjectHandle::newInteger(1));
            updates = redefinition(
                *q, pages.getObjGen(), tree.unparse(), way,
                {{content.getObjGen().getObj(), 0, stream_body(forged_text)},
                 {new_page.getObjGen().getObj(), 0, copy.unparse()}});
          }
          Bytes forged = base.signed_pdf;
          for (const auto& defs : updates)
            forged = append_section(forged, defs, section);

          const bool shows =
              testkit::engine().render_page_to_png(forged, 0, 120) !=
                  before_png &&
              testkit::engine().extract_page_text(forged, 0).find("9999") !=
                  std::string::npos;
          const auto records = validate(forged);
          ASSERT_EQ(records.size(), 1u);
          EXPECT_TRUE(shows);
          EXPECT_TRUE(records[0].signature_valid);
          EXPECT_TRUE(records[0].tampered) << records[0].messages[1];
          EXPECT_EQ(records[0].messages[1],
                    "Dokument wurde nach dem Signieren verändert (Signatur "
                    "deckt nicht die ganze Datei ab)");
          // pdfsig checks the value over its bytes and judges no revision:
          // valid, and "Not total document signed", for every file here.
          const std::string sig = pdfsig(forged);
          EXPECT_NE(sig.find("Signature is Valid."), std::string::npos) << sig;
          EXPECT_NE(sig.find("Not total document signed"), std::string::npos)
              << sig;
        }
      }
    }
  }
}

// The same sections written before signing are what the signer saw: later
// signatures keep such a signature valid, whichever way its file defined
// its objects.
TEST_F(RedefinitionTest, GenuineLaterSignaturesAfterEveryKindOfSection) {
  testkit::PageSpec page;
  page.texts.push_back({72, 720, 12, "Betrag 100 EUR"});
  const Bytes form = testkit::PdfBuilder().page(page).build();
  for (const auto& [way, way_label] : kWays) {
    for (const auto& [section, section_label] : kSections) {
      if (way == Way::InObjectStream && section == Section::Table) continue;
      SCOPED_TRACE(std::string(way_label) + ", " + section_label);
      auto q = model(form);
      QPDFObjectHandle page1 = q->getAllPages().at(0);
      QPDFObjectHandle content =
          q->makeIndirectObject(QPDFObjectHandle::newDictionary());
      QPDFObjectHandle copy = page1.shallowCopy();
      copy.replaceKey("/Contents", content);
      Bytes prepared = form;
      for (const auto& defs : redefinition(
               *q, page1.getObjGen(), copy.unparse(), way,
               {{content.getObjGen().getObj(), 0,
                 stream_body(
                     "BT /F1 12 Tf 72 720 Td (Betrag 200 EUR) Tj ET")}}))
        prepared = append_section(prepared, defs, section);
      const Bytes once = signed_copy(prepared);
      const Bytes twice = signed_copy(once);
      EXPECT_NE(testkit::engine().extract_page_text(twice, 0).find("200"),
                std::string::npos);
      const auto records = validate(twice);
      ASSERT_EQ(records.size(), 2u);
      for (const auto& v : records) {
        EXPECT_TRUE(v.signature_valid) << v.messages[0];
        EXPECT_FALSE(v.tampered) << v.messages[1];
      }
      EXPECT_EQ(records[0].messages[1],
                "Nach dem Signieren wurden nur weitere Signaturen angefügt");
    }
  }
}

// Files readers read differently (kit/reader_disagreement.h), each with a
// forged content after a signed revision; and the last section spelled
// every way, after a forged content no section lists. PDFium's page is the
// oracle: wherever it is not the page signed, the first signature does not
// read unchanged; and every construction changes what some reader shows
// (MuPDF repairs a padded header, a rebuilding reader takes a definition no
// section lists), so none reads as "only signatures added".
TEST_F(SignatureAttackTest, WhereReadersPartWaysNoForgeryReadsAsSigned) {
  const std::string forged = testkit::text_payload(kForged);
  const auto check = [&](const Bytes& signed_pdf, const Bytes& file,
                         bool pdfium_draws) {
    std::optional<bool> differs;
    try {
      differs = testkit::engine().render_page_to_png(file, 0, 72) !=
                testkit::engine().render_page_to_png(signed_pdf, 0, 72);
    } catch (const FolvaneError&) {
      // A page PDFium is not let to draw shows nothing signed either.
    }
    if (pdfium_draws) {
      EXPECT_TRUE(differs.value_or(true));
    }
    std::vector<SignatureValidation> records;
    try {
      records = validate(file);
    } catch (const FolvaneError&) {
      // No signature read at all is no signature read as unchanged.
      return;
    }
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records[0].tampered) << records[0].messages[1];
    EXPECT_NE(records[0].messages[1],
              "Nach dem Signieren wurden nur weitere Signaturen angefügt");
  };
  for (const bool packed : {false, true}) {
    const std::string form = packed ? "object streams: " : "classic: ";
    const Bytes base = testkit::disagreement_base("Betrag 100 EUR", packed);
    for (const testkit::Disagreement& d : testkit::disagreements()) {
      SCOPED_TRACE(form + d.name);
      const Bytes signed_pdf = signed_copy(d.prepare(base, forged));
      check(signed_pdf, d.make(signed_pdf, forged), d.pdfium_draws);
    }
    const Bytes signed_pdf = signed_copy(base);
    for (const testkit::Spelling& s : testkit::section_spellings()) {
      SCOPED_TRACE(form + s.name);
      check(signed_pdf, s.make(signed_pdf, forged), false);
    }
  }
}

// A document signed twice and rebuilt from its pages (metadata removal)
// keeps the two signature widgets without the form that listed them: both
// signatures are still in the file, as other validators find them, and
// both are listed, as no longer valid.
TEST_F(SignPdfTest, EverySignatureTheFileHoldsIsListed) {
  const Bytes twice = build_cms_signature(
      build_cms_signature(classic(), *id_, {"Erste", {}, {}}, std::nullopt),
      *id_, {"Zweite", {}, {}}, std::nullopt);
  const Bytes stripped = testkit::engine().strip_metadata(twice);
  const std::string sig = pdfsig(stripped);
  std::size_t found = 0;
  for (auto at = sig.find("Signature #"); at != std::string::npos;
       at = sig.find("Signature #", at + 1))
    ++found;
  const auto records = validate(stripped);
  EXPECT_EQ(records.size(), found) << sig;
  EXPECT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_TRUE(!r.signature_valid || r.tampered) << r.messages.front();
    EXPECT_FALSE(r.cert_valid && r.signature_valid && !r.tampered);
  }
}

// What a write keeps of the signatures of the files a document stood for:
// only bytes that start with what a signature covers, carry its value and
// add nothing after it but signatures.
TEST_F(LaterWidgetTest, WrittenBytesKeepOnlySignaturesTheyCarryUnchanged) {
  const Bytes once = signed_form();
  const Bytes twice = signed_copy(once);
  const Bytes rewritten = [&] {
    auto q = model(once);
    QPDFWriter w(*q);
    w.setOutputMemory();
    w.write();
    std::shared_ptr<Buffer> b = w.getBufferSharedPointer();
    return Bytes(b->getBuffer(), b->getBuffer() + b->getSize());
  }();
  const Bytes forged = updated(once, [](QPDF& q) {
    std::vector<QPDFObjGen> changed;
    add_widget(q, "/FT /Sig /T (Neu)", true, changed);
    return changed;
  });
  const Bytes no_field = updated(once, [](QPDF& q) {
    QPDFObjectHandle form = q.getRoot().getKey("/AcroForm");
    form.replaceKey("/Fields", QPDFObjectHandle::newArray());
    return std::vector<QPDFObjGen>{form.getObjGen()};
  });
  const Bytes no_widget = updated(no_field, [](QPDF& q) {
    std::vector<QPDFObjGen> changed;
    for (QPDFObjectHandle page : q.getAllPages()) {
      page.removeKey("/Annots");
      changed.push_back(page.getObjGen());
    }
    return changed;
  });
  // What a validator reads of each lost signature in the written file:
  // still valid over its bytes with changes appended (outdated), no longer
  // valid (broken), or no signature there at all (removed).
  const struct {
    const char* label;
    std::vector<Bytes> files;  // the files the document stood for
    Bytes written;
    std::size_t outdated, broken, removed;
  } cases[] = {
      {"the file itself", {once}, once, 0, 0, 0},
      {"a later signature", {once}, twice, 0, 0, 0},
      {"both signatures kept", {once, twice}, twice, 0, 0, 0},
      {"back to the first", {once, twice}, once, 0, 0, 1},
      {"written whole", {once}, rewritten, 0, 1, 0},
      {"a widget appended", {once}, forged, 1, 0, 0},
      // Out of the form, but its widget on the page still carries it: a
      // validator finds it there, valid for the signed version only.
      {"the field taken away", {once}, no_field, 1, 0, 0},
      {"its widget taken away too", {once}, no_widget, 0, 0, 1},
      {"nothing readable", {twice}, testkit::bytes_of("kein PDF"), 0, 2, 0},
      {"no signature at all", {classic()}, rewritten, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<SignedFile> files;
    for (const Bytes& f : c.files) files.push_back({f, {}});
    const LostSignatures lost = count_lost_signatures(
        files, [&] { return c.written; }, "");
    EXPECT_EQ(lost.outdated, c.outdated);
    EXPECT_EQ(lost.broken, c.broken);
    EXPECT_EQ(lost.removed, c.removed);
    EXPECT_EQ(lost.total(), c.outdated + c.broken + c.removed);
  }
  const Bytes junk = testkit::bytes_of("kein PDF");
  const SignedFile unreadable{junk, {}};
  EXPECT_THROW(count_lost_signatures(
                   {&unreadable, 1}, [] { return Bytes(); }, ""),
               FolvaneError);
}

TEST_F(SignPdfTest, EncryptedFilesAreSignedEncryptedAndValidatedAsStored) {
  const struct {
    const char* label;
    testkit::EncryptSpec::Method method;
  } cases[] = {{"AES-256", testkit::EncryptSpec::Method::Aes256},
               {"AES-128", testkit::EncryptSpec::Method::Aes128},
               {"RC4", testkit::EncryptSpec::Method::Rc4_128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::EncryptSpec spec;
    spec.method = c.method;
    spec.user = "nutzer";
    spec.owner = "besitzer";
    const Bytes doc = testkit::PdfBuilder().numbered_pages(2).build(spec);
    const Bytes once = build_cms_signature(doc, *id_, {"Prüfung", "Köln", {}},
                                           std::nullopt, "nutzer");
    const Bytes twice = build_cms_signature(once, *id_, {"Zweite", {}, {}},
                                            std::nullopt, "besitzer");
    const auto path = dir_->write("enc.pdf", twice);
    const auto check = testkit::run("qpdf --check --password=nutzer '" +
                                    path.string() + "' 2>&1");
    EXPECT_EQ(check.exit_code, 0) << check.output;
    const auto show = [&](const std::string& p) {
      return testkit::run("qpdf --show-encryption --password=nutzer '" + p +
                          "' 2>&1")
          .output;
    };
    EXPECT_EQ(show(path.string()), show(dir_->write("orig.pdf", doc).string()));
    const std::string sig =
        testkit::run("pdfsig -upw nutzer '" + path.string() + "' 2>&1").output;
    EXPECT_EQ(sig.find("Signature is Invalid"), std::string::npos) << sig;
    EXPECT_NE(sig.find("Signature #2"), std::string::npos) << sig;
    EXPECT_EQ(testkit::run("pdfsig '" + path.string() + "' 2>&1")
                  .output.find("Signature is Valid"),
              std::string::npos);

    const auto records = validate(twice, "nutzer");
    ASSERT_EQ(records.size(), 2u);
    for (const auto& v : records) {
      EXPECT_TRUE(v.signature_valid) << v.messages[0];
      EXPECT_FALSE(v.tampered) << v.messages[1];
    }
    // The texts were encrypted with the file and read back decrypted.
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("s", reinterpret_cast<const char*>(once.data()),
                        once.size(), "nutzer");
    QPDFObjectHandle v = q.getRoot()
                             .getKey("/AcroForm")
                             .getKey("/Fields")
                             .getArrayItem(0)
                             .getKey("/V");
    EXPECT_EQ(v.getKey("/Reason").getUTF8Value(), "Prüfung");
    EXPECT_EQ(v.getKey("/Location").getUTF8Value(), "Köln");
  }
}

TEST_F(SignPdfTest, ChainsAreTrustedOnlyUpToAnAnchor) {
  const Bytes signed_pdf =
      build_cms_signature(classic(), *id_, {}, std::nullopt);
  // The self-made test CA is in no system store.
  const auto untrusted = validate_pdf_signatures(signed_pdf, "", {});
  ASSERT_EQ(untrusted.size(), 1u);
  EXPECT_TRUE(untrusted[0].signature_valid);
  EXPECT_FALSE(untrusted[0].cert_valid);
  EXPECT_EQ(untrusted[0].messages[2],
            "Zertifikat nicht vertrauenswürdig: Die Kette endet nicht bei "
            "einer vertrauenswürdigen Stelle");
  EXPECT_TRUE(validate(signed_pdf)[0].cert_valid);

  // A self-signed signer is never trusted by its own word.
  const Bytes self_signed = build_cms_signature(
      classic(),
      load_pkcs12(testkit::read_file(files_->no_cn_p12), kP12Password), {},
      std::nullopt);
  const auto own = validate(self_signed);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_FALSE(own[0].cert_valid);
  EXPECT_EQ(own[0].messages[2].rfind("Zertifikat nicht vertrauenswürdig", 0),
            0u);
}

TEST_F(SignPdfTest, SignatureDictionaryHasTheFixedLayout) {
  const Bytes doc = classic();
  const Bytes signed_pdf = build_cms_signature(doc, *id_, {}, std::nullopt);
  const std::string tail(signed_pdf.begin() + static_cast<long>(doc.size()),
                         signed_pdf.end());
  const std::string head =
      "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached "
      "/ByteRange [";
  const std::size_t at = tail.find(head);
  ASSERT_NE(at, std::string::npos);
  const Parts p = parts_of(signed_pdf);
  // Four numbers of ten digits each, then the hexadecimal value padded with
  // zeros to 65,536 digits, the date and the three empty text entries.
  std::string range;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(p.r[i]);
    range += std::string(10 - n.size(), '0') + n + (i < 3 ? " " : "]");
  }
  EXPECT_EQ(tail.substr(at + head.size(), range.size()), range);
  const std::size_t lt = at + head.size() + range.size() + 12;
  ASSERT_EQ(tail.substr(lt - 12, 12), " /Contents <");
  EXPECT_EQ(doc.size() + lt - 1, p.r[1]);
  const std::string hex = tail.substr(lt, 65536);
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(hex.find_first_not_of('0', 2 * p.cms.size()), std::string::npos);
  const std::string rest = tail.substr(lt + 65536, 30);
  EXPECT_EQ(rest.substr(0, 8), "> /M (D:");
  EXPECT_EQ(rest.substr(8, 14).find_first_not_of("0123456789"),
            std::string::npos);
  EXPECT_EQ(rest.substr(22), "Z)    >>");
}

TEST_F(SignPdfTest, TextsAreEscapedPdfTextStrings) {
  const std::string reason = "Prüfung (intern) \\ ) (";
  const std::string location = "a) /Contents <00> (b";
  const Bytes signed_pdf = build_cms_signature(
      classic(), *id_, {reason, location, {}}, std::nullopt);
  expect_valid_everywhere(signed_pdf, "escaped texts");
  QPDF q;
  q.processMemoryFile("s", reinterpret_cast<const char*>(signed_pdf.data()),
                      signed_pdf.size());
  QPDFObjectHandle v = q.getRoot()
                           .getKey("/AcroForm")
                           .getKey("/Fields")
                           .getArrayItem(0)
                           .getKey("/V");
  EXPECT_EQ(v.getKey("/Reason").getUTF8Value(), reason);
  EXPECT_EQ(v.getKey("/Location").getUTF8Value(), location);
  EXPECT_FALSE(v.hasKey("/ContactInfo"));
  EXPECT_EQ(q.getRoot().getKey("/AcroForm").getKey("/SigFlags").getIntValue(),
            3);
}

TEST_F(SignPdfTest, TimeStampedAndForeignSignaturesVerify) {
  testkit::LocalTsa tsa(dir_->path());
  const Bytes stamped =
      build_cms_signature(classic(), *id_, {"Zeitstempel", {}, {}},
                          sign::timestamp::TsaSettings{tsa.url(), 15});
  expect_valid_everywhere(stamped, "time stamp");
  const auto records = validate(stamped);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].signature_valid);

  // The same byte ranges signed by openssl with signed attributes.
  const Parts p = parts_of(stamped);
  const auto content = dir_->write("content.bin", p.signed_bytes);
  const auto out = dir_->path() / "foreign.der";
  const auto r = testkit::run(
      "openssl cms -sign -binary -md sha256 -outform DER -signer '" +
      files_->user_cert.string() + "' -inkey '" + files_->user_key.string() +
      "' -in '" + content.string() + "' -out '" + out.string() + "' 2>&1");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const Bytes foreign = testkit::read_file(out);
  Bytes replaced = stamped;
  static const char* digits = "0123456789ABCDEF";
  std::size_t at = p.r[1] + 1;
  for (std::uint8_t b : foreign) {
    replaced[at++] = static_cast<std::uint8_t>(digits[b >> 4]);
    replaced[at++] = static_cast<std::uint8_t>(digits[b & 15]);
  }
  while (at < p.r[2] - 1) replaced[at++] = '0';
  const auto theirs = validate(replaced);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_TRUE(theirs[0].signature_valid) << theirs[0].messages.front();
  EXPECT_FALSE(theirs[0].tampered);
  EXPECT_EQ(theirs[0].signer_name, "Erika Mustermann");
}

TEST_F(SignPdfTest, ValueEndingInZeroStillVerifies) {
  // The zero padding after the value must not eat a last 0x00 byte of the
  // value itself; the reason text varies the signed bytes until one ends so.
  const Bytes doc = classic();
  for (int n = 0; n < 3000; ++n) {
    const Bytes s = build_cms_signature(doc, *id_, {std::to_string(n), {}, {}},
                                        std::nullopt);
    const Parts p = parts_of(s);
    if (p.cms.back() != 0) continue;
    const auto records = validate(s);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].signature_valid) << n;
    return;
  }
  ADD_FAILURE() << "no value ending in 0x00 within 3000 signatures";
}

TEST_F(SignPdfTest, OversizedValueAndUnreadableSignaturesAreErrors) {
  const Bytes doc = classic();
  CmsSigner big = signer_for(*id_);
  big.further_certificates.assign(60, id_->further_certificates.at(0));
  const std::string err =
      testkit::error_of([&] { sign_pdf(doc, big, {}, std::nullopt); });
  EXPECT_EQ(err.rfind("Signaturfehler: CMS-Signatur zu groß: ", 0), 0u) << err;
  EXPECT_NE(err.find(" Bytes (max 32768)"), std::string::npos) << err;

  const struct {
    std::string value;  // the signature dictionary
    std::string message;
  } cases[] = {
      {"<< /Type /Sig /Contents <3000> >>",
       "/ByteRange nicht in Signatur-Dictionary"},
      {"<< /ByteRange [0 1 2 3 4] /Contents <3000> >>",
       "/ByteRange erwartet 4 Werte, hat 5"},
      {"<< /ByteRange [0 1 2 3] >>", "/Contents nicht in Signatur-Dictionary"},
      {"<< /ByteRange [0 0 0 0] /Contents <0000000000> >>",
       "/Contents ist leer (keine Signatur)"},
      {"<< /ByteRange [0 10 20 999999] /Contents <3000> >>",
       "ByteRange überschreitet Dokumentgröße"},
      // Entries that are no unsigned whole number are passed over.
      {"<< /ByteRange [0 -5 10 (x) 20 999999] /Contents <3000> >>",
       "ByteRange überschreitet Dokumentgröße"},
      {"<< /ByteRange [0 -5 10 20] /Contents <3000> >>",
       "/ByteRange erwartet 4 Werte, hat 3"},
  };
  for (const auto& c : cases) {
    QPDF q;
    q.processMemoryFile("d", reinterpret_cast<const char*>(doc.data()),
                        doc.size());
    QPDFObjectHandle field = q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /FT /Sig /T (S) /V " + c.value + " >>"));
    QPDFObjectHandle form = QPDFObjectHandle::newDictionary();
    form.replaceKey("/Fields", QPDFObjectHandle::newArray({field}));
    q.getRoot().replaceKey("/AcroForm", form);
    QPDFWriter w(q);
    w.setOutputMemory();
    w.write();
    auto buf = w.getBufferSharedPointer();
    const Bytes pdf(buf->getBuffer(), buf->getBuffer() + buf->getSize());
    const auto records = validate(pdf);
    ASSERT_EQ(records.size(), 1u) << c.message;
    EXPECT_EQ(records[0].messages,
              std::vector<std::string>{"Validierungsfehler: Signaturfehler: " +
                                       c.message});
    EXPECT_FALSE(records[0].signature_valid || records[0].cert_valid ||
                 records[0].tampered);
  }
  EXPECT_TRUE(validate(doc).empty());
  // Bytes the object model cannot read are an error, not "no signatures".
  for (const Bytes& broken :
       {Bytes(30, 'x'), Bytes(doc.begin(), doc.begin() + 9)}) {
    const std::string e = testkit::error_of([&] { validate(broken); });
    EXPECT_EQ(
        e.rfind("Signaturfehler: Signaturen können nicht gelesen werden", 0),
        0u)
        << e;
  }
}

}  // namespace
}  // namespace folvane
