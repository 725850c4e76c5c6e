/*
 * Encrypts a PDF with the AES-256 standard security handler at revision 6, reports how a PDF is
 * protected, and lays an original's protection on a changed copy. encrypt_document parses the
 * input with parse_stored and derives /U, /UE, /O, /OE and /Perms from a random file key, random
 * salts and r6_hash over SASLprep-prepared passwords. It then writes every object anew through
 * EncryptingWriter, followed by the /Encrypt object, a classic cross-reference table and the
 * trailer. get_security_info and is_encrypted read only the trailer and the encryption dictionary,
 * while with_protection_of leaves the writing to qpdf's QPDFWriter.
 */
#include "folvane/objects/protect.h"

#include <openssl/evp.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/cipher.h"
#include "base/qpdf_memory.h"
#include "folvane/base/error.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/hex.h"
#include "objects/decode_limits.h"
#include "objects/kept_versions.h"

namespace folvane::protect {

namespace {

// Every failure in this file leaves as an encryption error carrying the given text.
[[noreturn]] void fail(std::string text) {
  throw FolvaneError::encryption(std::move(text));
}

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> a{};
  cipher::random_bytes(a.data(), N);
  return a;
}

// Returns only the bytes the digest produced: 32 for SHA-256, 48 for SHA-384 and 64 for SHA-512.
Bytes digest(const EVP_MD* md, View data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
    fail("Hashberechnung fehlgeschlagen");
  out.resize(len);
  return out;
}

View as_view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The password bytes every revision-6 algorithm starts from.
std::string prepared(const std::string& password) {
  // A password that prepares to more than kMaxPasswordBytes bytes keeps only that many leading
  // bytes.
  std::string p = saslprep(password);
  if (p.size() > kMaxPasswordBytes) p.resize(kMaxPasswordBytes);
  return p;
}

// Lower-case hex digits in a PDF hexadecimal string.
std::string pdf_hex_string(View bytes) {
  return hex::pdf_string(
      {reinterpret_cast<const char*>(bytes.data()), bytes.size()},
      hex::Digits::Lower);
}

std::unique_ptr<QPDF> parse_stored(View document) {
  auto q = std::make_unique<QPDF>();
  // The password is taken as the file key, so an encrypted document parses
  // without its password; only the trailer and the encryption dictionary,
  // which are never encrypted, are read from such a document here.
  q->setPasswordIsHexKey(true);
  try {
    read_bytes(*q, document, std::string(64, '0').c_str(), "Dokument");
  } catch (const std::exception& e) {
    // Any parse exception, whatever its type, becomes the encryption error with its text appended.
    fail(std::string("PDF konnte nicht geparst werden: ") + failure_text(e));
  }
  return q;
}

// Whether the trailer names /Encrypt at all, also with a reference that
// leads nowhere (which the object model reads as null).
bool has_encrypt_entry(QPDF& q) {
  return q.getTrailer().getDictAsMap().count("/Encrypt") > 0;
}

// Cross-reference and object streams are not written. The output carries its own plain
// cross-reference table, and the objects an object stream holds are reached through getAllObjects
// and written one by one.
bool is_skipped_stream(QPDFObjectHandle& h) {
  if (!h.isStream()) return false;
  QPDFObjectHandle type = h.getDict().getKey("/Type");
  return type.isName() &&
         (type.getName() == "/XRef" || type.getName() == "/ObjStm");
}

// Writes objects as PDF text with every string encrypted.
class EncryptingWriter {
 public:
  explicit EncryptingWriter(View file_key) : key_(file_key) {}

