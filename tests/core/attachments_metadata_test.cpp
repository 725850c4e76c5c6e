// Attachments, metadata stripping and decryption.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "folvane/engine/engine.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "objects/decode_limits.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::PdfBuilder;
using testkit::thrown_error;

// Copies the characters of s as bytes, with no terminator.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Writes the PDF to a temporary file and returns whatever pdfinfo prints about it.
std::string pdfinfo(const Bytes& pdf) {
  testkit::TempDir dir;
  return testkit::run("pdfinfo '" + dir.write("i.pdf", pdf).string() + "'")
      .output;
}

TEST(AttachmentsTest, AddListReadRemove) {
  auto doc = PdfBuilder().numbered_pages(1).build();
  EXPECT_TRUE(engine().list_attachments(doc).empty());
  // An attachment error speaks of attachments, not of pages.
  EXPECT_EQ(testkit::error_of([&] { engine().get_attachment_data(doc, 0); }),
            "Anhang 1 nicht vorhanden (Dokument hat keine Anhänge)");

  Bytes binary(10);
  // The bytes are i * 29 modulo 256, plus a zero at index 3, so the data is not text and holds an
  // embedded NUL.
  for (std::size_t i = 0; i < binary.size(); ++i)
    binary[i] = std::uint8_t(i * 29);
  binary[3] = 0;
  auto one = engine().add_attachment(doc, "a.txt", binary);
  // A non-ASCII UTF-8 name must come back unchanged from list_attachments.
  auto two = engine().add_attachment(one, "Übersicht 日本.bin", bytes("zwei"));
  testkit::expect_sound_pdf(two);

  auto list = engine().list_attachments(two);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].index, 0u);
  EXPECT_EQ(list[0].name, "a.txt");
  EXPECT_EQ(list[0].size, 10u);
  EXPECT_EQ(list[1].name, "Übersicht 日本.bin");
  EXPECT_EQ(list[1].size, 4u);
  EXPECT_EQ(engine().get_attachment_data(two, 0), binary);
  EXPECT_EQ(engine().get_attachment_data(two, 1), bytes("zwei"));

  // Read back by another tool as well.
  testkit::TempDir dir;
  auto file = dir.write("a.pdf", two);
  auto r = testkit::run("qpdf --list-attachments '" + file.string() + "'");
  // qpdf is expected to list the first attachment's name.
  EXPECT_NE(r.output.find("a.txt"), std::string::npos) << r.output;

  // An empty file is a file too.
  auto empty = engine().add_attachment(doc, "leer.txt", Bytes{});
  ASSERT_EQ(engine().list_attachments(empty).size(), 1u);
  EXPECT_EQ(engine().list_attachments(empty)[0].size, 0u);
  EXPECT_TRUE(engine().get_attachment_data(empty, 0).empty());
  // ... while a file that holds the bytes of an empty zlib stream keeps them.
  const Bytes zlib_of_nothing{0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  auto zlib = engine().add_attachment(doc, "leer.z", zlib_of_nothing);
  // The stored bytes are returned as they were given, not inflated.
  EXPECT_EQ(engine().list_attachments(zlib)[0].size, 8u);
  EXPECT_EQ(engine().get_attachment_data(zlib, 0), zlib_of_nothing);

  // After removing index 0 the remaining attachment is renumbered to index 0.
  auto left = engine().remove_attachment(two, 0);
  list = engine().list_attachments(left);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].index, 0u);
  EXPECT_EQ(list[0].name, "Übersicht 日本.bin");
  testkit::expect_sound_pdf(left);
}

// Refusals name the attachment: by its name, or by its number with how
// many the document has.
TEST(AttachmentsTest, RefusedNamesAndIndices) {
  auto doc = PdfBuilder().numbered_pages(1).attachment("a.txt", "x").build();
  EXPECT_EQ(testkit::error_of(
                [&] { engine().add_attachment(doc, "a.txt", bytes("y")); }),
            "Anhang „a.txt“ ist bereits vorhanden");
  EXPECT_EQ(
      testkit::error_of([&] { engine().add_attachment(doc, "", bytes("y")); }),
      "Anhang ohne Namen kann nicht eingebettet werden");
  // Each index is reported one-based. At SIZE_MAX, adding one would wrap to zero, and the expected
  // text shows SIZE_MAX itself.
  for (const auto& [bad, number] :
       {std::pair{std::size_t(1), std::string("2")},
        std::pair{std::size_t(70000), std::string("70001")},
        std::pair{SIZE_MAX, std::to_string(SIZE_MAX)}}) {
    const std::string error =
        "Anhang " + number + " nicht vorhanden (Dokument hat 1 Anhang)";
    EXPECT_EQ(testkit::error_of([&] { engine().remove_attachment(doc, bad); }),
              error);
    EXPECT_EQ(
        testkit::error_of([&] { engine().get_attachment_data(doc, bad); }),
        error);
  }
  // Three attachments give the plural "Anhänge" in the message.
  const auto three = engine().add_attachment(
      engine().add_attachment(doc, "b.txt", bytes("b")), "c.txt", bytes("c"));
  EXPECT_EQ(testkit::error_of([&] { engine().remove_attachment(three, 3); }),
            "Anhang 4 nicht vorhanden (Dokument hat 3 Anhänge)");
}

