// Attachments, metadata stripping and decryption.
#include <gtest/gtest.h>

#include "folvane/engine/engine.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"

namespace folvane {
namespace {

using testkit::engine;
using testkit::PdfBuilder;
using testkit::thrown_error;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string pdfinfo(const Bytes& pdf) {
  testkit::TempDir dir;
  return testkit::run("pdfinfo '" + dir.write("i.pdf", pdf).string() + "'")
      .output;
}

TEST(AttachmentsTest, AddListReadRemove) {
  auto doc = PdfBuilder().numbered_pages(1).build();
  EXPECT_TRUE(engine().list_attachments(doc).empty());
  auto e = thrown_error([&] { engine().get_attachment_data(doc, 0); });
  EXPECT_EQ(e.kind(), FolvaneError::Kind::PageOutOfRange);
  EXPECT_EQ(e.page(), 1u);
  EXPECT_EQ(e.total(), 0u);

  Bytes binary(10);
  for (std::size_t i = 0; i < binary.size(); ++i)
    binary[i] = std::uint8_t(i * 29);
  binary[3] = 0;
  auto one = engine().add_attachment(doc, "a.txt", binary);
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
  EXPECT_NE(r.output.find("a.txt"), std::string::npos) << r.output;

  // An empty file is a file too.
  auto empty = engine().add_attachment(doc, "leer.txt", Bytes{});
  ASSERT_EQ(engine().list_attachments(empty).size(), 1u);
  EXPECT_EQ(engine().list_attachments(empty)[0].size, 0u);
  EXPECT_TRUE(engine().get_attachment_data(empty, 0).empty());
  // ... while a file that holds the bytes of an empty zlib stream keeps them.
  const Bytes zlib_of_nothing{0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  auto zlib = engine().add_attachment(doc, "leer.z", zlib_of_nothing);
  EXPECT_EQ(engine().list_attachments(zlib)[0].size, 8u);
  EXPECT_EQ(engine().get_attachment_data(zlib, 0), zlib_of_nothing);

  auto left = engine().remove_attachment(two, 0);
  list = engine().list_attachments(left);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].index, 0u);
  EXPECT_EQ(list[0].name, "Übersicht 日本.bin");
  testkit::expect_sound_pdf(left);
}

TEST(AttachmentsTest, RefusedNamesAndIndices) {
  auto doc = PdfBuilder().numbered_pages(1).attachment("a.txt", "x").build();
  for (const char* name : {"a.txt", ""}) {
    SCOPED_TRACE(name);
    auto e =
        thrown_error([&] { engine().add_attachment(doc, name, bytes("y")); });
    EXPECT_EQ(e.kind(), FolvaneError::Kind::Render);
    EXPECT_EQ(e.text().rfind("Anhang konnte nicht eingebettet werden: ", 0),
              0u);
  }
  for (std::size_t bad : {std::size_t(1), std::size_t(70000)}) {
    auto e = thrown_error([&] { engine().remove_attachment(doc, bad); });
    EXPECT_EQ(e.kind(), FolvaneError::Kind::PageOutOfRange);
    EXPECT_EQ(e.page(), bad + 1);
    EXPECT_EQ(e.total(), 1u);
    EXPECT_EQ(
        thrown_error([&] { engine().get_attachment_data(doc, bad); }).total(),
        1u);
  }
}

Bytes rich(const std::optional<testkit::EncryptSpec>& enc = std::nullopt) {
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
    EXPECT_EQ(thrown_error([&] { engine().page_count(locked); }).kind(),
              FolvaneError::Kind::PasswordRequired);
    EXPECT_STREQ(thrown_error([&] {
                   engine().decrypt_document(locked, "falsch");
                 }).what(),
                 "Falsches Passwort");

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
      EXPECT_NE(info.find("Encrypted:       no"), std::string::npos) << info;
      EXPECT_NE(info.find("Geheimbericht"), std::string::npos) << info;
      EXPECT_NE(info.find("AcroForm"), std::string::npos) << info;
      EXPECT_NE(info.find("Metadata Stream: yes"), std::string::npos) << info;
      testkit::expect_sound_pdf(open);
    }
  }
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
    auto latin1 = rich(testkit::EncryptSpec{method,
                                            "Gr\xF6\xDF"
                                            "e",
                                            "o"});
    auto plain = engine().decrypt_document(latin1, "Größe");
    EXPECT_EQ(engine().page_count(plain), 3u);
    EXPECT_EQ(engine().get_bookmarks(plain).size(), 1u);
    EXPECT_STREQ(thrown_error([&] {
                   engine().decrypt_document(latin1, "Grösse");
                 }).what(),
                 "Falsches Passwort");
  }
}

}  // namespace
}  // namespace folvane