  // `top` is set only for the body of an indirect object being written. Below that level, indirect
  // objects appear as "n g R" references, so each one is written once, under its own number.
  void value(QPDFObjectHandle h, std::string& out, bool top = false) {
    if (!top && h.isIndirect()) {
      const QPDFObjGen og = h.getObjGen();
      out += std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) +
             " R";
      return;
    }
    if (h.isString()) {
      const std::string s = h.getStringValue();
      // Each string's bytes, whatever their encoding, are sealed with the file key and written as
      // hex, so a string written as (abc) becomes a hex string of ciphertext.
      out += pdf_hex_string(cipher::aes_cbc_seal<Bytes>(key_, as_view(s)));
    } else if (h.isArray()) {
      out += '[';
      bool first = true;
      for (QPDFObjectHandle item : h.aitems()) {
        if (!first) out += ' ';
        first = false;
        value(item, out);
      }
      out += ']';
    } else if (h.isDictionary()) {
      dictionary(h, out, nullptr);
    } else if (h.isStream()) {
      // Streams can only be indirect; a stream met as a direct value throws, and encrypt_document
      // turns that into its save error.
      throw std::runtime_error("Datenstrom als direktes Objekt");
    } else {
      // Names, numbers, booleans and null as the object model writes them.
      out += h.unparse();
    }
  }

  // A dictionary; `length` replaces /Length when given.
  void dictionary(QPDFObjectHandle h, std::string& out,
                  const std::size_t* length) {
    out += "<<";
    // Null entries are dropped, since a null value means the same as a missing key. With `length`,
    // the old /Length is dropped and the new one is written last, because sealing changes the
    // stream's size.
    for (auto [key, v] : h.ditems()) {
      if (length && key == "/Length") continue;
      if (v.isNull()) continue;
      // The key goes through a name object so that characters a name must escape come out escaped.
      out += QPDFObjectHandle::newName(key).unparse();
      out += ' ';
      value(v, out);
      out += ' ';
    }
    if (length) out += "/Length " + std::to_string(*length) + ' ';
    out += ">>";
  }

  void stream(QPDFObjectHandle h, std::string& out) {
    // The raw data is sealed with its filters in place, so /Filter and /DecodeParms still describe
    // the decrypted bytes; a stream without data seals the empty view.
    std::shared_ptr<Buffer> raw = h.getRawStreamData();
    const View data = raw ? View(raw->getBuffer(), raw->getSize()) : View();
    const Bytes sealed = cipher::aes_cbc_seal<Bytes>(key_, data);
    const std::size_t length = sealed.size();
    dictionary(h.getDict(), out, &length);
    out += "\nstream\n";
    out.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
    out += "\nendstream";
  }

 private:
  View key_;
};

// Each cross-reference entry is 20 bytes: the offset in 10 digits, the generation in 5, the kind,
// then CR LF. Example: offset 1234, generation 0 and kind 'n' give "0000001234 00000 n" followed
// by CR LF.
std::string xref_entry(std::uint64_t offset, int gen, char kind) {
  std::string o = std::to_string(offset), g = std::to_string(gen);
  if (o.size() < 10) o.insert(0, 10 - o.size(), '0');
  if (g.size() < 5) g.insert(0, 5 - g.size(), '0');
  return o + " " + g + " " + kind + "\r\n";
}

}  // namespace

std::int32_t permission_value(const PdfPermissions& p) {
  // The starting value sets the bits worth 64 and 128 and every bit from 4096 up, while bits 1 and
  // 2 stay clear. Example: printing and copying alone give 0xFFFFF0D4, returned as -3884.
  std::uint32_t v = 0xFFFFF0C0u;
  if (p.allow_printing) v |= 4;
  if (p.allow_modification) v |= 8;
  if (p.allow_copying) v |= 16;
  if (p.allow_annotation) v |= 32;
  if (p.allow_form_filling) v |= 256;
  if (p.allow_accessibility) v |= 512;
  if (p.allow_assembly) v |= 1024;
  if (p.allow_high_quality_print) v |= 2048;
  return static_cast<std::int32_t>(v);
}

