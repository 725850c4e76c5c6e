// Password protection: our revision-6 handler checked against qpdf (known
// answers, opening our output) and PDFium; security settings of files other
// programs encrypted.
#include "folvane/objects/protect.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>

#include "base/qpdf_memory.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane {
namespace {

using testkit::bytes_of;

using protect::PdfPermissions;
using testkit::engine;
using testkit::run;
using testkit::TempDir;

// Views the string's bytes without copying them, so the string must outlive the view.
protect::View view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The encryption dictionary (and the file key) of a document opened with
// `password` by qpdf.
struct Opened {
  // QPDF is held by pointer so that Opened can be returned by value; encrypt belongs to this QPDF
  // and is only valid while q lives.
  std::unique_ptr<QPDF> q = std::make_unique<QPDF>();
  QPDFObjectHandle encrypt;
  std::string key;
};
Opened open_with(const Bytes& pdf, const std::string& password) {
  Opened o;
  // A wrong password makes processMemoryFile throw; the tests use EXPECT_NO_THROW(open_with(...))
  // to check that a password opens the file.
  o.q->processMemoryFile("t", reinterpret_cast<const char*>(pdf.data()),
                         pdf.size(), password.c_str());
  o.encrypt = o.q->getTrailer().getKey("/Encrypt");
  // getEncryptionKey returns the file key derived from the password; PermissionValueAndPermsBlock
  // needs it to be 32 bytes.
  o.key = o.q->getEncryptionKey();
  return o;
}

// getStringValue returns the raw bytes, so binary values such as /U keep any zero bytes.
std::string str(QPDFObjectHandle dict, const char* key) {
  return dict.getKey(key).getStringValue();
}

// A document with an empty string, a 100-byte stream, an /Info title, and
// object streams with a cross-reference stream, as qpdf writes them.
Bytes rich_document() {
  QPDF q;
  Bytes base =
      testkit::PdfBuilder().numbered_pages(2).info("/Title", "Geheim").build();
  q.processMemoryFile("b", reinterpret_cast<const char*>(base.data()),
                      base.size());
  // The empty string checks that a zero-length value survives encryption and decryption.
  q.getRoot().replaceKey("/EmptyProbe", QPDFObjectHandle::newString(""));
  // 100 bytes is not a multiple of the 16-byte AES block, so encryption changes the stream's
  // length; DictionaryStringsAndStreamsAsStored checks that length.
  q.getRoot().replaceKey(
      "/StreamProbe", QPDFObjectHandle::newStream(&q, std::string(100, 'x')));
  QPDFWriter w(q);
  // qpdf_o_generate packs objects into object streams and writes a cross-reference stream, so the
  // handler also meets objects that sit inside compressed object streams.
  w.setObjectStreamMode(qpdf_o_generate);
  // Streams are left uncompressed, so the stored length of StreamProbe depends only on the
  // encryption of its 100 bytes.
  w.setCompressStreams(false);
  return write_to_bytes(w);
}

TEST(ProtectR6, HashReproducesQpdfValues) {
  TempDir dir;
  const auto plain = dir.write("p.pdf", testkit::simple_pdf());
  const auto enc = dir.path() / "e.pdf";
  // qpdf writes the 256-bit handler with user password "u" and owner password "o"; the hashes
  // below are recomputed from them.
  auto r = run("qpdf --encrypt u o 256 -- '" + plain.string() + "' '" +
               enc.string() + "'");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  Opened o = open_with(testkit::read_file(enc), "u");
  const std::string u = str(o.encrypt, "/U");
  const std::string ow = str(o.encrypt, "/O");
  // In this handler, /U and /O are each a 32-byte hash, an 8-byte validation salt and an 8-byte
  // key salt.
  ASSERT_EQ(u.size(), 48u);
  ASSERT_EQ(ow.size(), 48u);
  // The user hash takes the password and the validation salt (bytes 32 to 39) with no extra input,
  // and must equal the first 32 bytes of /U.
  const auto hu = protect::r6_hash(view("u"), view(u.substr(32, 8)), {});
  EXPECT_EQ(std::string(hu.begin(), hu.end()), u.substr(0, 32));
  // The owner hash also takes the whole 48-byte /U as its third input.
  const auto ho = protect::r6_hash(view("o"), view(ow.substr(32, 8)), view(u));
  EXPECT_EQ(std::string(ho.begin(), ho.end()), ow.substr(0, 32));
  // A different password must give a different hash, so the two matches above are not true for
  // every input.
  const auto wrong = protect::r6_hash(view("x"), view(u.substr(32, 8)), {});
  EXPECT_NE(std::string(wrong.begin(), wrong.end()), u.substr(0, 32));
}

TEST(ProtectR6, OutputOpensInQpdfAndPdfiumWithEitherPassword) {
  const Bytes plain = rich_document();
  // true selects AES-256; Refusals shows that false, which means AES-128, is refused.
  const Bytes enc = protect::encrypt_document(plain, "nutzer", "besitzer", true,
                                              PdfPermissions{});
  TempDir dir;
  const auto f = dir.write("enc.pdf", enc);
  // Each password must pass qpdf's check and open in the engine, and the decrypted bytes must keep
  // both pages and their text.
  for (const char* pw : {"nutzer", "besitzer"}) {
    auto r = run(std::string("qpdf --check --password=") + pw + " '" +
                 f.string() + "'");
    EXPECT_EQ(r.exit_code, 0) << pw << ": " << r.output;
    EXPECT_NE(r.output.find("No syntax or stream encoding errors"),
              std::string::npos)
        << r.output;
    Bytes opened;
    ASSERT_NO_THROW(opened = engine().decrypt_document(enc, pw)) << pw;
    EXPECT_EQ(engine().page_count(opened), 2u);
    // Index 1 holds the page whose text reads "Seite 2".
    EXPECT_NE(engine().extract_page_text(opened, 1).find("Seite 2"),
              std::string::npos);
  }
  // Poppler reads it too, with either password, and not without one.
  for (const char* flag : {"-upw nutzer", "-opw besitzer"}) {
    auto text =
        run(std::string("pdftotext ") + flag + " '" + f.string() + "' - 2>&1");
    EXPECT_EQ(text.exit_code, 0) << flag << ": " << text.output;
    EXPECT_NE(text.output.find("Seite 2"), std::string::npos) << text.output;
  }
  // Without a password, pdftotext exits with a non-zero code.
  EXPECT_NE(run("pdftotext '" + f.string() + "' - 2>&1").exit_code, 0);
  // qpdf --requires-password exits with 0 when a password is needed; NoPasswordsOpenWithoutAsking
  // expects 3 for a file that needs none.
  auto req = run("qpdf --requires-password '" + f.string() + "'");
  EXPECT_EQ(req.exit_code, 0) << "a password must be required: " << req.output;
  EXPECT_EQ(
      testkit::error_of([&] { engine().decrypt_document(enc, "falsch"); }),
      "Falsches Passwort");
  // Using the still-encrypted bytes without a password gives its own message, different from the
  // one for a wrong password.
  EXPECT_EQ(testkit::error_of([&] { engine().page_count(enc); }),
            "Passwort erforderlich");

  // The information dictionary and the probes decrypt to what they held.
  Opened o = open_with(enc, "nutzer");
  EXPECT_EQ(o.q->getTrailer().getKey("/Info").getKey("/Title").getUTF8Value(),
            "Geheim");
  EXPECT_EQ(o.q->getRoot().getKey("/EmptyProbe").getStringValue(), "");
  auto sdata = o.q->getRoot().getKey("/StreamProbe").getStreamData();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sdata->getBuffer()),
                        sdata->getSize()),
            std::string(100, 'x'));
}

