// PdfEngine: attachments, metadata stripping, decryption.
#include <zlib.h>

#include <climits>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <string_view>

#include "base/qpdf_memory.h"
#include "engine/engine_pages_internal.h"
#include "engine/session.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/held_bytes.h"
#include "folvane/base/log.h"
#include "folvane/engine/engine.h"
#include "folvane/objects/qpdf_rewrite.h"
#include "objects/decode_limits.h"
#include "objects/embedded_files.h"
#include "objects/metadata_strip.h"

namespace folvane {

using namespace pages_detail;

namespace {

std::size_t attachment_count(const pdfium::Api& a, FPDF_DOCUMENT doc) {
  const int n = a.FPDFDoc_GetAttachmentCount(doc);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// "keine Anhänge", "1 Anhang", "3 Anhänge".
std::string attachments_text(std::size_t n) {
  if (n == 0) return "keine Anhänge";
  if (n == 1) return "1 Anhang";
  return std::to_string(n) + " Anhänge";
}

// An attachment number the document does not have, counted from 1 (held
// at the largest value for the largest index instead of wrapping to 0).
FolvaneError no_such_attachment(std::size_t index, std::size_t n) {
  const std::size_t number = index == SIZE_MAX ? index : index + 1;
  return FolvaneError::attachment("Anhang " + std::to_string(number) +
                                  " nicht vorhanden (Dokument hat " +
                                  attachments_text(n) + ")");
}

FPDF_ATTACHMENT attachment_at(const pdfium::Api& a, FPDF_DOCUMENT doc,
                              std::size_t index) {
  const std::size_t n = attachment_count(a, doc);
  FPDF_ATTACHMENT att =
      index < n ? a.FPDFDoc_GetAttachment(doc, static_cast<int>(index))
                : nullptr;
  if (!att) throw no_such_attachment(index, n);
  return att;
}

// True when `data` is one complete zlib stream that inflates to nothing.
bool inflates_to_nothing(const Bytes& data) {
  if (data.empty() || data.size() > 64) return false;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  unsigned char out[16];
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out;
  z.avail_out = sizeof out;
  const int rc = inflate(&z, Z_FINISH);
  const bool nothing =
      rc == Z_STREAM_END && z.total_out == 0 && z.avail_in == 0;
  inflateEnd(&z);
  return nothing;
}

// The file's checksum as the document states it (hexadecimal), or empty.
std::string stated_checksum(const pdfium::Api& a, FPDF_ATTACHMENT att) {
  const unsigned long len =
      a.FPDFAttachment_GetStringValue(att, "CheckSum", nullptr, 0);
  if (len <= 2) return {};
  std::vector<unsigned char> buf(len);
  a.FPDFAttachment_GetStringValue(
      att, "CheckSum", reinterpret_cast<FPDF_WCHAR*>(buf.data()), len);
  std::string hex;
  for (char c : utf16le_to_utf8(buf)) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) hex += c;
  }
  return hex;
}

// PDFium hands out a stream's undecoded bytes when they decode to nothing,
// so an empty embedded file that was written compressed (as every save
// writes it) would read back as the eight bytes of an empty zlib stream.
// Such data, with no checksum or the checksum of an empty file, is an
// empty file.
bool is_compressed_empty_file(const pdfium::Api& a, FPDF_ATTACHMENT att,
                              const Bytes& data) {
  if (!inflates_to_nothing(data)) return false;
  const std::string sum = stated_checksum(a, att);
  return sum.empty() || sum == "d41d8cd98f00b204e9800998ecf8427e";
}

// The embedded file's bytes; nullopt when PDFium cannot read them.
std::optional<Bytes> read_file(const pdfium::Api& a, FPDF_ATTACHMENT att) {
  unsigned long len = 0;
  if (!a.FPDFAttachment_GetFile(att, nullptr, 0, &len)) return std::nullopt;
  Bytes data(len);
  unsigned long got = 0;
  if (len > 0 &&
      (!a.FPDFAttachment_GetFile(att, data.data(), len, &got) || got != len))
    return std::nullopt;
  if (is_compressed_empty_file(a, att, data)) data.clear();
  return data;
}

// PDFium decodes an embedded file whole to report its size or its bytes,
// without a limit. So the same file is found first on qpdf's object model,
// where its stated size is read and its decoded size counted within
// the embedded-file bound, before PDFium is asked for anything.
class EmbeddedFiles {
 public:
  explicit EmbeddedFiles(ByteView doc) {
    try {
      read_bytes(q_, doc);
      QPDFObjectHandle names = q_.getRoot().getKey("/Names");
      if (names.isDictionary()) collect(names.getKey("/EmbeddedFiles"), 0);
      readable_ = true;
    } catch (const std::exception&) {
      files_.clear();
    }
  }