// Each flag reads one bit of the value; all other bits are ignored.
PdfPermissions permissions_from_value(std::uint32_t p) {
  PdfPermissions out;
  out.allow_printing = p & 4;
  out.allow_modification = p & 8;
  out.allow_copying = p & 16;
  out.allow_annotation = p & 32;
  out.allow_form_filling = p & 256;
  out.allow_accessibility = p & 512;
  out.allow_assembly = p & 1024;
  // Bit 12 only refines printing: without bit 3 nothing may be printed.
  out.allow_high_quality_print = (p & 2048) && (p & 4);
  return out;
}

// Starts from SHA-256 over password, salt and user_key, then runs rounds. In each round, 64 copies
// of password, K and user_key are encrypted with the first 16 bytes of K as key and the next 16 as
// IV, and K becomes a SHA-2 hash of the result. At least 64 rounds run; the loop stops once E's
// last byte is at most i − 31, so it ends by i = 286. The first 32 bytes of the final K are
// returned.
std::array<std::uint8_t, 32> r6_hash(View password, View salt, View user_key) {
  Bytes input(password.begin(), password.end());
  input.insert(input.end(), salt.begin(), salt.end());
  input.insert(input.end(), user_key.begin(), user_key.end());
  Bytes k = digest(EVP_sha256(), input);

  Bytes k1;
  for (int i = 0;; ++i) {
    // K is 32 bytes after SHA-256 and 48 or 64 bytes after SHA-384 or SHA-512, so each round sizes
    // K1 anew.
    const std::size_t piece = password.size() + k.size() + user_key.size();
    k1.clear();
    k1.reserve(piece * 64);
    for (int r = 0; r < 64; ++r) {
      k1.insert(k1.end(), password.begin(), password.end());
      k1.insert(k1.end(), k.begin(), k.end());
      k1.insert(k1.end(), user_key.begin(), user_key.end());
    }
    const Bytes e =
        cipher::aes_blocks(View(k.data(), 16), View(k.data() + 16, 16), k1);
    // The first 16 bytes as a big-endian number modulo 3: as 256 leaves 1
    // modulo 3, that is the sum of the bytes modulo 3.
    unsigned sum = 0;
    for (int b = 0; b < 16; ++b) sum += e[b];
    // Example: bytes summing to 770 leave 2 modulo 3 and select SHA-512.
    const EVP_MD* md = sum % 3 == 0   ? EVP_sha256()
                       : sum % 3 == 1 ? EVP_sha384()
                                      : EVP_sha512();
    k = digest(md, e);
    // Example: at i = 63 the loop ends if E's last byte is 32 or less; at i = 64 the bound is 33,
    // and so on.
    if (i >= 63 && static_cast<int>(e.back()) <= i - 31) break;
  }
  std::array<std::uint8_t, 32> out{};
  std::copy_n(k.begin(), 32, out.begin());
  return out;
}