TEST(ProtectR6, OutlineAttachmentsFormsAndMetadataSurvive) {
  testkit::FieldSpec field;
  field.name = "Name";
  field.value = "Erika";
  const Bytes plain = testkit::PdfBuilder()
                          .numbered_pages(3)
                          .outline({"Kapitel 2", 1, {{"Abschnitt", 2, {}}}})
                          .attachment("daten.txt", "Inhalt der Anlage")
                          .field(field)
                          .xmp("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>")
                          .build();
  // Default permissions, with the user password "u" and the owner password "o".
  const Bytes enc = protect::encrypt_document(plain, "u", "o", true, {});
  const Bytes opened = engine().decrypt_document(enc, "u");
  testkit::expect_sound_pdf(opened, "decrypted");
  const auto marks = engine().get_bookmarks(opened);
  // get_bookmarks counts the chapter and its nested section together, giving two entries.
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].title, "Kapitel 2");
  const auto files = engine().list_attachments(opened);
  ASSERT_EQ(files.size(), 1u);
  const Bytes data = engine().get_attachment_data(opened, 0);
  EXPECT_EQ(std::string(data.begin(), data.end()), "Inhalt der Anlage");
  // Opened with the owner password, the form value and the XMP stream must be readable in plain
  // text.
  Opened o = open_with(enc, "o");
  QPDFObjectHandle f =
      o.q->getRoot().getKey("/AcroForm").getKey("/Fields").getArrayItem(0);
  EXPECT_EQ(f.getKey("/V").getUTF8Value(), "Erika");
  // The metadata is encrypted as well (/EncryptMetadata is true, as checked below), yet it
  // decrypts to the original XMP.
  auto xmp = o.q->getRoot().getKey("/Metadata").getStreamData();
  EXPECT_NE(std::string(reinterpret_cast<const char*>(xmp->getBuffer()),
                        xmp->getSize())
                .find("xmpmeta"),
            std::string::npos);
}