  // Whether attachment `index` of PDFium's list (of `count` entries) is
  // known here: the tree is read in PDFium's order, so both lists agree
  // when their lengths do.
  bool known(std::size_t index, std::size_t count) const {
    return readable_ && files_.size() == count && index < files_.size();
  }

  // The size the file states (/Params /Size), else its decoded size within
  // the limit; nullopt past the limit. `index` must be known().
  std::optional<std::uint64_t> size(std::size_t index) const {
    QPDFObjectHandle stream = files_[index];
    if (!stream.isStream()) return 0;
    QPDFObjectHandle params = stream.getDict().getKey("/Params");
    if (params.isDictionary()) {
      QPDFObjectHandle stated = params.getKey("/Size");
      if (stated.isInteger() && stated.getIntValue() >= 0)
        return static_cast<std::uint64_t>(stated.getIntValue());
    }
    return decoded_size(index);
  }

  // The file's stream (null when the specification holds none). `index`
  // must be known().
  QPDFObjectHandle stream(std::size_t index) const { return files_[index]; }
  // The document as qpdf read it.
  QPDF& model() { return q_; }

  // The decoded size, counted within the limit; nullopt past it.
  std::optional<std::uint64_t> decoded_size(std::size_t index) const {
    QPDFObjectHandle stream = files_[index];
    if (!stream.isStream()) return 0;
    return limits::decoded_size(stream, limits::bounds().embedded_file_bytes);
  }

 private:
  // A name tree's values in PDFium's order: a node's /Names pairs when it
  // has them, else its /Kids in turn.
  void collect(QPDFObjectHandle node, int depth) {
    if (!node.isDictionary() || depth > 32) return;
    if (node.isIndirect() && !seen_.insert(node.getObjGen()).second) return;
    QPDFObjectHandle pairs = node.getKey("/Names");
    if (pairs.isArray()) {
      const int n = pairs.getArrayNItems() / 2;
      for (int i = 0; i < n; ++i)
        files_.push_back(file_stream(pairs.getArrayItem(2 * i + 1)));
      return;
    }
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) return;
    for (QPDFObjectHandle kid : kids.aitems()) collect(kid, depth + 1);
  }

  // The stream of a file specification that PDFium reads: the first of
  // /UF, /F, /DOS, /Mac, /Unix that the specification names and /EF holds;
  // any stream of /EF when none is named.
  static QPDFObjectHandle file_stream(QPDFObjectHandle spec) {
    if (!spec.isDictionary()) return QPDFObjectHandle::newNull();
    QPDFObjectHandle ef = spec.getKey("/EF");
    if (!ef.isDictionary()) return QPDFObjectHandle::newNull();
    for (const char* key : {"/UF", "/F", "/DOS", "/Mac", "/Unix"}) {
      QPDFObjectHandle named = spec.getKey(key);
      if (named.isString() && !named.getStringValue().empty() &&
          ef.getKey(key).isStream())
        return ef.getKey(key);
    }
    for (auto& [key, value] : ef.ditems())
      if (value.isStream()) return value;
    return QPDFObjectHandle::newNull();
  }

  QPDF q_;
  bool readable_ = false;
  std::vector<QPDFObjectHandle> files_;
  std::set<QPDFObjGen> seen_;
};

std::string attachment_name(const pdfium::Api& a, FPDF_ATTACHMENT att) {
  const unsigned long len = a.FPDFAttachment_GetName(att, nullptr, 0);
  if (len == 0) return {};
  std::vector<unsigned char> buf(len + 1);
  a.FPDFAttachment_GetName(att, reinterpret_cast<FPDF_WCHAR*>(buf.data()), len);
  return utf16le_to_utf8(buf);
}