// A large file is stored compressed when that pays, as it is when it does
// not (random data), and reads back whole; qpdf and the name tree agree.
TEST(AttachmentsTest, LargeFilesKeepTheirBytes) {
  auto doc = PdfBuilder().numbered_pages(1).attachment("m.txt", "x").build();
  Bytes text;
  // About 6 MiB of repetitive lines, which compress well.
  for (int i = 0; text.size() < (6u << 20); ++i) {
    const std::string line = "Zeile " + std::to_string(i) + ";Wert;Ort\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  Bytes noise(6u << 20);
  // About 6 MiB of pseudo-random bytes from a 32-bit linear congruential generator, taking the top
  // byte of each state. Such data hardly compresses.
  std::uint32_t x = 12345;
  for (auto& b : noise) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  auto with = engine().add_attachment(doc, "a.csv", text);
  with = engine().add_attachment(with, "z.bin", noise);
  // Appended, not rewritten: the document as it was comes first.
  ASSERT_GT(with.size(), doc.size());
  EXPECT_TRUE(std::equal(doc.begin(), doc.end(), with.begin()));
  // The growth bound holds only if the text is stored in well under a quarter of its size.
  EXPECT_LT(with.size(), doc.size() + noise.size() + text.size() / 4);
  const auto list = engine().list_attachments(with);
  ASSERT_EQ(list.size(), 3u);
  // The list comes back ordered by name, so m.txt, added first, sits between a.csv and z.bin.
  EXPECT_EQ(list[0].name, "a.csv");
  EXPECT_EQ(list[0].size, text.size());
  EXPECT_EQ(list[1].name, "m.txt");
  EXPECT_EQ(list[2].name, "z.bin");
  EXPECT_EQ(engine().get_attachment_data(with, 0), text);
  EXPECT_EQ(engine().get_attachment_data(with, 2), noise);
  // Handed on in pieces as they are decoded, the same bytes; a reader that
  // has enough stops the decoding, and the bound holds piece by piece.
  for (const auto& [index, expected] : {std::pair{0, &text}, {2, &noise}}) {
    Bytes joined;
    std::size_t pieces = 0;
    engine().read_attachment_data(with, index, [&](ByteView p) {
      joined.insert(joined.end(), p.begin(), p.end());
      ++pieces;
      return true;
    });
    EXPECT_EQ(joined, *expected);
    // More than two pieces shows that large data is handed on in parts, not in one block.
    EXPECT_GT(pieces, 2u);
    std::size_t asked = 0;
    engine().read_attachment_data(with, index, [&](ByteView) {
      ++asked;
      return false;
    });
    // Returning false from the first piece ends the reading after that one call.
    EXPECT_EQ(asked, 1u);
    // For this scope, embedded files are limited to 1 MiB. Reading either attachment then throws
    // the too-large error, after handing on at most 1 MiB.
    const limits::ScopedBounds small({.embedded_file_bytes = 1u << 20});
    std::size_t handed = 0;
    const std::string name = index == 0 ? "a.csv" : "z.bin";
    EXPECT_EQ(thrown_error([&] {
                engine().read_attachment_data(with, index, [&](ByteView p) {
                  handed += p.size();
                  return true;
                });
              }).display(),
              limits::attachment_too_large(name).display());
    EXPECT_LE(handed, 1u << 20);
  }
  testkit::TempDir dir;
  const auto file = dir.write("g.pdf", with);
  EXPECT_EQ(testkit::run("qpdf --check '" + file.string() + "'").exit_code, 0);
  const auto out = dir.path() / "z.bin";
  // qpdf extracts z.bin on its own, and its bytes must equal the noise.
  ASSERT_EQ(testkit::run("qpdf --show-attachment=z.bin '" + file.string() +
                         "' > '" + out.string() + "'")
                .exit_code,
            0);
  EXPECT_EQ(testkit::read_file(out), noise);
}

Bytes rich(const std::optional<testkit::EncryptSpec>& enc = std::nullopt) {
  // Three pages, an outline entry for page index 2, one attachment, a text field, an Info title
  // and XMP metadata. It is encrypted only when enc is given.
  return PdfBuilder()
      .numbered_pages(3)
      .outline({"Kapitel", 2, {}})
      .attachment("daten.csv", "a;b")
      .field({testkit::FieldSpec::Kind::Text,
              "Name",
              0,
              {72, 200, 150, 220},
              "Eva"})
      .info("/Title", "Geheimbericht")
      .xmp("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>")
      .build(enc);
}

TEST(StripMetadataTest, KeepsPagesOnly) {
  auto doc = rich();
  // Stripping must leave every page's size intact while removing outline, attachments, title and
  // XMP stream.
  auto out = engine().strip_metadata(doc);
  auto before = engine().all_page_dimensions(doc);
  EXPECT_EQ(engine().all_page_dimensions(out), before);
  EXPECT_TRUE(engine().get_bookmarks(out).empty());
  EXPECT_TRUE(engine().list_attachments(out).empty());
  const auto info = pdfinfo(out);
  EXPECT_EQ(info.find("Geheimbericht"), std::string::npos) << info;
  EXPECT_NE(info.find("Metadata Stream: no"), std::string::npos) << info;
  testkit::expect_sound_pdf(out);
}

TEST(DecryptTest, RightAndWrongPasswords) {
  using M = testkit::EncryptSpec::Method;
  for (M method : {M::Aes256, M::Rc4_128, M::Aes128}) {
    SCOPED_TRACE(static_cast<int>(method));
    auto locked = rich(testkit::EncryptSpec{method, "Kennwort", "Besitzer"});
    // Opening without the password fails with PasswordRequired, and a wrong password gives
    // "Falsches Passwort".
    EXPECT_EQ(thrown_error([&] { engine().page_count(locked); }).kind(),
              FolvaneError::Kind::PasswordRequired);
    EXPECT_STREQ(thrown_error([&] {
                   engine().decrypt_document(locked, "falsch");
                 }).what(),
                 "Falsches Passwort");

    // Both the user and the owner password unlock the document.
    for (const char* pw : {"Kennwort", "Besitzer"}) {
      auto open = engine().decrypt_document(locked, pw);
      EXPECT_EQ(engine().page_count(open), 3u);
      // Removing the password loses nothing else.
      auto marks = engine().get_bookmarks(open);
      ASSERT_EQ(marks.size(), 1u);
      EXPECT_EQ(marks[0].page_index, 2u);
      ASSERT_EQ(engine().list_attachments(open).size(), 1u);
      EXPECT_EQ(engine().get_attachment_data(open, 0), bytes("a;b"));
      const auto info = pdfinfo(open);
      // pdfinfo confirms the copy is unencrypted and still has its title, form and XMP stream.
      EXPECT_NE(info.find("Encrypted:       no"), std::string::npos) << info;
      EXPECT_NE(info.find("Geheimbericht"), std::string::npos) << info;
      EXPECT_NE(info.find("AcroForm"), std::string::npos) << info;
      EXPECT_NE(info.find("Metadata Stream: yes"), std::string::npos) << info;
      testkit::expect_sound_pdf(open);
    }
  }
  // A file that is not a PDF reports InvalidPdf, not a wrong password.
  EXPECT_EQ(thrown_error([&] {
              engine().decrypt_document(bytes("%PDF-1.4 x"), "a");
            }).kind(),
            FolvaneError::Kind::InvalidPdf);
}

TEST(DecryptTest, NonAsciiPassword) {
  auto locked = rich(testkit::EncryptSpec{testkit::EncryptSpec::Method::Aes256,
                                          "Größe€", "owner"});
  auto open = engine().decrypt_document(locked, "Größe€");
  EXPECT_EQ(engine().get_bookmarks(open).size(), 1u);

  // Older encryption keeps passwords as single bytes (PDFDocEncoding, here
  // Latin-1), while the user types UTF-8: when PDFium accepts the typed
  // password, the unencrypted copy must be written as well.
  using M = testkit::EncryptSpec::Method;
  for (M method : {M::Rc4_128, M::Aes128}) {
    SCOPED_TRACE(static_cast<int>(method));
    // The literal is split because "\xDFe" would be read as one hex escape, e being a hex digit.
    auto latin1 = rich(testkit::EncryptSpec{method,
                                            "Gr\xF6\xDF"
                                            "e",
                                            "o"});
    auto plain = engine().decrypt_document(latin1, "Größe");
    EXPECT_EQ(engine().page_count(plain), 3u);
    EXPECT_EQ(engine().get_bookmarks(plain).size(), 1u);
    // "ss" in place of "ß" is a different password and is refused.
    EXPECT_STREQ(thrown_error([&] {
                   engine().decrypt_document(latin1, "Grösse");
                 }).what(),
                 "Falsches Passwort");
  }
}

}  // namespace
}  // namespace folvane