TEST(ProtectR6, DictionaryStringsAndStreamsAsStored) {
  const Bytes plain = rich_document();
  const Bytes enc =
      protect::encrypt_document(plain, "a", "b", true, PdfPermissions{});
  // Read as stored: the hex key mode skips decryption of what we look at.
  QPDF raw;
  raw.setPasswordIsHexKey(true);
  raw.processMemoryFile("raw", reinterpret_cast<const char*>(enc.data()),
                        enc.size(), std::string(64, '0').c_str());
  // Only numbers, names, sizes and /ID are read here; none of them has to be decrypted.
  QPDFObjectHandle e = raw.getTrailer().getKey("/Encrypt");
  // V 5, R 6 and a length of 256 are the AES-256 handler. /OE and /UE hold 32-byte encrypted file
  // keys, and /Perms is one 16-byte block.
  EXPECT_EQ(e.getKey("/V").getIntValue(), 5);
  EXPECT_EQ(e.getKey("/R").getIntValue(), 6);
  EXPECT_EQ(e.getKey("/Length").getIntValue(), 256);
  EXPECT_EQ(str(e, "/OE").size(), 32u);
  EXPECT_EQ(str(e, "/UE").size(), 32u);
  EXPECT_EQ(str(e, "/Perms").size(), 16u);
  EXPECT_EQ(e.getKey("/CF").getKey("/StdCF").getKey("/CFM").getName(),
            "/AESV3");
  EXPECT_TRUE(e.getKey("/EncryptMetadata").getBoolValue());
  // 100 bytes of stream data become 16 + 112.
  QPDFObjectHandle root = raw.getRoot();
  // 100 bytes padded up to whole 16-byte blocks gives 7 blocks, 112 bytes, and the 16-byte IV in
  // front makes 128.
  EXPECT_EQ(
      root.getKey("/StreamProbe").getDict().getKey("/Length").getIntValue(),
      128);
  // The writer's /ID is kept byte for byte.
  QPDF in;
  in.processMemoryFile("in", reinterpret_cast<const char*>(plain.data()),
                       plain.size());
  // The unparsed /ID arrays must match, so encryption keeps the existing ID;
  // FreshKeysAndIdHandling covers a document without one.
  EXPECT_EQ(raw.getTrailer().getKey("/ID").unparse(),
            in.getTrailer().getKey("/ID").unparse());
}