Bytes save_render_variant(const LoadedDocument& d) {
  Bytes out;
  if (!save_to_vec(d.api(), d.handle(), 0, out))
    throw FolvaneError::render("Dokument speichern fehlgeschlagen: " +
                               last_error(d.api()));
  return out;
}

}  // namespace

std::vector<AttachmentInfo> PdfEngine::list_attachments(ByteView doc) const {
  LoadedDocument d(*this, doc);
  const auto& a = api();
  const EmbeddedFiles files(doc);
  std::vector<AttachmentInfo> list;
  const std::size_t n = attachment_count(a, d.handle());
  for (std::size_t i = 0; i < n; ++i) {
    FPDF_ATTACHMENT att =
        a.FPDFDoc_GetAttachment(d.handle(), static_cast<int>(i));
    if (!att) continue;
    AttachmentInfo info;
    info.index = i;
    info.name = attachment_name(a, att);
    // PDFium would decode the file to learn its size: the size comes from
    // the object model, and a file that is not known there or decodes past
    // its limit is listed with size 0 (saving it names the limit).
    std::optional<std::uint64_t> size;
    if (files.known(i, n)) size = files.size(i);
    if (!size) {
      log::warn("folvane_core::attachments",
                files.known(i, n)
                    ? limits::attachment_too_large(info.name).display()
                    : "Größe des Anhangs „" + info.name + "“ nicht prüfbar");
    } else {
      info.size = *size;
      // A short file may be the undecoded form of an empty one; it is read
      // once its decoded size is known to be short as well.
      if (info.size > 0 && info.size <= 64) {
        const auto decoded = files.decoded_size(i);
        if (decoded && *decoded <= 64)
          if (auto data = read_file(a, att)) info.size = data->size();
      }
    }
    list.push_back(std::move(info));
  }
  return list;
}

namespace {

// Attachment `index` of `doc` as PDFium lists it, with its name, checked to
// be the one `files` reads at the same index.
FPDF_ATTACHMENT known_attachment(const pdfium::Api& a, FPDF_DOCUMENT doc,
                                 const EmbeddedFiles& files, std::size_t index,
                                 std::string& name) {
  FPDF_ATTACHMENT att = attachment_at(a, doc, index);
  name = attachment_name(a, att);
  if (!files.known(index, attachment_count(a, doc)))
    throw FolvaneError::attachment("Anhang „" + name +
                                   "“ konnte nicht gelesen werden: Größe "
                                   "nicht prüfbar");
  return att;
}

// The file's bytes, decoded once, into a buffer of their size, within the
// bound; PDFium would decode them twice and hold them twice.
Bytes whole_attachment(const pdfium::Api& a, FPDF_ATTACHMENT att,
                       const EmbeddedFiles& files, std::size_t index,
                       const std::string& name) {
  if (std::optional<Bytes> data = embedded_files::decoded(
          files.stream(index), limits::bounds().embedded_file_bytes, name))
    return std::move(*data);
  // Filters qpdf cannot undo: PDFium reads it, within the same bound.
  if (!files.decoded_size(index)) throw limits::attachment_too_large(name);
  std::optional<Bytes> data = read_file(a, att);
  if (!data)
    throw FolvaneError::attachment(
        "Anhang „" + name + "“ konnte nicht gelesen werden: " + last_error(a));
  return std::move(*data);
}

}  // namespace

Bytes PdfEngine::get_attachment_data(ByteView doc, std::size_t index) const {
  LoadedDocument d(*this, doc);
  const EmbeddedFiles files(doc);
  std::string name;
  FPDF_ATTACHMENT att = known_attachment(api(), d.handle(), files, index, name);
  return whole_attachment(api(), att, files, index, name);
}