Bytes encrypt_document(View document,
                       const std::optional<std::string>& user_password,
                       const std::optional<std::string>& owner_password,
                       bool aes256, const PdfPermissions& permissions) {
  // No user password means the empty one; no owner password means the owner password equals the
  // user password.
  const std::string user = user_password.value_or("");
  const std::string owner = owner_password.value_or(user);
  if (!aes256)
    fail("AES-128 wird noch nicht unterstützt. Bitte AES-256 verwenden.");
  std::unique_ptr<QPDF> q = parse_stored(document);
  QPDFObjectHandle trailer = q->getTrailer();
  // The entry counts even when it leads nowhere, so such a file is refused as well.
  if (has_encrypt_entry(*q))
    fail("PDF ist bereits verschlüsselt. Bitte zuerst entschlüsseln.");

  const std::string user_pw = prepared(user);
  const std::string owner_pw = prepared(owner);
  // A fresh random 32-byte file key encrypts every string and stream. It is stored only in wrapped
  // form, in /UE under the user password and in /OE under the owner password.
  const auto file_key = random_array<32>();
  static constexpr std::array<std::uint8_t, 16> kZeroIv{};

  // /U and /UE (algorithm 8).
  const auto u_valid = random_array<8>();
  const auto u_key_salt = random_array<8>();
  // /U is 48 bytes: the 32-byte hash of the user password with the validation salt, then that salt
  // in bytes 32–39, then the key salt in bytes 40–47.
  Bytes u(32 + 16);
  {
    const auto h = r6_hash(as_view(user_pw), u_valid, {});
    std::copy(h.begin(), h.end(), u.begin());
    std::copy(u_valid.begin(), u_valid.end(), u.begin() + 32);
    std::copy(u_key_salt.begin(), u_key_salt.end(), u.begin() + 40);
  }
  const auto u_inter = r6_hash(as_view(user_pw), u_key_salt, {});
  // The hash taken with the key salt, not the validation salt, is the key that wraps the file key.
  const Bytes ue = cipher::aes_blocks(u_inter, kZeroIv, file_key);

  // /O and /OE (algorithm 9).
  const auto o_valid = random_array<8>();
  const auto o_key_salt = random_array<8>();
  Bytes o(48);
  {
    // The owner hashes take the whole 48-byte /U as their third input, which is why /U must be
    // built first.
    const auto h = r6_hash(as_view(owner_pw), o_valid, u);
    std::copy(h.begin(), h.end(), o.begin());
    std::copy(o_valid.begin(), o_valid.end(), o.begin() + 32);
    std::copy(o_key_salt.begin(), o_key_salt.end(), o.begin() + 40);
  }
  const auto o_inter = r6_hash(as_view(owner_pw), o_key_salt, u);
  const Bytes oe = cipher::aes_blocks(o_inter, kZeroIv, file_key);

  // /Perms (algorithm 10).
  const std::int32_t p = permission_value(permissions);
  std::array<std::uint8_t, 16> block{};
  const auto up = static_cast<std::uint32_t>(p);
  // Bytes 0–3 hold the permission word, least significant byte first; bytes 4–7 are all ones.
  for (int i = 0; i < 4; ++i) block[i] = (up >> (8 * i)) & 0xFF;
  for (int i = 4; i < 8; ++i) block[i] = 0xFF;
  // The 'T' in byte 8 matches the /EncryptMetadata true written into the dictionary; bytes 12–15
  // are random.
  block[8] = 'T';
  block[9] = 'a';
  block[10] = 'd';
  block[11] = 'b';
  cipher::random_bytes(block.data() + 12, 4);
  const Bytes perms = cipher::aes_blocks(file_key, {}, block);

  // What is written, by object number.
  std::map<int, QPDFObjectHandle> objects;
  int highest = 0;
  // Numbers listed in the cross-reference table count too, so /Encrypt takes a number above every
  // listed number and every object found.
  for (const auto& [og, entry] : q->getXRefTable())
    highest = std::max(highest, og.getObj());
  for (QPDFObjectHandle& h : q->getAllObjects()) {
    const int n = h.getObjGen().getObj();
    highest = std::max(highest, n);
    // Skipped are objects numbered 0 or below, nulls, and cross-reference and object streams.
    if (n <= 0 || h.isNull() || is_skipped_stream(h)) continue;
    objects.emplace(n, h);
  }
  const int encrypt_number = highest + 1;
  int next_number = encrypt_number + 1;

  std::string out;
  out.reserve(document.size() + document.size() / 8 + 4096);
  // The second line is a comment made of bytes above 127, which marks the file as binary.
  out += "%PDF-" + q->getPDFVersion() + "\n%\xE2\xE3\xCF\xD3\n";
  // Records each written object's offset and generation for the cross-reference table.
  std::map<int, std::pair<std::uint64_t, int>> offsets;  // number: offset, gen
  EncryptingWriter writer(file_key);
  try {
    // The map yields objects in ascending number order, and each offset is taken before the
    // object's header is written.
    for (auto& [n, h] : objects) {
      const int gen = h.getObjGen().getGen();
      offsets[n] = {out.size(), gen};
      out += std::to_string(n) + " " + std::to_string(gen) + " obj\n";
      if (h.isStream())
        writer.stream(h, out);
      else
        writer.value(h, out, true);
      out += "\nendobj\n";
    }
    offsets[encrypt_number] = {out.size(), 0};
    out += std::to_string(encrypt_number) + " 0 obj\n";
    // Written as plain text, outside the writer, because the encryption dictionary itself is never
    // encrypted; its strings are the raw /O, /U, /OE, /UE and /Perms bytes in hex.
    out += "<</Type /Encrypt /Filter /Standard /V 5 /R 6 /Length 256 /O " +
           pdf_hex_string(o) + " /U " + pdf_hex_string(u) + " /OE " +
           pdf_hex_string(oe) + " /UE " + pdf_hex_string(ue) + " /P " +
           std::to_string(p) + " /Perms " + pdf_hex_string(perms) +
           " /CF <</StdCF <</Type /CryptFilter /CFM /AESV3 /AuthEvent "
           "/DocOpen /Length 32>>>> /StmF /StdCF /StrF /StdCF "
           "/EncryptMetadata true>>";
    out += "\nendobj\n";

    // An information dictionary held directly in the trailer becomes an
    // object of its own: the trailer is not encrypted, but a reader decrypts
    // the strings of the information dictionary.
    std::string info;
    QPDFObjectHandle info_value = trailer.getKey("/Info");
    if (info_value.isIndirect()) {
      const QPDFObjGen og = info_value.getObjGen();
      info = " /Info " + std::to_string(og.getObj()) + " " +
             std::to_string(og.getGen()) + " R";
    } else if (info_value.isDictionary()) {
      const int n = next_number++;
      offsets[n] = {out.size(), 0};
      out += std::to_string(n) + " 0 obj\n";
      writer.value(info_value, out, true);
      out += "\nendobj\n";
      info = " /Info " + std::to_string(n) + " 0 R";
    }

    std::string id;
    QPDFObjectHandle id_value = trailer.getKey("/ID");
    // An existing /ID is kept as it is written, unencrypted like the rest of the trailer; without
    // one, two random 16-byte strings are made.
    if (!id_value.isNull()) {
      id = " /ID " + id_value.unparse();
    } else {
      const auto a = random_array<16>();
      const auto b = random_array<16>();
      id = " /ID [" + pdf_hex_string(a) + " " + pdf_hex_string(b) + "]";
    }
    QPDFObjectHandle root = trailer.getKey("/Root");
    // The trailer can only reference the catalog, so a direct /Root cannot be written here and
    // ends in the save error.
    if (!root.isIndirect())
      throw std::runtime_error("Trailer ohne Katalogverweis");
    const QPDFObjGen root_og = root.getObjGen();

    const int size = next_number;
    const std::uint64_t xref_at = out.size();
    // Example: objects 1, 2 and 4 written and /Encrypt as 5 give size 6, with entry 3 listed as
    // free at generation 0.
    out += "xref\n0 " + std::to_string(size) + "\n";
    out += xref_entry(0, 65535, 'f');
    for (int n = 1; n < size; ++n) {
      const auto it = offsets.find(n);
      out += it == offsets.end()
                 ? xref_entry(0, 0, 'f')
                 : xref_entry(it->second.first, it->second.second, 'n');
    }
    out += "trailer\n<</Size " + std::to_string(size) + " /Root " +
           std::to_string(root_og.getObj()) + " " +
           std::to_string(root_og.getGen()) + " R" + info + id + " /Encrypt " +
           std::to_string(encrypt_number) + " 0 R>>\nstartxref\n" +
           std::to_string(xref_at) + "\n%%EOF\n";
  } catch (const FolvaneError&) {
    // Errors already of the library's own type pass unchanged; any other, such as a direct stream,
    // becomes the save error.
    throw;
  } catch (const std::exception& e) {
    fail(std::string("Verschlüsseltes PDF konnte nicht gespeichert werden: ") +
         failure_text(e));
  }
  return Bytes(out.begin(), out.end());
}