TEST(ProtectR6, PermissionValueAndPermsBlock) {
  struct Case {
    PdfPermissions perms;
    std::int32_t p;
  };
  // -4 sets every bit except bits 1 and 2. Clearing bits 3 to 6 (0x3C) and 9 to 12 (0xF00) gives
  // -3904, and setting bit 3 again for printing adds 4, giving -3900.
  PdfPermissions none{false, false, false, false, false, false, false, false};
  PdfPermissions print_only = none;
  print_only.allow_printing = true;
  for (const Case& c : {Case{PdfPermissions{}, -4}, Case{none, -3904},
                        Case{print_only, -3900}}) {
    const Bytes enc = protect::encrypt_document(testkit::simple_pdf(), "u",
                                                std::nullopt, true, c.perms);
    Opened o = open_with(enc, "u");
    EXPECT_EQ(o.encrypt.getKey("/P").getIntValue(), c.p);
    // /Perms decrypts (AES-256-ECB under the file key) to P, 4 x 0xFF, "Tadb".
    const std::string perms = str(o.encrypt, "/Perms");
    ASSERT_EQ(o.key.size(), 32u);
    unsigned char plain[32];
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr,
                       reinterpret_cast<const unsigned char*>(o.key.data()),
                       nullptr);
    // /Perms is exactly one block without padding; with padding on, DecryptUpdate would hold back
    // that last block and write nothing.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // Only the 16 bytes of /Perms are decrypted; the 32-byte buffer leaves room for the output.
    EVP_DecryptUpdate(ctx, plain, &n,
                      reinterpret_cast<const unsigned char*>(perms.data()), 16);
    EVP_CIPHER_CTX_free(ctx);
    const auto up = static_cast<std::uint32_t>(c.p);
    // P is stored low byte first: -4 becomes FC FF FF FF.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(plain[i], (up >> (8 * i)) & 0xFF);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(plain[i], 0xFF);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain) + 8, 4), "Tadb");
    // The owner password defaults to the user password.
    Opened owner = open_with(enc, "u");
    EXPECT_TRUE(owner.q->ownerPasswordMatched());
  }
}

TEST(ProtectR6, PasswordsLongerThan127BytesOpenElsewhere) {
  // 200 bytes, well past the 127-byte limit.
  const std::string long_pw(200, 'k');
  const Bytes enc = protect::encrypt_document(testkit::simple_pdf(), long_pw,
                                              "o", true, PdfPermissions{});
  // qpdf and PDFium both cut to 127 bytes; so does our hash.
  EXPECT_NO_THROW(open_with(enc, long_pw));
  EXPECT_NO_THROW(open_with(enc, long_pw.substr(0, 127)));
  EXPECT_NO_THROW(engine().decrypt_document(enc, long_pw.substr(0, 127)));
  EXPECT_NO_THROW(engine().decrypt_document(enc, long_pw));
  // 126 bytes fails, so the cut lies exactly at 127 bytes.
  EXPECT_EQ(testkit::error_of([&] {
              engine().decrypt_document(enc, long_pw.substr(0, 126));
            }),
            "Falsches Passwort");
}

TEST(ProtectR6, PasswordsAreComparedInTheirSaslprepForm) {
  const struct {
    std::string typed, prepared;
  } cases[] = {
      {"a\xCC\x88"
       "bc",
       "\xC3\xA4"
       "bc"},                  // combining diaeresis composed
      {"I\xC2\xADX", "IX"},    // soft hyphen mapped to nothing
      {"\xE2\x85\xA8", "IX"},  // Roman numeral nine (NFKC)
      {"a\xC2\xA0"
       "b",
       "a b"},  // no-break space is a space
      {"geheim", "geheim"},
      {"", ""},
      {"a\x07"
       "b",
       "a\x07"
       "b"},  // prohibited: kept as typed
  };
  // Prohibited characters are returned unchanged instead of making saslprep throw.
  for (const auto& c : cases)
    EXPECT_EQ(protect::saslprep(c.typed), c.prepared) << c.typed;

  // A file another program protected with the composed form opens with the
  // decomposed one typed, and our own protection agrees.
  const std::string composed = "K\xC3\xA4se", decomposed = "Ka\xCC\x88se";
  testkit::EncryptSpec spec;
  spec.user = composed;
  // The kit protects the file with the composed form, as another program would.
  const Bytes theirs = testkit::PdfBuilder().numbered_pages(1).build(spec);
  // The decomposed bytes fail when given directly; password_for turns them into the form this
  // file's handler compares.
  EXPECT_EQ(
      testkit::error_of([&] { engine().decrypt_document(theirs, decomposed); }),
      "Falsches Passwort");
  EXPECT_NO_THROW(engine().decrypt_document(
      theirs, protect::password_for(theirs, decomposed)));
  const Bytes ours = protect::encrypt_document(testkit::simple_pdf(),
                                               decomposed, "o", true, {});
  // encrypt_document prepares the decomposed password, so qpdf accepts the composed one.
  EXPECT_NO_THROW(open_with(ours, composed));

  // Older handlers compare bytes: the typed text is used as it is.
  spec.method = testkit::EncryptSpec::Method::Aes128;
  // For AES-128 files, password_for returns the typed text byte for byte.
  EXPECT_EQ(
      protect::password_for(testkit::PdfBuilder().numbered_pages(1).build(spec),
                            decomposed),
      decomposed);
}