void PdfEngine::read_attachment_data(
    ByteView doc, std::size_t index,
    const std::function<bool(ByteView)>& piece) const {
  LoadedDocument d(*this, doc);
  const auto& a = api();
  EmbeddedFiles files(doc);
  std::string name;
  FPDF_ATTACHMENT att = known_attachment(a, d.handle(), files, index, name);
  // What the decoding read of a document held mapped is let go every few
  // megabytes: a large attachment passes through the file's pages once.
  constexpr std::size_t kReleaseEvery = 16u << 20;
  std::size_t since_release = 0;
  const auto handed = [&](ByteView p) {
    since_release += p.size();
    if (since_release >= kReleaseEvery) {
      release_read_pages(doc);
      since_release = 0;
    }
    return piece(p);
  };
  if (embedded_files::decode_to(files.model(), doc, files.stream(index),
                                limits::bounds().embedded_file_bytes, name,
                                handed)) {
    release_read_pages(doc);
    return;
  }
  // Other filters: decoded whole.
  piece(whole_attachment(a, att, files, index, name));
}

Bytes PdfEngine::add_attachment(ByteView doc, const std::string& name,
                                Bytes data) const {
  // On the object model, appended as an update: the data passes through
  // memory about once, where PDFium copies it and writes the whole
  // document anew.
  return embedded_files::with_file(doc, name, std::move(data));
}

Bytes PdfEngine::remove_attachment(ByteView doc, std::size_t index) const {
  LoadedDocument d(*this, doc);
  const auto& a = api();
  const std::size_t n = attachment_count(a, d.handle());
  if (index >= n) throw no_such_attachment(index, n);
  FPDF_ATTACHMENT att =
      a.FPDFDoc_GetAttachment(d.handle(), static_cast<int>(index));
  const std::string name = att ? attachment_name(a, att) : std::string();
  if (!a.FPDFDoc_DeleteAttachment(d.handle(), static_cast<int>(index)))
    throw FolvaneError::attachment("Anhang „" + name +
                                   "“ konnte nicht entfernt werden");
  return save_render_variant(d);
}

Bytes PdfEngine::strip_metadata(ByteView doc) const {
  static const CopyTexts kTexts{
      &FolvaneError::redaction,
      "Neues Dokument für Metadaten-Bereinigung konnte nicht erstellt werden: ",
      "Seite ", " konnte nicht kopiert werden: ",
      "Dokument speichern nach Metadaten-Bereinigung fehlgeschlagen: "};
  LoadedDocument d(*this, doc);
  std::vector<std::size_t> all(d.page_count());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  HeldDocument out = copy_pages(api(), d.handle(), all, kTexts);
  const Bytes rebuilt = save_held(api(), out, kTexts);
  // The pages of named destinations, as the source's own reading finds
  // them (a name with a NUL byte cannot be asked for).
  const auto& a = api();
  auto named_page = [&](const std::string& name) -> std::optional<std::size_t> {
    if (name.find('\0') != std::string::npos) return std::nullopt;
    FPDF_DEST dest = a.FPDF_GetNamedDestByName(d.handle(), name.c_str());
    const int page = dest ? a.FPDFDest_GetDestPageIndex(d.handle(), dest) : -1;
    if (page < 0) return std::nullopt;
    return static_cast<std::size_t>(page);
  };
  // The new document names PDFium and the time it was made, its links lost
  // their destinations and its pages' layers are gone; a PDF/A source stays
  // one where the copy still conforms.
  try {
    return metadata::settle_rebuilt(rebuilt, doc, named_page);
  } catch (const std::exception& e) {
    throw FolvaneError::redaction(kTexts.save + failure_text(e));
  }
}

Bytes PdfEngine::decrypt_document(ByteView doc,
                                  const std::string& password) const {
  // PDFium decides whether the password opens the document, with the
  // load errors every other operation gives. PDF 2.0 readers and writers
  // use only the first 127 bytes of a password, while PDFium compares all
  // of them: a longer password that fails is tried again cut to 127 bytes.
  try {
    LoadedDocument check(*this, doc, password);
  } catch (const FolvaneError& e) {
    if (e.kind() != FolvaneError::Kind::WrongPassword || password.size() <= 127)
      throw;
    LoadedDocument check(*this, doc, password.substr(0, 127));
  }
  // The rewrite itself goes through qpdf: it takes off the encryption and
  // keeps everything else (outline, forms, attachments, metadata), where a
  // rebuild from pages would drop all of that.
  try {
    return qpdf_rewrite::write_decrypted(doc, password);
  } catch (const std::exception& e) {
    throw FolvaneError::edit(
        std::string("Entschlüsseltes PDF konnte nicht gespeichert werden: ") +
        failure_text(e));
  }
}

}  // namespace folvane