SecurityInfo get_security_info(View document) {
  std::unique_ptr<QPDF> q = parse_stored(document);
  SecurityInfo info;
  // A null /Encrypt alone does not mean unencrypted: the entry may point nowhere, and the next
  // test tells the two apart.
  QPDFObjectHandle e = q->getTrailer().getKey("/Encrypt");
  if (!has_encrypt_entry(*q)) return info;
  // An entry that does not resolve to a dictionary is an error, worded one way for a dangling
  // reference or null and another way for a value of the wrong type.
  if (!e.isDictionary()) {
    if (e.isIndirect() || e.isNull())
      fail(
          "Encrypt-Dictionary nicht gefunden: An object does not have the "
          "expected type");
    fail("Ungültiges Encrypt-Objekt");
  }
  // Reads an integer entry modulo 2^32 as a signed value, so a /P written unsigned as 4294967292
  // reads as -4; a missing or non-integer entry gives the fallback.
  auto int_of = [&e](const char* key, std::int32_t fallback) {
    QPDFObjectHandle v = e.getKey(key);
    if (!v.isInteger()) return fallback;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(v.getIntValue())));
  };
  const std::int32_t v = int_of("/V", 0);
  const std::int32_t r = int_of("/R", 0);
  // 40 is the key length reported when /Length is absent.
  const std::int32_t l = int_of("/Length", 40);
  info.is_encrypted = true;
  // Known V/R pairs give the algorithm name; any other pair is reported as "V=…/R=…" with /Length
  // as the key length.
  if ((v == 2 || v == 3) && r == 3) {
    info.algorithm = "RC4";
    info.key_length = static_cast<std::uint32_t>(l);
  } else if (v == 4 && r == 4) {
    info.algorithm = "AES-128";
    info.key_length = 128;
  } else if (v == 5 && (r == 5 || r == 6)) {
    info.algorithm = "AES-256";
    info.key_length = 256;
  } else {
    info.algorithm = "V=" + std::to_string(v) + "/R=" + std::to_string(r);
    info.key_length = static_cast<std::uint32_t>(l);
  }
  // Only the low 16 bits are decoded, and a missing /P reads as -1, which grants every permission.
  const std::uint32_t p = static_cast<std::uint32_t>(int_of("/P", -1)) & 0xFFFF;
  info.permissions = permissions_from_value(p);
  if (r < 3) {
    // Revision 2 knows no bits 9 to 12: form filling goes with annotating,
    // accessibility with copying, assembly with modification and printing
    // is always faithful.
    PdfPermissions& q = *info.permissions;
    q.allow_form_filling = q.allow_annotation;
    q.allow_accessibility = q.allow_copying;
    q.allow_assembly = q.allow_modification;
    q.allow_high_quality_print = q.allow_printing;
  }

  // Whether the empty password opens the document, as its user or as its
  // owner: then that password is in truth not set.
  info.has_user_password = true;
  info.has_owner_password = true;
  try {
    QPDF probe;
    read_bytes(probe, document, "", "Dokument");
    info.has_user_password = !probe.userPasswordMatched();
    info.has_owner_password = !probe.ownerPasswordMatched();
  } catch (const std::exception&) {
    // A wrong password, or a handler the object model cannot check: both
    // passwords count as set.
  }
  return info;
}