TEST(ProtectR6, NoPasswordsOpenWithoutAsking) {
  const Bytes enc =
      protect::encrypt_document(testkit::simple_pdf(), std::nullopt,
                                std::nullopt, true, PdfPermissions{});
  EXPECT_EQ(engine().page_count(enc), 1u);
  TempDir dir;
  auto r = run("qpdf --requires-password '" + dir.write("e.pdf", enc).string() +
               "'");
  // qpdf exits with 3 for a file that is encrypted but opens without a password.
  EXPECT_EQ(r.exit_code, 3) << "encrypted, no password needed: " << r.output;
}

TEST(ProtectR6, FreshKeysAndIdHandling) {
  const Bytes plain = testkit::simple_pdf();
  const Bytes a = protect::encrypt_document(plain, "u", "o", true, {});
  const Bytes b = protect::encrypt_document(plain, "u", "o", true, {});
  // The two outputs differ because each run draws new keys and salts, yet both open with either
  // password.
  EXPECT_NE(a, b);
  EXPECT_NO_THROW(open_with(a, "u"));
  EXPECT_NO_THROW(open_with(b, "o"));

  // A document without /ID gets two different 16-byte values.
  const std::string no_id =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
      "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
      "xref\n0 4\n0000000000 65535 f\r\n0000000009 00000 n\r\n"
      "0000000052 00000 n\r\n0000000101 00000 n\r\n"
      "trailer<</Size 4/Root 1 0 R>>\nstartxref\n165\n%%EOF\n";
  // The hand-written document has no /ID in its trailer.
  const Bytes enc =
      protect::encrypt_document(bytes_of(no_id), "u", "o", true, {});
  Opened o = open_with(enc, "u");
  QPDFObjectHandle id = o.q->getTrailer().getKey("/ID");
  ASSERT_TRUE(id.isArray());
  ASSERT_EQ(id.getArrayNItems(), 2);
  EXPECT_EQ(id.getArrayItem(0).getStringValue().size(), 16u);
  EXPECT_EQ(id.getArrayItem(1).getStringValue().size(), 16u);
  // The two generated values must differ from each other.
  EXPECT_NE(id.getArrayItem(0).getStringValue(),
            id.getArrayItem(1).getStringValue());
  testkit::expect_sound_pdf(engine().decrypt_document(enc, "u"), "no id");
}

