#include "objects/embedded_files.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QUtil.hh>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/qpdf_memory.h"
#include "folvane/base/error.h"
#include "folvane/base/failure_text.h"
#include "objects/decode_limits.h"
#include "objects/incremental_update.h"
#include "objects/stored_objects.h"

namespace folvane::embedded_files {

namespace {

// Name trees are never deeper than this in a real document.
constexpr int kMaxTreeDepth = 32;

std::string quoted(const std::string& name) { return "„" + name + "“"; }

// The MD5 checksum of the file, as /Params /CheckSum holds it.
std::string md5_of(std::span<const std::uint8_t> data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1)
    throw std::runtime_error("Prüfsumme nicht berechenbar");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// How much of the file is tried first: data that does not shrink there
// (already compressed: archives, images, most PDFs) is stored as it is
// without compressing all of it.
constexpr std::size_t kSample = 4 << 20;

// Flate data of `data` at zlib's default level; empty when it would not be
// smaller by a useful part (a tenth), so the data is better stored as it is.
Bytes compressed(std::span<const std::uint8_t> data) {
  const auto deflated = [](std::span<const std::uint8_t> in) {
    constexpr std::size_t kStep = std::size_t{1} << 30;  // zlib counts in uInt
    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
      throw std::runtime_error("zlib nicht bereit");
    Bytes out(deflateBound(&z, static_cast<uLong>(in.size())));
    std::size_t fed = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (z.avail_in == 0 && fed < in.size()) {
        const std::size_t chunk = std::min(in.size() - fed, kStep);
        z.next_in = const_cast<Bytef*>(in.data() + fed);
        z.avail_in = static_cast<uInt>(chunk);
        fed += chunk;
      }
      if (z.avail_out == 0) {
        const std::size_t used = z.total_out;
        if (used >= out.size()) {
          deflateEnd(&z);
          throw std::runtime_error("Komprimieren fehlgeschlagen");
        }
        z.next_out = out.data() + used;
        z.avail_out = static_cast<uInt>(std::min(out.size() - used, kStep));
      }
      rc = deflate(&z, fed == in.size() ? Z_FINISH : Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        deflateEnd(&z);
        throw std::runtime_error("Komprimieren fehlgeschlagen");
      }
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  const auto useful = [](std::size_t packed, std::size_t plain) {
    return packed < plain - plain / 10;
  };
  if (data.size() > kSample &&
      !useful(deflated(data.first(kSample)).size(), kSample))
    return {};
  Bytes out = deflated(data);
  if (!useful(out.size(), data.size())) return {};
  return out;
}

// A name tree's leaf that takes `key`, with the nodes on the way to it
// (root first): the node whose /Limits hold the key, else the nearest one
// by order. Null when the tree has no leaf.
QPDFObjectHandle leaf_for(QPDFObjectHandle node, const std::string& key,
                          std::vector<QPDFObjectHandle>& path) {
  std::set<QPDFObjGen> seen;
  for (int depth = 0; depth < kMaxTreeDepth && node.isDictionary(); ++depth) {
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
    path.push_back(node);
    if (node.getKey("/Names").isArray() || !node.getKey("/Kids").isArray())
      return node;
    QPDFObjectHandle kids = node.getKey("/Kids");
    QPDFObjectHandle next = QPDFObjectHandle::newNull();
    for (QPDFObjectHandle kid : kids.aitems()) {
      if (!kid.isDictionary()) continue;
      if (next.isNull()) next = kid;  // before every leaf: the first
      QPDFObjectHandle limits = kid.getKey("/Limits");
      if (limits.isArray() && limits.getArrayNItems() == 2 &&
          limits.getArrayItem(0).isString() &&
          limits.getArrayItem(0).getUTF8Value() <= key)
        next = kid;  // the last whose first key is not after ours
    }
    if (next.isNull()) return QPDFObjectHandle::newNull();
    node = next;
  }
  return QPDFObjectHandle::newNull();
}

// Whether the tree holds `key` (read as text), anywhere.
bool tree_holds(QPDFObjectHandle node, const std::string& key,
                std::set<QPDFObjGen>& seen, int depth = 0) {
  if (!node.isDictionary() || depth > kMaxTreeDepth) return false;
  if (node.isIndirect() && !seen.insert(node.getObjGen()).second) return false;
  QPDFObjectHandle names = node.getKey("/Names");
  if (names.isArray()) {
    for (int i = 0; i + 1 < names.getArrayNItems(); i += 2) {
      QPDFObjectHandle k = names.getArrayItem(i);
      if (k.isString() && k.getUTF8Value() == key) return true;
    }
    return false;
  }
  QPDFObjectHandle kids = node.getKey("/Kids");
  if (!kids.isArray()) return false;
  for (QPDFObjectHandle kid : kids.aitems())
    if (tree_holds(kid, key, seen, depth + 1)) return true;
  return false;
}

// Sink that decodes into a buffer of a known size, never past it.
class IntoBuffer : public Pipeline {
 public:
  IntoBuffer(Bytes& out, std::uint64_t most)
      : Pipeline("attachment", nullptr), out_(out), most_(most) {}
  void write(unsigned char const* data, size_t len) override {
    if (len > most_ - out_.size()) {
      over_ = true;
      throw std::length_error("größer als angekündigt");
    }
    out_.insert(out_.end(), data, data + len);
  }
  void finish() override {}
  bool over() const { return over_; }

 private:
  Bytes& out_;
  std::uint64_t most_;
  bool over_ = false;
};

}  // namespace

Bytes with_file(std::span<const std::uint8_t> doc, const std::string& name,
                Bytes data) {
  if (name.empty())
    throw FolvaneError::attachment(
        "Anhang ohne Namen kann nicht eingebettet werden");
  const std::string failed =
      "Anhang " + quoted(name) + " konnte nicht eingebettet werden: ";
  try {
    QPDF q;
    read_bytes(q, doc);
    QPDFObjectHandle root = q.getRoot();
    NewObjects made(q);
    std::vector<QPDFObjGen> changed;
    const auto note = [&](QPDFObjectHandle o) {
      if (o.isIndirect()) changed.push_back(o.getObjGen());
    };

    // The name tree, made where the document has none.
    QPDFObjectHandle names = root.getKey("/Names");
    if (!names.isDictionary()) {
      names = QPDFObjectHandle::newDictionary();
      root.replaceKey("/Names", names);
      note(root);
    }
    QPDFObjectHandle tree = names.getKey("/EmbeddedFiles");
    if (!tree.isDictionary()) {
      tree = made.add(QPDFObjectHandle::parse("<< /Names [] >>"));
      changed.push_back(tree.getObjGen());
      names.replaceKey("/EmbeddedFiles", tree);
      note(names.isIndirect() ? names : root);
    }
    std::set<QPDFObjGen> seen;
    if (tree_holds(tree, name, seen))
      throw FolvaneError::attachment("Anhang " + quoted(name) +
                                     " ist bereits vorhanden");

    // The file's stream: its data as it is, or Flate-compressed when that
    // pays, without a further copy on its way into the update.
    const std::string checksum = md5_of(data);
    const std::size_t size = data.size();
    Bytes packed = compressed(data);
    const bool flate = !packed.empty();
    if (flate) Bytes().swap(data);  // only the compressed form is kept
    Bytes& kept = flate ? packed : data;
    QPDFObjectHandle params = QPDFObjectHandle::newDictionary();
    params.replaceKey(
        "/Size", QPDFObjectHandle::newInteger(static_cast<long long>(size)));
    const std::string now =
        QUtil::qpdf_time_to_pdf_time(QUtil::get_current_qpdf_time());
    params.replaceKey("/CreationDate", QPDFObjectHandle::newString(now));
    params.replaceKey("/ModDate", QPDFObjectHandle::newString(now));
    params.replaceKey("/CheckSum", QPDFObjectHandle::newString(checksum));
    // The stream is written by the update from `kept` itself.
    QPDFObjectHandle file = made.reserve();
    QPDFObjectHandle file_dict = QPDFObjectHandle::newDictionary();
    file_dict.replaceKey("/Type", QPDFObjectHandle::newName("/EmbeddedFile"));
    if (flate)
      file_dict.replaceKey("/Filter",
                           QPDFObjectHandle::newName("/FlateDecode"));
    file_dict.replaceKey("/Params", params);

    QPDFObjectHandle ef = QPDFObjectHandle::newDictionary();
    ef.replaceKey("/F", file);
    ef.replaceKey("/UF", file);
    QPDFObjectHandle spec = made.add(QPDFObjectHandle::newDictionary());
    spec.replaceKey("/Type", QPDFObjectHandle::newName("/Filespec"));
    spec.replaceKey("/F", QPDFObjectHandle::newUnicodeString(name));
    spec.replaceKey("/UF", QPDFObjectHandle::newUnicodeString(name));
    spec.replaceKey("/EF", ef);
    changed.push_back(spec.getObjGen());

    // Into the leaf that takes its name, in order; the limits on the way
    // widen where the name lies beyond them.
    std::vector<QPDFObjectHandle> path;
    QPDFObjectHandle leaf = leaf_for(tree, name, path);
    if (leaf.isNull()) throw std::runtime_error("Namensbaum beschädigt");
    QPDFObjectHandle pairs = leaf.getKey("/Names");
    if (!pairs.isArray()) {
      pairs = QPDFObjectHandle::newArray();
      leaf.replaceKey("/Names", pairs);
    }
    int at = 0;
    const int n = pairs.getArrayNItems();
    while (at + 1 < n && pairs.getArrayItem(at).isString() &&
           pairs.getArrayItem(at).getUTF8Value() < name)
      at += 2;
    pairs.insertItem(std::min(at, n), spec);
    pairs.insertItem(std::min(at, n), QPDFObjectHandle::newUnicodeString(name));
    for (QPDFObjectHandle node : path) {
      QPDFObjectHandle limits = node.getKey("/Limits");
      if (limits.isArray() && limits.getArrayNItems() == 2) {
        if (limits.getArrayItem(0).isString() &&
            name < limits.getArrayItem(0).getUTF8Value())
          limits.setArrayItem(0, QPDFObjectHandle::newUnicodeString(name));
        if (limits.getArrayItem(1).isString() &&
            limits.getArrayItem(1).getUTF8Value() < name)
          limits.setArrayItem(1, QPDFObjectHandle::newUnicodeString(name));
      }
    }
    // Changed nodes are written: each indirect one on the way, or what
    // holds a direct one.
    for (QPDFObjectHandle node : path) note(node);
    if (!tree.isIndirect()) note(names.isIndirect() ? names : root);

    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    return append_incremental_update(
               doc, q, changed, {}, true,
               {{file.getObjGen(), AppendedStream{file_dict, kept}}})
        .bytes;
  } catch (const FolvaneError&) {
    throw;
  } catch (const std::exception& e) {
    throw FolvaneError::attachment(failed + failure_text(e));
  }
}

std::optional<Bytes> decoded(QPDFObjectHandle stream, std::uint64_t budget,
                             const std::string& name) {
  if (!stream.isStream()) return Bytes{};
  const std::optional<std::uint64_t> size =
      limits::decoded_size(stream, budget);
  if (!size) throw limits::attachment_too_large(name);
  Bytes out;
  out.reserve(*size);
  IntoBuffer sink(out, *size);
  bool ok = false;
  try {
    bool attempted = false;
    ok = stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_generalized, true,
                               false) &&
         attempted;
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || sink.over() || out.size() != *size) return std::nullopt;
  return out;
}

namespace {

// Stored data of an embedded file handed on this much at a time.
constexpr std::size_t kPiece = 1u << 20;

// The filters of a stream that decode_to reads itself: none, or Flate alone
// without parameters (what writers use for attached files).
enum class Stored { Plain, Flate, Other };
Stored stored_kind(QPDFObjectHandle dict) {
  if (dict.hasKey("/DecodeParms") && !dict.getKey("/DecodeParms").isNull())
    return Stored::Other;
  QPDFObjectHandle filter = dict.getKey("/Filter");
  if (filter.isArray() && filter.getArrayNItems() == 1)
    filter = filter.getArrayItem(0);
  if (filter.isNull() || (filter.isArray() && filter.getArrayNItems() == 0))
    return Stored::Plain;
  if (filter.isName() &&
      (filter.getName() == "/FlateDecode" || filter.getName() == "/Fl"))
    return Stored::Flate;
  return Stored::Other;
}

}  // namespace

bool decode_to(
    QPDF& q, std::span<const std::uint8_t> file, QPDFObjectHandle stream,
    std::uint64_t budget, const std::string& name,
    const std::function<bool(std::span<const std::uint8_t>)>& piece) {
  if (!stream.isStream()) return true;
  const Stored kind = stored_kind(stream.getDict());
  if (kind == Stored::Other || q.isEncrypted() || !stream.isIndirect())
    return false;
  // The stored data where the cross-reference data qpdf read puts it, read
  // from the file's bytes as they are: no copy of it is made.
  StoredObjects objects(q, file);
  std::vector<QPDFObjGen> refs;
  bool missing = false;
  const auto found = objects.find(stream.getObjGen(), refs, missing);
  if (!found || missing) return false;
  const auto data = objects.stream_data(*found);
  if (!data) return false;
  const auto bytes = [](std::string_view v) {
    return std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  };
  if (kind == Stored::Plain) {
    if (data->size() > budget) throw limits::attachment_too_large(name);
    for (std::size_t at = 0; at < data->size(); at += kPiece)
      if (!piece(bytes(data->substr(at, kPiece)))) break;
    return true;
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("zlib nicht bereit");
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  std::vector<std::uint8_t> out(kPiece);
  std::uint64_t handed = 0;
  std::size_t at = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      if (at == data->size()) break;
      const std::string_view next = data->substr(at, kPiece);
      at += next.size();
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next.data()));
      z.avail_in = static_cast<uInt>(next.size());
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = ::inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    const std::size_t made = out.size() - z.avail_out;
    if (made > budget - handed) throw limits::attachment_too_large(name);
    handed += made;
    if (made > 0 && !piece({out.data(), made})) return true;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && at == data->size()) break;
  }
  if (rc != Z_STREAM_END)
    throw FolvaneError::attachment("Anhang " + quoted(name) +
                                   " konnte nicht gelesen werden: Daten "
                                   "beschädigt");
  return true;
}

}  // namespace folvane::embedded_files