bool is_encrypted(View document) {
  // A version kept for the steps of a command answers from the model they
  // read (without a password: an encrypted file that needs one is read
  // below, with its key).
  if (kept_versions::is_kept(document)) {
    // If the kept model cannot be built, the answer falls back to parsing the bytes below.
    try {
      kept_versions::Model kept(document);
      return has_encrypt_entry(*kept);
    } catch (const std::exception&) {
    }
  }
  std::unique_ptr<QPDF> q = parse_stored(document);
  return has_encrypt_entry(*q);
}

std::string saslprep(const std::string& password) {
  // The empty password passes unchanged, and so does any password when ICU cannot open the profile
  // or convert the text.
  if (password.empty()) return password;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UStringPrepProfile, decltype(&usprep_close)> profile(
      usprep_openByType(USPREP_RFC4013_SASLPREP, &status), &usprep_close);
  if (U_FAILURE(status) || !profile) return password;
  // UTF-8 to UTF-16, prepared, and back; any failure keeps the text typed.
  int32_t units = 0;
  // A call without a buffer only measures: it reports the UTF-16 length and sets
  // U_BUFFER_OVERFLOW_ERROR, which is expected and cleared. Any other failure, such as invalid
  // UTF-8, returns the password as typed.
  u_strFromUTF8(nullptr, 0, &units, password.data(),
                static_cast<int32_t>(password.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return password;
  status = U_ZERO_ERROR;
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  u_strFromUTF8(wide.data(), units, nullptr, password.data(),
                static_cast<int32_t>(password.size()), &status);
  if (U_FAILURE(status)) return password;
  // Mapping and NFKC can lengthen a text, but not beyond a few times.
  std::u16string out(wide.size() * 4 + 16, u'\0');
  // Unassigned code points are allowed rather than refused.
  const int32_t n = usprep_prepare(profile.get(), wide.data(),
                                   static_cast<int32_t>(wide.size()),
                                   out.data(), static_cast<int32_t>(out.size()),
                                   USPREP_ALLOW_UNASSIGNED, nullptr, &status);
  if (U_FAILURE(status)) return password;
  int32_t bytes = 0;
  // Measures again, this time the UTF-8 length of the prepared text.
  u_strToUTF8(nullptr, 0, &bytes, out.data(), n, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return password;
  status = U_ZERO_ERROR;
  std::string result(static_cast<std::size_t>(bytes), '\0');
  u_strToUTF8(result.data(), bytes, nullptr, out.data(), n, &status);
  return U_FAILURE(status) ? password : result;
}

// Only documents with /V 5 have the typed password prepared; for other documents, or when the
// document cannot be parsed, the password is returned as typed.
std::string password_for(View document, const std::string& typed) {
  try {
    std::unique_ptr<QPDF> q = parse_stored(document);
    QPDFObjectHandle e = q->getTrailer().getKey("/Encrypt");
    if (e.isDictionary() && e.getKey("/V").isInteger() &&
        e.getKey("/V").getIntValue() == 5)
      return saslprep(typed);
  } catch (const FolvaneError&) {
  }
  return typed;
}

Bytes with_protection_of(View plain, View protected_file,
                         const std::string& password) {
  try {
    QPDF original;
    // The original must open with the given password; otherwise the read throws, and the throw
    // becomes the transfer error.
    read_bytes(original, protected_file, password.c_str(), "Original");
    QPDF doc;
    read_bytes(doc, plain, nullptr, "Dokument");
    limits::keep_oversized_metadata_stored(doc);
    QPDFWriter w(doc);
    w.setOutputMemory();
    // Streams stay as they are (filters kept); only the encryption of the
    // original, its passwords, permissions and file key, is laid on them. A
    // linearized document (a compression's result) stays linearized.
    w.setStreamDataMode(qpdf_s_preserve);
    // Copies the original's encryption parameters, its file key included, onto the writer for doc.
    w.copyEncryptionParameters(original);
    w.setLinearization(doc.isLinearized());
    w.write();
    std::unique_ptr<Buffer> buffer(w.getBuffer());
    // The unique_ptr frees the writer's buffer once its bytes are copied.
    return Bytes(buffer->getBuffer(), buffer->getBuffer() + buffer->getSize());
  } catch (const FolvaneError&) {
    throw;
  } catch (const std::exception& e) {
    fail(std::string("Schutz konnte nicht auf das gespeicherte Dokument "
                     "übertragen werden: ") +
         failure_text(e));
  }
}

}  // namespace folvane::protect