TEST(ProtectR6, Refusals) {
  const Bytes plain = testkit::simple_pdf();
  // Passing false for AES-256 asks for AES-128, which is refused.
  EXPECT_EQ(testkit::error_of(
                [&] { protect::encrypt_document(plain, "u", "o", false, {}); }),
            "Verschlüsselungsfehler: AES-128 wird noch nicht unterstützt. "
            "Bitte AES-256 verwenden.");
  const Bytes enc = protect::encrypt_document(plain, "u", "o", true, {});
  // Input that is already encrypted is refused instead of being encrypted a second time.
  EXPECT_EQ(testkit::error_of(
                [&] { protect::encrypt_document(enc, "u", "o", true, {}); }),
            "Verschlüsselungsfehler: PDF ist bereits verschlüsselt. Bitte "
            "zuerst entschlüsseln.");
  // An /Encrypt that leads nowhere still marks the file as encrypted.
  const std::string dangling =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
      "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
      "xref\n0 4\n0000000000 65535 f\r\n0000000009 00000 n\r\n"
      "0000000052 00000 n\r\n0000000101 00000 n\r\n"
      "trailer<</Size 4/Root 1 0 R/Encrypt 99 0 R>>\nstartxref\n165\n%%EOF\n";
  // Object 99 does not exist, but the /Encrypt key in the trailer is enough for encrypt_document
  // to refuse the file.
  EXPECT_EQ(testkit::error_of([&] {
              protect::encrypt_document(bytes_of(dangling), "u", "o", true, {});
            }),
            "Verschlüsselungsfehler: PDF ist bereits verschlüsselt. Bitte "
            "zuerst entschlüsseln.");
  // get_security_info does resolve the dictionary and fails with qpdf's type error appended to its
  // message.
  EXPECT_EQ(testkit::error_of(
                [&] { protect::get_security_info(bytes_of(dangling)); }),
            "Verschlüsselungsfehler: Encrypt-Dictionary nicht gefunden: An "
            "object does not have the expected type");
  const std::string msg = testkit::error_of([&] {
    protect::encrypt_document(bytes_of("kein PDF, nur Text"), "u", "o", true,
                              {});
  });
  // Only the prefix is checked, because the rest of the message is qpdf's parse error.
  EXPECT_EQ(
      msg.rfind("Verschlüsselungsfehler: PDF konnte nicht geparst werden: ", 0),
      0u)
      << msg;
}

// ---- security information ----

Bytes qpdf_encrypted(const std::string& args, const std::string& user) {
  TempDir dir;
  const auto plain = dir.write("p.pdf", testkit::simple_pdf());
  const auto enc = dir.path() / "e.pdf";
  // --allow-weak-crypto lets qpdf write the 40-bit and RC4 cases. The quotes keep an empty user
  // password as one empty argument.
  auto r = run("qpdf --allow-weak-crypto --encrypt '" + user + "' owner " +
               args + " -- '" + plain.string() + "' '" + enc.string() + "'");
  // A failed qpdf run is reported, but the function still goes on to read the output path.
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return testkit::read_file(enc);
}

TEST(SecurityInfo, FilesOtherProgramsEncrypted) {
  struct Case {
    std::string args;
    std::string algorithm;
    std::uint32_t bits;
  };
  for (const Case& c :
       {Case{"40 --print=n", "V=1/R=2", 40},
        Case{"128 --use-aes=n", "RC4", 128},
        Case{"128 --use-aes=y", "AES-128", 128}, Case{"256", "AES-256", 256}}) {
    SCOPED_TRACE(c.args);
    // Each algorithm is tried with a user password and with an empty one.
    for (const std::string user : {"nutzer", ""}) {
      const auto info =
          protect::get_security_info(qpdf_encrypted(c.args, user));
      EXPECT_TRUE(info.is_encrypted);
      EXPECT_EQ(info.algorithm.value_or("-"), c.algorithm);
      EXPECT_EQ(info.key_length.value_or(0), c.bits);
      // An empty user password is no password.
      EXPECT_EQ(info.has_user_password, !user.empty()) << "user " << user;
      EXPECT_TRUE(info.has_owner_password);
    }
  }
  // 40-bit RC4 without printing: P says so.
  const auto info =
      protect::get_security_info(qpdf_encrypted("40 --print=n", "u"));
  // 40-bit files carry a /P value as well, so permissions are present.
  ASSERT_TRUE(info.permissions);
  EXPECT_FALSE(info.permissions->allow_printing);
  EXPECT_TRUE(info.permissions->allow_copying);
}

// Every permission as qpdf reads it: bit 12 only refines printing, and
// revision 2 files have no bits 9 to 12 of their own.
TEST(SecurityInfo, PermissionsAsQpdfReadsThem) {
  const auto as_qpdf_reads = [](const Bytes& pdf) {
    TempDir dir;
    const auto path = dir.write("e.pdf", pdf);
    const std::string out =
        run("qpdf --password=owner --show-encryption '" + path.string() + "'")
            .output;
    const auto allowed = [&](const std::string& label) {
      const std::size_t at = out.find(label + ": ");
      EXPECT_NE(at, std::string::npos) << label << "\n" << out;
      // A missing label is reported by the EXPECT above, and the permission then counts as denied.
      return at != std::string::npos &&
             out.compare(at + label.size() + 2, 7, "allowed") == 0;
    };
    // The arguments follow the field order of PdfPermissions, which flags below lists in the same
    // order.
    return PdfPermissions{allowed("print low resolution"),
                          allowed("modify other"),
                          allowed("extract for any purpose"),
                          allowed("modify annotations"),
                          allowed("modify forms"),
                          allowed("extract for accessibility"),
                          allowed("modify document assembly"),
                          allowed("print high resolution")};
  };
  // Turns the eight flags into a vector so that one comparison covers them all and prints them on
  // failure.
  const auto flags = [](const PdfPermissions& p) {
    return std::vector<bool>{p.allow_printing,     p.allow_modification,
                             p.allow_copying,      p.allow_annotation,
                             p.allow_form_filling, p.allow_accessibility,
                             p.allow_assembly,     p.allow_high_quality_print};
  };
  PdfPermissions high_without_print;
  // The other fields keep their defaults, so printing is off while the high-quality print flag
  // stays allowed.
  high_without_print.allow_printing = false;
  const std::pair<std::string, Bytes> files[] = {
      {"40 --print=n", qpdf_encrypted("40 --print=n", "u")},
      {"40 --modify=n --extract=n --annotate=n",
       qpdf_encrypted("40 --modify=n --extract=n --annotate=n", "u")},
      {"128 --use-aes=n --print=low",
       qpdf_encrypted("128 --use-aes=n --print=low", "u")},
      {"128 --use-aes=y --assemble=n --form=n",
       qpdf_encrypted("128 --use-aes=y --assemble=n --form=n", "u")},
      {"256 --print=none --accessibility=n",
       qpdf_encrypted("256 --print=none --accessibility=n", "u")},
      {"ours: bit 12 without printing",
       protect::encrypt_document(testkit::simple_pdf(), "u", "owner", true,
                                 high_without_print)},
  };
  for (const auto& [label, pdf] : files) {
    SCOPED_TRACE(label);
    const auto info = protect::get_security_info(pdf);
    ASSERT_TRUE(info.permissions);
    // Our reading of every permission must match what qpdf reports for the same file.
    EXPECT_EQ(flags(*info.permissions), flags(as_qpdf_reads(pdf)));
  }
}

TEST(SecurityInfo, OurOutputAndPermissions) {
  PdfPermissions none{false, false, false, false, false, false, false, false};
  auto info = protect::get_security_info(
      protect::encrypt_document(testkit::simple_pdf(), "u", "o", true, none));
  EXPECT_EQ(info.algorithm.value_or(""), "AES-256");
  ASSERT_TRUE(info.permissions);
  EXPECT_FALSE(info.permissions->allow_printing);
  // With printing off, high-quality printing must read as off too.
  EXPECT_FALSE(info.permissions->allow_high_quality_print);
  EXPECT_TRUE(info.has_user_password);

  info = protect::get_security_info(protect::encrypt_document(
      testkit::simple_pdf(), std::nullopt, std::nullopt, true, {}));
  EXPECT_FALSE(info.has_user_password);
  EXPECT_FALSE(info.has_owner_password);
  // Default permissions allow assembly, even when the file has no passwords.
  EXPECT_TRUE(info.permissions->allow_assembly);

  // An unencrypted document leaves all optional fields empty and both password flags false.
  info = protect::get_security_info(testkit::simple_pdf());
  EXPECT_FALSE(info.is_encrypted);
  EXPECT_FALSE(info.algorithm);
  EXPECT_FALSE(info.key_length);
  EXPECT_FALSE(info.permissions);
  EXPECT_FALSE(info.has_user_password);
  EXPECT_FALSE(info.has_owner_password);

  const std::string msg = testkit::error_of(
      [&] { protect::get_security_info(bytes_of("nichts")); });
  // Input that does not parse gives the same parse-error prefix as in Refusals.
  EXPECT_EQ(
      msg.rfind("Verschlüsselungsfehler: PDF konnte nicht geparst werden: ", 0),
      0u)
      << msg;
}

}  // namespace
}  // namespace folvane
