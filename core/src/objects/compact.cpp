#include "objects/compact.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/image_codec.h"
#include "base/qpdf_memory.h"
#include "folvane/base/free_memory.h"
#include "folvane/base/held_bytes.h"
#include "folvane/base/number_format.h"
#include "folvane/objects/qpdf_rewrite.h"
#include "objects/content_tokenizer.h"
#include "objects/decode_limits.h"
#include "objects/metadata_strip.h"
#include "objects/object_syntax.h"
#include "objects/page_occurrences.h"
#include "objects/stream_walk.h"

namespace folvane::compact {

namespace {

using OH = QPDFObjectHandle;

// Share of the page box that one image must cover for the page to be a
// scan.
constexpr double kScanCoverage = 0.9;

struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  // this x m: first this, then m
  Matrix then(const Matrix& m) const {
    return {a * m.a + b * m.c,       a * m.b + b * m.d,
            c * m.a + d * m.c,       c * m.b + d * m.d,
            e * m.a + f * m.c + m.e, e * m.b + f * m.d + m.f};
  }
};

std::string name_of(OH h) { return h.isName() ? h.getName() : std::string(); }

// What one page's content draws, as far as compression cares.
struct PageContent {
  bool text_or_paint = false;
  int image_draws = 0;
  bool forms_or_inline = false;
  OH image;   // the last image drawn
  Matrix at;  // where it was drawn
};

// Collects decoded data; throws once more than `limit` bytes arrive.
class Collect : public Pipeline {
 public:
  explicit Collect(std::vector<std::uint8_t>& out,
                   std::size_t limit = static_cast<std::size_t>(-1))
      : Pipeline("collect", nullptr), out_(out), limit_(limit) {}
  void write(unsigned char const* data, size_t len) override {
    if (len > limit_ - out_.size())
      throw std::runtime_error("Bilddaten länger als angegeben");
    out_.insert(out_.end(), data, data + len);
  }
  void finish() override {}

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t limit_;
};

double number(const std::string& text) {
  double v = 0;
  const char* p = text.data();
  if (!text.empty() && *p == '+') ++p;
  std::from_chars(p, text.data() + text.size(), v);
  return v;
}

// Reads one content stream (a page's or a form's) under `ctm`; forms are
// read where they are drawn, to a limited depth and never inside
// themselves.
void read_content(const std::string& content, OH resources, Matrix ctm,
                  int depth, std::set<QPDFObjGen>& active, PageContent& out) {
  OH xobjects =
      resources.isDictionary() ? resources.getKey("/XObject") : OH::newNull();
  content_tokenizer::Tokenizer tokens(content);
  content_tokenizer::Token t;
  std::vector<double> numbers;
  std::string last_name;
  std::vector<Matrix> stack;
  while (tokens.next(t)) {
    const auto kind = t.kind();
    // An inline image whose data has no end is the last token, and its ID
    // has marked the page already.
    if (kind == content_tokenizer::Kind::Bad && !t.image_data()) {
      // What cannot be read might be text: the page is left alone.
      out.text_or_paint = true;
      return;
    }
    if (kind == content_tokenizer::Kind::Integer ||
        kind == content_tokenizer::Kind::Real) {
      numbers.push_back(number(t.value()));
      continue;
    }
    if (kind == content_tokenizer::Kind::Name) {
      last_name = t.value();
      numbers.clear();
      continue;
    }
    if (kind != content_tokenizer::Kind::Keyword) {
      numbers.clear();
      continue;
    }
    const std::string& op = t.value();
    if (op == "q") {
      if (stack.size() < 64) stack.push_back(ctm);
    } else if (op == "Q") {
      if (!stack.empty()) {
        ctm = stack.back();
        stack.pop_back();
      }
    } else if (op == "cm" && numbers.size() >= 6) {
      const auto n = numbers.end() - 6;
      ctm = Matrix{n[0], n[1], n[2], n[3], n[4], n[5]}.then(ctm);
    } else if (op == "Tj" || op == "TJ" || op == "'" || op == "\"" ||
               op == "S" || op == "s" || op == "f" || op == "F" || op == "f*" ||
               op == "B" || op == "B*" || op == "b" || op == "b*" ||
               op == "sh") {
      out.text_or_paint = true;
      return;
    } else if (op == "Do") {
      OH x =
          xobjects.isDictionary() ? xobjects.getKey(last_name) : OH::newNull();
      const std::string subtype =
          x.isStream() ? name_of(x.getDict().getKey("/Subtype")) : "";
      if (subtype == "/Image") {
        ++out.image_draws;
        out.image = x;
        out.at = ctm;
      } else if (subtype == "/Form") {
        out.forms_or_inline = true;
        if (depth >= 8 ||
            (x.isIndirect() && !active.insert(x.getObjGen()).second)) {
          // Too deep or drawing itself: what it holds is unknown.
          out.text_or_paint = true;
          return;
        }
        // Within the content limit (content_too_large() past it).
        std::string data;
        if (!limits::decode_stream(x, data)) {
          out.text_or_paint = true;
          return;
        }
        Matrix at = ctm;
        OH m = x.getDict().getKey("/Matrix");
        if (m.isArray() && m.getArrayNItems() == 6) {
          double v[6] = {};
          for (int i = 0; i < 6; ++i) m.getArrayItem(i).getValueAsNumber(v[i]);
          at = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]}.then(ctm);
        }
        OH own = x.getDict().getKey("/Resources");
        read_content(data, own.isDictionary() ? own : resources, at, depth + 1,
                     active, out);
        if (x.isIndirect()) active.erase(x.getObjGen());
        if (out.text_or_paint) return;
      }
    } else if (op == "ID") {
      out.forms_or_inline = true;
    }
    numbers.clear();
  }
}

PageContent read_content(QPDFPageObjectHelper& page) {
  PageContent out;
  // Decoded once, within the content limit.
  const std::string content = limits::page_content(page.getObjectHandle());
  std::set<QPDFObjGen> active;
  read_content(content, page.getAttribute("/Resources", false), Matrix{}, 0,
               active, out);
  return out;
}

double overlap_share(const Matrix& m, OH box) {
  if (!box.isRectangle()) return 0;
  const auto r = box.getArrayAsRectangle();
  const double bl = std::min(r.llx, r.urx), br = std::max(r.llx, r.urx);
  const double bb = std::min(r.lly, r.ury), bt = std::max(r.lly, r.ury);
  const double area = (br - bl) * (bt - bb);
  if (!(area > 0)) return 0;
  const double xs[] = {m.e, m.a + m.e, m.c + m.e, m.a + m.c + m.e};
  const double ys[] = {m.f, m.b + m.f, m.d + m.f, m.b + m.d + m.f};
  const double l = std::max(bl, *std::min_element(xs, xs + 4));
  const double rr = std::min(br, *std::max_element(xs, xs + 4));
  const double b = std::max(bb, *std::min_element(ys, ys + 4));
  const double t = std::min(bt, *std::max_element(ys, ys + 4));
  return (rr > l && t > b) ? (rr - l) * (t - b) / area : 0;
}

struct Classified {
  PageKind kind = PageKind::Other;
  OH image;
  Matrix at;
};

Classified classify(QPDFPageObjectHelper& page) {
  Classified c;
  // A page without XObjects draws no image worth re-encoding (inline
  // images are left to the rendering path only when other images exist).
  OH resources = page.getAttribute("/Resources", false);
  if (!resources.isDictionary() || !resources.getKey("/XObject").isDictionary())
    return c;
  PageContent content;
  try {
    content = read_content(page);
  } catch (const std::exception&) {
    return c;
  }
  if (content.text_or_paint) return c;
  if (content.image_draws == 1 && !content.forms_or_inline) {
    // One picture on a page (a photograph a report put on a page of its
    // own) is a scan only when it covers the page; one that does not is
    // left as it is, by the re-encoding and by the rendering alike.
    if (overlap_share(content.at, page.getCropBox()) >= kScanCoverage) {
      c.kind = PageKind::SingleImage;
      c.image = content.image;
      c.at = content.at;
    }
  } else if (content.image_draws > 0 || content.forms_or_inline) {
    c.kind = PageKind::MaybeScan;
  }
  return c;
}

// Channels of an image's colour space that re-encoding can keep as they
// are: 1 (gray) or 3 (RGB); 0 for anything else.
int channels_of(OH cs) {
  if (cs.isName()) {
    const std::string n = cs.getName();
    return n == "/DeviceGray" ? 1 : n == "/DeviceRGB" ? 3 : 0;
  }
  if (!cs.isArray() || cs.getArrayNItems() < 1) return 0;
  const std::string family = name_of(cs.getArrayItem(0));
  if (family == "/CalGray") return 1;
  if (family == "/CalRGB") return 3;
  if (family == "/ICCBased" && cs.getArrayNItems() >= 2) {
    OH s = cs.getArrayItem(1);
    if (!s.isStream()) return 0;
    OH n = s.getDict().getKey("/N");
    if (n.isInteger() && (n.getIntValue() == 1 || n.getIntValue() == 3))
      return static_cast<int>(n.getIntValue());
  }
  return 0;
}

std::vector<std::string> filters_of(OH dict) {
  std::vector<std::string> out;
  OH f = dict.getKey("/Filter");
  if (f.isName()) out.push_back(f.getName());
  if (f.isArray())
    for (OH item : f.aitems()) out.push_back(name_of(item));
  return out;
}

long long int_of(OH dict, const char* key) {
  OH v = dict.getKey(key);
  return v.isInteger() ? v.getIntValue() : 0;
}

// The image's effective resolution along its two axes where it is drawn.
void resolution(const Matrix& m, long long w, long long h, double& dpi_x,
                double& dpi_y) {
  const double lx = std::hypot(m.a, m.b), ly = std::hypot(m.c, m.d);
  dpi_x = lx > 0 ? w * 72.0 / lx : 0;
  dpi_y = ly > 0 ? h * 72.0 / ly : 0;
}

std::uint32_t target_side(long long px, double dpi, std::uint16_t max_dpi) {
  if (!(dpi > max_dpi)) return static_cast<std::uint32_t>(px);
  return static_cast<std::uint32_t>(
      std::max<double>(1, std::round(px * max_dpi / dpi)));
}

std::string deflate_best(const std::vector<std::uint8_t>& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, data.data(),
                static_cast<uLong>(data.size()), 9) != Z_OK)
    throw std::runtime_error("Flate-Kodierung fehlgeschlagen");
  out.resize(size);
  return out;
}

// A pass over a document that reads each stream once lets go, every few
// megabytes read, of what the reading made resident of a mapped document
// (release_read_pages), so that a long pass does not end holding the whole
// file.
class ReadPages {
 public:
  explicit ReadPages(std::span<const std::uint8_t> pdf) : pdf_(pdf) {}
  void read(std::uint64_t bytes) {
    since_ += bytes;
    if (since_ < kEvery) return;
    release_read_pages(pdf_);
    since_ = 0;
  }

 private:
  static constexpr std::uint64_t kEvery = 8u << 20;
  std::span<const std::uint8_t> pdf_;
  std::uint64_t since_ = 0;
};

// Buffers kept from one image to the next.
struct Scratch {
  std::vector<std::uint8_t> data;
  image::Samples decoded, scaled;
};

// The stream's data at `level` into `out` (its memory reused); false when
// qpdf cannot decode it that far. Throws once the data passes `limit`.
bool read_stream(OH stream, qpdf_stream_decode_level_e level,
                 std::vector<std::uint8_t>& out,
                 std::size_t limit = static_cast<std::size_t>(-1)) {
  out.clear();
  Collect sink(out, limit);
  bool filtered = false;
  const bool ok = stream.pipeStreamData(&sink, &filtered, 0, level, true);
  // Data without filters is its own decoding.
  return ok && (filtered || level == qpdf_dl_none ||
                !stream.getDict().hasKey("/Filter"));
}

// Whether a soft mask is 8-bit gray and 255 everywhere.
bool opaque_mask(OH mask, std::vector<std::uint8_t>& scratch) {
  if (!mask.isStream()) return false;
  OH d = mask.getDict();
  if (int_of(d, "/BitsPerComponent") != 8 || d.hasKey("/Matte")) return false;
  const long long n = int_of(d, "/Width") * int_of(d, "/Height");
  if (n <= 0 || !read_stream(mask, qpdf_dl_specialized, scratch) ||
      static_cast<long long>(scratch.size()) < n)
    return false;
  return std::all_of(scratch.begin(), scratch.begin() + n,
                     [](std::uint8_t v) { return v == 255; });
}

// A scan image encoded anew: its data and what its dictionary becomes.
struct Encoded {
  std::string data;
  bool one_bit = false;  // one-bit Flate; JPEG otherwise
  std::uint32_t width = 0, height = 0;
  bool drop_mask = false;
};

// Downsamples one scan image to the target resolution and encodes it in its
// own kind into `out`; false (the image stays as it is) when it cannot be
// read, when its kind is not one re-encoding keeps (masks, decode arrays,
// colour spaces beyond gray and RGB, CCITT, JBIG2, JPEG 2000) or when the
// new data is not smaller. The image itself is not changed.
bool encode_scan(OH image, const Matrix& at, const Settings& s, Scratch& buf,
                 Encoded& out) {
  OH dict = image.getDict();
  if (dict.getKey("/ImageMask").isBool() &&
      dict.getKey("/ImageMask").getBoolValue())
    return false;
  if (dict.hasKey("/Mask") || dict.hasKey("/Decode")) return false;
  const long long w = int_of(dict, "/Width"), h = int_of(dict, "/Height");
  const long long bpc = int_of(dict, "/BitsPerComponent");
  const int channels = channels_of(dict.getKey("/ColorSpace"));
  if (w <= 0 || h <= 0 || channels == 0 ||
      !limits::image_fits(static_cast<std::uint64_t>(w),
                          static_cast<std::uint64_t>(h)))
    return false;
  // Some writers give every image a soft mask, opaque throughout: it
  // changes nothing and goes; any other mask keeps the image as it is.
  const bool drop_mask = dict.hasKey("/SMask");
  if (drop_mask && !opaque_mask(dict.getKey("/SMask"), buf.data)) return false;
  if (bpc != 8 && !(bpc == 1 && channels == 1)) return false;
  double dpi_x = 0, dpi_y = 0;
  resolution(at, w, h, dpi_x, dpi_y);
  const std::uint32_t nw = target_side(w, dpi_x, s.max_dpi);
  const std::uint32_t nh = target_side(h, dpi_y, s.max_dpi);
  const auto filters = filters_of(dict);
  const bool dct = filters.size() == 1 && filters[0] == "/DCTDecode";
  const bool same_size = nw == w && nh == h;
  // Already a JPEG or one-bit at the target resolution: nothing to gain
  // that is worth a second lossy pass.
  if (same_size && (dct || bpc == 1)) return false;
  const long long before = int_of(dict, "/Length");

  image::Samples& px = buf.decoded;
  if (dct) {
    if (!read_stream(image, qpdf_dl_none, buf.data)) return false;
    image::decode_jpeg_samples(buf.data, nw, nh, px);
    if (px.channels != channels) return false;
  } else {
    for (const auto& f : filters)
      if (f != "/FlateDecode" && f != "/LZWDecode" && f != "/ASCII85Decode" &&
          f != "/ASCIIHexDecode" && f != "/RunLengthDecode")
        return false;
    // Decoding stops well past what the dimensions need: a stream that
    // inflates far beyond its image is not read to its end.
    const std::size_t need = bpc == 8
                                 ? static_cast<std::size_t>(w) * h * channels
                                 : (static_cast<std::size_t>(w) + 7) / 8 * h;
    if (!read_stream(image, qpdf_dl_specialized, buf.data, 2 * need + 65536))
      return false;
    const std::uint8_t* p = buf.data.data();
    px.width = static_cast<std::uint32_t>(w);
    px.height = static_cast<std::uint32_t>(h);
    px.channels = channels;
    if (bpc == 8) {
      const std::size_t need = static_cast<std::size_t>(w) * h * channels;
      if (buf.data.size() < need) return false;
      px.data.assign(p, p + need);
    } else {
      const std::size_t row = (static_cast<std::size_t>(w) + 7) / 8;
      if (buf.data.size() < row * h) return false;
      px.data.resize(static_cast<std::size_t>(w) * h);
      for (long long y = 0; y < h; ++y)
        for (long long x = 0; x < w; ++x)
          px.data[y * w + x] =
              (p[y * row + x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
    }
  }
  image::downscale(buf.decoded, nw, nh, buf.scaled);
  const image::Samples& px_out = buf.scaled;

  out.width = px_out.width;
  out.height = px_out.height;
  out.drop_mask = drop_mask;
  out.one_bit = bpc == 1;
  if (bpc == 1) {
    const std::size_t row = (std::size_t{px_out.width} + 7) / 8;
    std::vector<std::uint8_t> bits(row * px_out.height, 0);
    for (std::uint32_t y = 0; y < px_out.height; ++y)
      for (std::uint32_t x = 0; x < px_out.width; ++x)
        if (px_out.data[std::size_t{y} * px_out.width + x] >= 128)
          bits[y * row + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    out.data = deflate_best(bits);
  } else {
    const auto jpeg = image::encode_jpeg_samples(px_out, s.quality);
    out.data.assign(jpeg.begin(), jpeg.end());
  }
  return !(before > 0 && static_cast<long long>(out.data.size()) >= before);
}

// Large data in pages of its own, which go back to the system when it is
// let go (freed heap memory between live blocks would stay with the
// process while the written document grows); small data on the heap.
struct Held {
  static constexpr std::size_t kMapFrom = 256u << 10;
  Held(const void* from, std::size_t n) : size(n) {
    const auto* bytes = static_cast<const unsigned char*>(from);
    if (size < kMapFrom) {
      small.assign(bytes, bytes + size);
      data =
          small.empty() ? reinterpret_cast<unsigned char*>(this) : small.data();
      return;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data = static_cast<unsigned char*>(p);
    std::memcpy(data, bytes, size);
  }
  ~Held() { release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void release() {
    if (data && size >= kMapFrom) ::munmap(data, size);
    std::vector<unsigned char>().swap(small);
    data = nullptr;
  }
  unsigned char* data = nullptr;  // null once let go
  std::size_t size;
  std::vector<unsigned char> small;
};

// The new data of re-encoded images, each handed to the writer when it
// writes that image and let go then: the images of a long scan are not all
// held until the document is written, next to the written document. A
// linearized write reads every stream twice and keeps them. Asked again for
// data it has let go, a provider fails and says so afterwards: the write is
// refused rather than written with an image missing.
class EncodedImages {
 public:
  explicit EncodedImages(bool read_twice) : keep_(read_twice) {}

  void install(OH image, const std::string& data, OH filter) {
    auto held = std::make_shared<Held>(data.data(), data.size());
    image.replaceStreamData(
        [held, keep = keep_, failed = failed_](Pipeline* p, bool, bool) {
          if (!held->data) {
            *failed = true;
            return false;
          }
          p->write(held->data, held->size);
          p->finish();
          if (!keep) held->release();
          return true;
        },
        filter, OH::newNull());
    // Encoded as it stays: the writer neither decodes nor compresses it
    // again, and so reads it once.
    image.setFilterOnWrite(false);
  }

  // Throws when the writer asked for an image a second time.
  void check() const {
    if (*failed_)
      throw std::runtime_error("Neu kodiertes Bild mehrfach gelesen");
  }

 private:
  bool keep_;
  std::shared_ptr<bool> failed_ = std::make_shared<bool>(false);
};

// encode_scan() put in place; the writer takes the new data from `images`.
void reencode(OH image, const Matrix& at, const Settings& s, Scratch& buf,
              EncodedImages& images) {
  Encoded e;
  if (!encode_scan(image, at, s, buf, e)) return;
  OH dict = image.getDict();
  if (e.one_bit) {
    images.install(image, e.data, OH::newName("/FlateDecode"));
  } else {
    images.install(image, e.data, OH::newName("/DCTDecode"));
    dict.replaceKey("/BitsPerComponent", OH::newInteger(8));
  }
  dict.replaceKey("/Width", OH::newInteger(e.width));
  dict.replaceKey("/Height", OH::newInteger(e.height));
  if (e.drop_mask) dict.removeKey("/SMask");
}

std::string digest(const Buffer& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.getBuffer(), data.getSize(), md, &len, EVP_sha256(),
                  nullptr))
    throw std::runtime_error("SHA-256 fehlgeschlagen");
  return std::string(reinterpret_cast<const char*>(md), len);
}

void redirect(OH h, const std::map<QPDFObjGen, OH>& to, int depth) {
  if (depth > 64) return;
  if (h.isStream()) {
    redirect(h.getDict(), to, depth + 1);
  } else if (h.isArray()) {
    const int n = h.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      OH item = h.getArrayItem(i);
      if (item.isIndirect()) {
        auto it = to.find(item.getObjGen());
        if (it != to.end()) h.setArrayItem(i, it->second);
      } else {
        redirect(item, to, depth + 1);
      }
    }
  } else if (h.isDictionary()) {
    for (const std::string& key : h.getKeys()) {
      OH item = h.getKey(key);
      if (item.isIndirect()) {
        auto it = to.find(item.getObjGen());
        if (it != to.end()) h.replaceKey(key, it->second);
      } else {
        redirect(item, to, depth + 1);
      }
    }
  }
}

// Rounds of sharing identical streams: sharing two images can make the
// dictionaries that refer to them (an image with its soft mask) equal.
constexpr int kSharingRounds = 4;

// The streams the document reaches from its trailer, in object order. What
// nothing reaches is never shared into the result: the writer drops it, or
// keeps it as it is. Pages drawn as pictures leave what they drew in qpdf's
// model that way, and comparing it would read the whole scan again.
std::vector<OH> reachable_streams(QPDF& q) {
  std::map<QPDFObjGen, OH> found;
  limits::StreamWalk walk(limits::WalkScope::Document,
                          [&](const limits::FoundStream& f) {
                            if (f.stream.isIndirect())
                              found.emplace(f.stream.getObjGen(), f.stream);
                          });
  walk.walk(q.getTrailer());
  std::vector<OH> streams;
  streams.reserve(found.size());
  for (auto& [og, stream] : found) streams.push_back(stream);
  return streams;
}

// Streams with the same data and the same dictionary become one object that
// every reference points at. Repeated, because sharing two images can make
// the dictionaries that refer to them (an image with its soft mask) equal.
void share_identical_streams(QPDF& q, ReadPages& pages) {
  for (int pass = 0; pass < kSharingRounds; ++pass) {
    std::unordered_map<std::string, OH> first;
    std::map<QPDFObjGen, OH> replacement;
    for (OH o : reachable_streams(q)) {
      OH dict = o.getDict();
      const std::string type = name_of(dict.getKey("/Type"));
      if (type == "/ObjStm" || type == "/XRef") continue;
      std::shared_ptr<Buffer> raw;
      try {
        raw = o.getRawStreamData();
      } catch (const std::exception&) {
        continue;
      }
      pages.read(raw->getSize());
      OH d = dict.shallowCopy();
      d.removeKey("/Length");
      auto [it, inserted] = first.emplace(digest(*raw) + d.unparse(), o);
      if (!inserted) replacement[o.getObjGen()] = it->second;
    }
    if (replacement.empty()) return;
    for (OH o : q.getAllObjects()) redirect(o, replacement, 0);
    redirect(q.getTrailer(), replacement, 0);
  }
}

// ---- prediction ----

// The text of `h` as it reads once the streams of `copies` have become the
// ones they copy (each reference to a copy written as one to the stream
// kept), without its entry `skip`.
std::string unparsed_sharing(OH h,
                             const std::map<QPDFObjGen, QPDFObjGen>& copies,
                             const std::string& skip = {}, int depth = 0) {
  if (h.isIndirect()) {
    QPDFObjGen og = h.getObjGen();
    if (auto it = copies.find(og); it != copies.end()) og = it->second;
    return og.unparse(' ') + " R";
  }
  if (depth > 64) return "null";
  if (h.isArray()) {
    std::string out = "[";
    for (OH item : h.aitems())
      out += " " + unparsed_sharing(item, copies, {}, depth + 1);
    return out + " ]";
  }
  if (h.isDictionary()) {
    std::string out = "<<";
    for (const auto& [key, item] : h.ditems())
      if (key != skip)
        out += " " + key + " " + unparsed_sharing(item, copies, {}, depth + 1);
    return out + " >>";
  }
  return h.unparse();
}

// Relative size of a JPEG at an IJG quality, for typical scanned content.
double jpeg_curve(int q) {
  static constexpr double kQ[] = {1,  10, 20, 30, 40, 50, 60, 70,
                                  75, 80, 85, 90, 92, 95, 98, 100};
  static constexpr double kSize[] = {0.12, 0.20, 0.30, 0.37, 0.43, 0.48,
                                     0.55, 0.64, 0.70, 0.78, 0.90, 1.10,
                                     1.25, 1.60, 2.40, 3.50};
  q = std::clamp(q, 1, 100);
  for (std::size_t i = 1; i < std::size(kQ); ++i)
    if (q <= kQ[i]) {
      const double t = (q - kQ[i - 1]) / (kQ[i] - kQ[i - 1]);
      return kSize[i - 1] + t * (kSize[i] - kSize[i - 1]);
    }
  return kSize[std::size(kSize) - 1];
}

// Scan images whose re-encoding the estimate tries: per kind, and in all
// (each costs a decode and an encode of one page, about 0.1 s at 300 dpi).
constexpr std::size_t kSamplesPerKind = 3;
constexpr std::size_t kSamplesInAll = 8;

// Bytes per pixel of a JPEG written at quality 75 from a scan (three
// channels, chroma subsampled) or from a gray scan.
constexpr double kColorBytesPerPixel = 0.12;
constexpr double kGrayBytesPerPixel = 0.10;

// The IJG quality a JPEG was written with, from its first quantisation
// table, read from the first `n` bytes of the JPEG at `d`: nullopt while the
// table may still follow in bytes not yet read (`whole` false), 90 when the
// header ends without one.
std::optional<int> jpeg_quality(const std::uint8_t* d, std::size_t n,
                                bool whole) {
  static constexpr int kLuminance[64] = {
      16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  std::size_t pos = 2;
  while (pos + 4 <= n && d[pos] == 0xFF) {
    const std::uint8_t marker = d[pos + 1];
    const std::size_t len = (std::size_t{d[pos + 2]} << 8) | d[pos + 3];
    if (marker == 0xDA || len < 2) return 90;
    if (marker == 0xDB) {
      if (pos + 5 > n) break;
      const bool wide = (d[pos + 4] >> 4) != 0;
      if (pos + 5 + (wide ? 128 : 64) > n) break;
      double sum = 0, base = 0;
      for (int i = 0; i < 64; ++i) {
        sum += wide ? ((d[pos + 5 + 2 * i] << 8) | d[pos + 6 + 2 * i])
                    : d[pos + 5 + i];
        base += kLuminance[i];
      }
      const double scale = 100.0 * sum / base;
      const double q = scale <= 100 ? (200 - scale) / 2 : 5000 / scale;
      return std::clamp(static_cast<int>(std::lround(q)), 1, 100);
    }
    pos += 2 + len;
  }
  if (whole || (pos + 4 <= n && d[pos] != 0xFF)) return 90;
  return std::nullopt;
}

// Collects the start of a JPEG until its quality can be told, then stops
// the reading: the rest of the image is never read.
class JpegHead : public Pipeline {
 public:
  struct Enough : std::exception {};
  explicit JpegHead(std::vector<std::uint8_t>& out)
      : Pipeline("jpeg head", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override {
    out_.insert(out_.end(), data, data + len);
    // Application segments (a colour profile, Exif) come first and may be
    // long; a header longer than this has no table worth the reading.
    if (out_.size() >= kLimit || jpeg_quality(out_.data(), out_.size(), false))
      throw Enough();
  }
  void finish() override {}

 private:
  static constexpr std::size_t kLimit = 1u << 20;
  std::vector<std::uint8_t>& out_;
};

// The quality of a stored JPEG, from its header alone.
int stored_jpeg_quality(OH image) {
  std::vector<std::uint8_t> head;
  JpegHead sink(head);
  try {
    // Stopped by the sink (qpdf reports that as a failed read), or ended.
    image.pipeStreamData(&sink, 0, qpdf_dl_none, true, false);
  } catch (const std::exception&) {
  }
  return jpeg_quality(head.data(), head.size(), true).value_or(90);
}

// What a single-image scan page's image becomes.
double predict_scan_image(OH image, const Matrix& at, const Settings& s,
                          double before) {
  OH dict = image.getDict();
  const long long w = int_of(dict, "/Width"), h = int_of(dict, "/Height");
  const long long bpc = int_of(dict, "/BitsPerComponent");
  const int channels = channels_of(dict.getKey("/ColorSpace"));
  if (w <= 0 || h <= 0 || channels == 0 || dict.hasKey("/Mask") ||
      dict.hasKey("/Decode"))
    return before;
  // A soft mask that is opaque throughout (and so compresses to almost
  // nothing) goes with the re-encoding; any other keeps the image.
  if (OH mask = dict.getKey("/SMask"); mask.isStream()) {
    const long long mask_len = int_of(mask.getDict(), "/Length");
    if (mask_len <= 0 || mask_len * 200 > w * h) return before;
  }
  double dpi_x = 0, dpi_y = 0;
  resolution(at, w, h, dpi_x, dpi_y);
  const double nw = target_side(w, dpi_x, s.max_dpi);
  const double nh = target_side(h, dpi_y, s.max_dpi);
  const double share = nw * nh / (static_cast<double>(w) * h);
  const auto filters = filters_of(dict);
  const bool dct = filters.size() == 1 && filters[0] == "/DCTDecode";
  // Kinds the re-encoding does not read (fax-coded, JBIG2, JPEG 2000 and
  // any filter but the general ones) stay as they are.
  if (!dct)
    for (const auto& f : filters)
      if (f != "/FlateDecode" && f != "/LZWDecode" && f != "/ASCII85Decode" &&
          f != "/ASCIIHexDecode" && f != "/RunLengthDecode")
        return before;
  if (bpc == 1) return share < 1 ? before * share : before;
  if (dct) {
    if (share >= 1) return before;
    const int q = stored_jpeg_quality(image);
    // Averaging pixels also averages away grain, which JPEG then need not
    // keep: a little less than the share of pixels.
    return std::min(
        before, before * share * 0.85 * jpeg_curve(s.quality) / jpeg_curve(q));
  }
  const double bpp = channels == 1 ? kGrayBytesPerPixel : kColorBytesPerPixel;
  return std::min(before,
                  nw * nh * bpp * jpeg_curve(s.quality) / jpeg_curve(75));
}

// What the lossless step makes of a stream of `length` bytes.
double lossless_stream(OH stream, double length, const Settings& s) {
  if (!s.compress_streams) return length;
  const auto filters = filters_of(stream.getDict());
  double size = length;
  std::size_t i = 0;
  for (; i < filters.size(); ++i) {
    if (filters[i] == "/ASCII85Decode")
      size *= 0.8;
    else if (filters[i] == "/ASCIIHexDecode")
      size *= 0.5;
    else
      break;
  }
  if (i == filters.size()) return size * 0.3;  // uncompressed data
  const std::string& f = filters[i];
  if (f == "/FlateDecode") {
    // The zlib header tells the level the data was written with.
    try {
      if (i == 0) {
        auto raw = stream.getRawStreamData();
        if (raw->getSize() >= 2 && (raw->getBuffer()[1] >> 6) == 3) return size;
      }
    } catch (const std::exception&) {
    }
    return size * 0.96;
  }
  if (f == "/LZWDecode" || f == "/RunLengthDecode") return size * 0.8;
  return size;  // DCT, JPX, JBIG2, CCITT stay
}

}  // namespace

Prediction predict(std::span<const std::uint8_t> pdf, const Settings& s,
                   std::span<const int> rendered_pages,
                   double rendered_bytes_per_pixel) {
  QPDF q;
  read_bytes(q, pdf);
  page_occurrences::make_listable(q);
  Prediction out;
  // Each plain object's length in the file: from its offset to the next.
  const auto xref = q.getXRefTable();
  std::vector<std::pair<qpdf_offset_t, QPDFObjGen>> at;
  for (const auto& [og, entry] : xref)
    if (entry.getType() == 1) at.emplace_back(entry.getOffset(), og);
  std::sort(at.begin(), at.end());
  std::map<QPDFObjGen, double> length;
  for (std::size_t i = 0; i < at.size(); ++i) {
    const qpdf_offset_t end = i + 1 < at.size()
                                  ? at[i + 1].first
                                  : static_cast<qpdf_offset_t>(pdf.size());
    length[at[i].second] =
        static_cast<double>(std::max<qpdf_offset_t>(0, end - at[i].first));
  }

  // Pages: images re-encoded, pages rendered, images counted.
  std::map<QPDFObjGen, std::pair<OH, Matrix>> scans;
  // Images of rendered pages go with them, unless a page that stays draws
  // them too (writers share one resource dictionary among all pages).
  std::set<QPDFObjGen> rendered_images, kept_images, images;
  double rendered = 0;
  int index = -1;
  for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(q).getAllPages()) {
    ++index;
    // Images inside forms too: a page whose content a stamp or an overlay
    // wrapped in a form still draws its scan.
    std::vector<OH> xobjects;
    try {
      page.forEachImage(
          true, [&](OH& x, OH&, const std::string&) { xobjects.push_back(x); });
    } catch (const std::exception&) {
    }
    for (OH& x : xobjects)
      if (x.isIndirect()) images.insert(x.getObjGen());
    if (s.max_dpi == 0) continue;
    const Classified c = classify(page);
    const bool rendered_page =
        c.kind == PageKind::MaybeScan &&
        std::binary_search(rendered_pages.begin(), rendered_pages.end(), index);
    if (!rendered_page)
      for (OH& x : xobjects)
        if (x.isIndirect()) kept_images.insert(x.getObjGen());
    if (c.kind == PageKind::SingleImage && c.image.isIndirect()) {
      scans.emplace(c.image.getObjGen(), std::make_pair(c.image, c.at));
    } else if (rendered_page) {
      OH box = page.getCropBox();
      if (box.isRectangle()) {
        const auto r = box.getArrayAsRectangle();
        const double wpx = std::abs(r.urx - r.llx) * s.max_dpi / 72.0;
        const double hpx = std::abs(r.ury - r.lly) * s.max_dpi / 72.0;
        rendered += wpx * hpx *
                    (rendered_bytes_per_pixel > 0
                         ? rendered_bytes_per_pixel
                         : kColorBytesPerPixel * jpeg_curve(s.quality) /
                               jpeg_curve(75));
      }
      for (OH& x : xobjects)
        if (x.isIndirect()) rendered_images.insert(x.getObjGen());
    }
  }
  out.images = static_cast<std::uint32_t>(images.size());

  // Streams that may be copies of each other: same length and dictionary.
  // Only those are read and compared. As the rewrite shares them, in
  // rounds: two images whose soft masks are copies become copies once their
  // dictionaries name the one mask that stays.
  std::map<QPDFObjGen, QPDFObjGen> copies;  // a copy -> the stream kept
  if (s.deduplicate) {
    std::map<QPDFObjGen, std::optional<std::string>> digests;
    for (int round = 0; round < kSharingRounds; ++round) {
      std::map<std::string, std::vector<QPDFObjGen>> alike;
      for (const auto& [og, entry] : xref) {
        if (entry.getType() != 1 || copies.count(og)) continue;
        OH o = q.getObject(og);
        if (!o.isStream()) continue;
        OH d = o.getDict();
        const std::string type = name_of(d.getKey("/Type"));
        if (type == "/ObjStm" || type == "/XRef") continue;
        alike[std::to_string(int_of(d, "/Length")) +
              unparsed_sharing(d, copies, "/Length")]
            .push_back(og);
      }
      bool found = false;
      for (auto& [key, group] : alike) {
        if (group.size() < 2) continue;
        std::map<std::string, QPDFObjGen> first;
        for (const QPDFObjGen& og : group) {
          auto known = digests.find(og);
          if (known == digests.end()) {
            std::optional<std::string> d;
            try {
              d = digest(*q.getObject(og).getRawStreamData());
            } catch (const std::exception&) {
            }
            known = digests.emplace(og, std::move(d)).first;
          }
          if (!known->second) continue;
          const auto [it, fresh] = first.emplace(*known->second, og);
          if (!fresh) {
            copies.emplace(og, it->second);
            found = true;
          }
        }
      }
      if (!found) break;
    }
  }

  // What re-encoding makes of a scan depends on the paper, the grain, the
  // light and the writer it came from far more than on its pixel count or
  // its JPEG quality, so it is tried on a few images of each kind (same
  // filters, depth, colours and reduction); the others of the kind are
  // expected to shrink as those did. Kinds beyond the sample budget, and
  // kinds whose samples could not be read, fall back to the formula.
  std::map<std::string, std::vector<QPDFObjGen>> kinds;
  for (const auto& [og, scan] : scans) {
    OH d = OH(scan.first).getDict();
    const long long w = int_of(d, "/Width"), h = int_of(d, "/Height");
    double dpi_x = 0, dpi_y = 0;
    resolution(scan.second, w, h, dpi_x, dpi_y);
    const double share =
        w > 0 && h > 0 ? static_cast<double>(target_side(w, dpi_x, s.max_dpi)) *
                             target_side(h, dpi_y, s.max_dpi) / (w * h)
                       : 1;
    std::string kind;
    for (const auto& f : filters_of(d)) kind += f;
    kind += "/" + std::to_string(int_of(d, "/BitsPerComponent")) + "/" +
            std::to_string(channels_of(d.getKey("/ColorSpace"))) +
            (d.hasKey("/SMask") ? "/m/" : "//") +
            std::to_string(std::lround(share * 20));
    kinds[kind].push_back(og);
  }
  std::map<QPDFObjGen, double> measured;  // a sample: its size afterwards
  std::map<std::string, double> kind_ratio;
  {
    Scratch scratch;
    Encoded e;
    std::size_t tried = 0;
    for (const auto& [kind, list] : kinds) {
      double before = 0, after = 0;
      const std::size_t n = std::min(kSamplesPerKind, list.size());
      for (std::size_t i = 0; i < n && tried < kSamplesInAll; ++i) {
        // Spread over the document: first, middle, last.
        const QPDFObjGen og =
            list[n == 1 ? 0 : i * (list.size() - 1) / (n - 1)];
        OH image = scans[og].first;
        const long long was = int_of(image.getDict(), "/Length");
        if (was <= 0) continue;
        ++tried;
        try {
          // Within the image limit (checked from the dimensions), and
          // decoding stops past what they need.
          const double now = encode_scan(image, scans[og].second, s, scratch, e)
                                 ? static_cast<double>(e.data.size())
                                 : static_cast<double>(was);
          measured[og] = now;
          before += static_cast<double>(was);
          after += now;
        } catch (const std::exception&) {
          // Unreadable: the re-encoding keeps it as it is, so does this.
          measured[og] = static_cast<double>(was);
          before += static_cast<double>(was);
          after += static_cast<double>(was);
        }
      }
      if (before > 0) kind_ratio[kind] = after / before;
    }
  }
  std::map<QPDFObjGen, const std::string*> kind_of;
  for (const auto& [kind, list] : kinds)
    for (const QPDFObjGen& og : list) kind_of[og] = &kind;

  double total = rendered;
  for (const auto& [og, entry] : xref) {
    if (entry.getType() != 1 || copies.count(og)) continue;
    const double size = length[og];
    OH o = q.getObject(og);
    if (!o.isStream()) {
      total += s.compress_streams ? size * 0.25 : size;
      continue;
    }
    OH dict = o.getDict();
    const double data =
        std::min<double>(size, std::max<long long>(0, int_of(dict, "/Length")));
    const double head = size - data;
    if (name_of(dict.getKey("/Type")) == "/ObjStm") {
      total += size;
      continue;
    }
    total += s.compress_streams ? head * 0.3 : head;
    if (rendered_images.count(og) && !kept_images.count(og)) continue;
    if (auto it = scans.find(og); it != scans.end()) {
      if (auto m = measured.find(og); m != measured.end())
        total += m->second;
      else if (auto r = kind_ratio.find(*kind_of[og]); r != kind_ratio.end())
        total += data * r->second;
      else
        total +=
            predict_scan_image(it->second.first, it->second.second, s, data);
      continue;
    }
    total += lossless_stream(o, data, s);
  }
  out.size = static_cast<std::uint64_t>(std::max(1.0, std::round(total)));
  return out;
}

// Recompressing streams and looking for unused resources decode streams:
// one that decodes past its bound (a Flate bomb) refuses the rewrite before
// qpdf holds it, with the refusal of what it is (found by the path that
// reaches it, else by its dictionary). Deflate expands at most about
// 1,032 : 1, so a single-filter stream stored smaller than the bound's
// share cannot pass it and is not decoded twice.
void check_decoded_sizes(QPDF& q, ReadPages& pages) {
  std::map<QPDFObjGen, limits::FoundStream> found;
  limits::StreamWalk walk(limits::WalkScope::Document,
                          [&](const limits::FoundStream& f) {
                            if (f.stream.isIndirect())
                              found.emplace(f.stream.getObjGen(), f);
                          });
  walk.walk(q.getTrailer());
  const limits::Bounds bounds = limits::bounds();
  for (OH obj : q.getAllObjects()) {
    if (!obj.isStream()) continue;
    OH dict = obj.getDict();
    const auto filters = filters_of(dict);
    if (filters.empty()) continue;
    limits::StreamRole role =
        limits::role_by_dictionary(obj).value_or(limits::StreamRole::Content);
    std::string name;
    if (auto it = found.find(obj.getObjGen()); it != found.end()) {
      role = it->second.role;
      name = it->second.name;
    }
    // Recompressed, an image is decoded to its pixels; anything else to
    // the bound of what it is, which the refusal names (a colour profile
    // past its bound would not be shown either).
    const std::uint64_t budget = role == limits::StreamRole::Image
                                     ? bounds.image_pixels * 4
                                     : limits::bound_of(obj, role);
    const long long stored = int_of(dict, "/Length");
    if (filters.size() == 1 && stored >= 0 &&
        static_cast<std::uint64_t>(stored) * 1100 < budget)
      continue;
    // Data that qpdf does not decode at that level (JPEG, JPEG 2000, JBIG2,
    // fax) passes as stored: reading a scan's images here would read the
    // whole document for nothing.
    if (filters.size() == 1 && stored >= 0 &&
        static_cast<std::uint64_t>(stored) <= budget &&
        (filters[0] == "/DCTDecode" || filters[0] == "/DCT" ||
         filters[0] == "/JPXDecode" || filters[0] == "/JBIG2Decode" ||
         filters[0] == "/CCITTFaxDecode" || filters[0] == "/CCF"))
      continue;
    // At the level qpdf parses content for unused resources: RunLength
    // too.
    if (!limits::decoded_size(obj, budget, qpdf_dl_specialized))
      throw limits::too_large(role, name, budget);
    pages.read(static_cast<std::uint64_t>(std::max(stored, 0LL)));
  }
}

namespace {

// Entries of the /Font and /XObject dictionaries that `resources` and the
// forms drawn through them hold, at any depth and each form once: what
// removing unused resources may shorten.
std::size_t drawing_entries(OH resources, std::set<QPDFObjGen>& seen,
                            int depth = 0) {
  if (!resources.isDictionary() || depth > 32) return 0;
  std::size_t n = 0;
  OH fonts = resources.getKey("/Font");
  if (fonts.isDictionary()) n += fonts.getKeys().size();
  OH xobjects = resources.getKey("/XObject");
  if (!xobjects.isDictionary()) return n;
  for (auto [name, x] : xobjects.ditems()) {
    ++n;
    if (!x.isStream() ||
        !x.getDict().getKey("/Subtype").isNameAndEquals("/Form"))
      continue;
    if (x.isIndirect() && !seen.insert(x.getObjGen()).second) continue;
    n += drawing_entries(x.getDict().getKey("/Resources"), seen, depth + 1);
  }
  return n;
}

std::size_t drawing_entries(QPDFPageObjectHelper& page) {
  std::set<QPDFObjGen> seen;
  return drawing_entries(page.getAttribute("/Resources", false), seen);
}

// Whether `content` holds `name` (as qpdf spells it, "/F1") as a whole
// name: followed by a delimiter or the end.
bool shows_name(std::string_view content, const std::string& name) {
  for (std::size_t at = content.find(name); at != std::string_view::npos;
       at = content.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if (end == content.size()) return true;
    const auto next = static_cast<unsigned char>(content[end]);
    if (object_syntax::is_white(next) || object_syntax::is_delimiter(next))
      return true;
  }
  return false;
}

// Whether qpdf's removal of unused resources could take anything from the
// page: it draws a form (whose resources qpdf looks at too), or a name of
// its /Font or /XObject dictionaries is not in its content. Tokenising every
// content stream costs more than the rest of the lossless step; a page that
// shows all its names is left to the writer. A name found only inside a
// string keeps an unused resource; a name written with # escapes sends the
// page to qpdf's own reading.
bool may_hold_unused(QPDFPageObjectHelper& page) {
  OH resources = page.getAttribute("/Resources", false);
  if (!resources.isDictionary()) return false;
  std::vector<std::string> names;
  OH fonts = resources.getKey("/Font");
  if (fonts.isDictionary())
    for (const std::string& key : fonts.getKeys()) names.push_back(key);
  OH xobjects = resources.getKey("/XObject");
  if (xobjects.isDictionary())
    for (auto [key, x] : xobjects.ditems()) {
      if (!x.isStream() ||
          !x.getDict().getKey("/Subtype").isNameAndEquals("/Image"))
        return true;
      names.push_back(key);
    }
  if (names.empty()) return false;
  std::string content;
  try {
    content = limits::page_content(page.getObjectHandle());
  } catch (const std::exception&) {
    return true;  // qpdf's reading decides
  }
  for (const std::string& name : names)
    if (!shows_name(content, name)) return true;
  return false;
}

}  // namespace

// A tree that lists a page or a node twice gives each occurrence objects of
// its own first: qpdf refuses to list the pages of such a tree.
Rewrite::Rewrite(std::span<const std::uint8_t> pdf)
    : pdf_(pdf), q_(read_bytes(pdf)) {
  page_occurrences::make_listable(*q_);
}

Rewrite::~Rewrite() = default;

std::vector<PageKind> Rewrite::page_kinds() {
  std::vector<PageKind> kinds;
  for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(*q_).getAllPages())
    kinds.push_back(classify(page).kind);
  return kinds;
}

bool Rewrite::lists_pages_as_counted() {
  const std::vector<OH> counted = qpdf_rewrite::pages_as_counted(*q_);
  std::vector<QPDFPageObjectHelper> pages =
      QPDFPageDocumentHelper(*q_).getAllPages();
  return std::equal(counted.begin(), counted.end(), pages.begin(), pages.end(),
                    [](const OH& a, QPDFPageObjectHelper& b) {
                      return a.getObjGen() == b.getObjectHandle().getObjGen();
                    });
}

void Rewrite::draw_as_picture(std::size_t index,
                              std::span<const std::uint8_t> jpeg,
                              std::uint32_t width, std::uint32_t height,
                              const std::array<double, 6>& matrix) {
  QPDF& q = *q_;
  OH page = QPDFPageDocumentHelper(q).getAllPages().at(index).getObjectHandle();
  OH image = OH::newStream(&q);
  // Kept in pages of its own until the document is written: pictures held
  // on the heap between the buffers each page's drawing takes and gives
  // back would keep those buffers' memory with the process.
  auto held = std::make_shared<Held>(jpeg.data(), jpeg.size());
  image.replaceStreamData(std::make_shared<Buffer>(held->data, held->size),
                          OH::newName("/DCTDecode"), OH::newNull());
  pictures_.push_back(std::move(held));
  OH dict = image.getDict();
  dict.replaceKey("/Type", OH::newName("/XObject"));
  dict.replaceKey("/Subtype", OH::newName("/Image"));
  dict.replaceKey("/Width", OH::newInteger(width));
  dict.replaceKey("/Height", OH::newInteger(height));
  dict.replaceKey("/ColorSpace", OH::newName("/DeviceRGB"));
  dict.replaceKey("/BitsPerComponent", OH::newInteger(8));
  std::string content = "q";
  for (double v : matrix) content += " " + pdf_number(v, 5);
  content += " cm /Im0 Do Q\n";
  OH xobjects = OH::newDictionary();
  xobjects.replaceKey("/Im0", image);
  OH resources = OH::newDictionary();
  resources.replaceKey("/XObject", xobjects);
  page.replaceKey("/Contents", OH::newStream(&q, content));
  page.replaceKey("/Resources", resources);
}

Rewritten Rewrite::write(const Settings& s) {
  QPDF& q = *q_;
  ReadPages read_pages(pdf_);
  if (s.compress_streams || s.remove_unused) check_decoded_sizes(q, read_pages);
  std::vector<QPDFPageObjectHelper> pages =
      QPDFPageDocumentHelper(q).getAllPages();
  // Identical streams are shared before images are encoded anew: an image
  // stored twice is encoded once, and the new data is read by the writer
  // alone.
  if (s.deduplicate) share_identical_streams(q, read_pages);
  EncodedImages encoded(s.linearize);
  if (s.max_dpi > 0) {
    std::set<QPDFObjGen> done;
    Scratch scratch;
    for (QPDFPageObjectHelper& page : pages) {
      const Classified c = classify(page);
      if (c.kind != PageKind::SingleImage) continue;
      if (c.image.isIndirect() && !done.insert(c.image.getObjGen()).second)
        continue;
      // One page at a time: the decoded pixels of a page are gone before
      // the next page's are read. A page whose image cannot be read keeps
      // it.
      OH image = c.image;
      const long long stored = int_of(image.getDict(), "/Length");
      try {
        reencode(image, c.at, s, scratch, encoded);
      } catch (const std::exception&) {
      }
      read_pages.read(static_cast<std::uint64_t>(std::max(stored, 0LL)));
    }
  }
  // The pixel buffers of the last image go back to the system before the
  // written document takes their place.
  release_free_memory();
  Rewritten out;
  out.changed_pages.emplace();
  if (s.remove_unused) {
    // What the pages qpdf looks at draw with is counted before any of them
    // changes: a form two pages draw is shortened through the first.
    // (Where it shortens a page's own resources it copies them first, so
    // pages left alone keep theirs.)
    std::vector<std::size_t> looked_at, before;
    for (std::size_t i = 0; i < pages.size(); ++i)
      if (may_hold_unused(pages[i])) {
        looked_at.push_back(i);
        before.push_back(drawing_entries(pages[i]));
      }
    for (std::size_t i : looked_at) pages[i].removeUnreferencedResources();
    for (std::size_t k = 0; k < looked_at.size(); ++k)
      if (drawing_entries(pages[looked_at[k]]) != before[k])
        out.changed_pages->push_back(looked_at[k]);
  }
  // Information and packet agree, and a PDF/A claim stays only on a
  // result that conforms.
  if (s.blank_info)
    metadata::strip(q, s.compress_streams);
  else
    metadata::settle_archive_claim(q, s.compress_streams);
  QPDFWriter w(q);
  if (s.compress_streams) {
    w.setCompressStreams(true);
    w.setDecodeLevel(qpdf_dl_generalized);
    w.setRecompressFlate(true);
    w.setObjectStreamMode(qpdf_o_generate);
  } else {
    w.setCompressStreams(false);
    w.setDecodeLevel(qpdf_dl_none);
    w.setObjectStreamMode(qpdf_o_preserve);
  }
  w.setPreserveUnreferencedObjects(!s.remove_unused);
  if (s.linearize) w.setLinearization(true);
  // Streams left as they are are copied from the document as written.
  out.bytes = write_to_bytes(w, [&](std::size_t n) { read_pages.read(n); });
  encoded.check();
  // Page numbers mean PDFium's pages only where both count the same ones.
  if (q.anyWarnings() || !lists_pages_as_counted()) out.changed_pages.reset();
  return out;
}

std::vector<PageKind> classify_pages(std::span<const std::uint8_t> pdf) {
  return Rewrite(pdf).page_kinds();
}

Bytes rewrite(std::span<const std::uint8_t> pdf, const Settings& s) {
  return Rewrite(pdf).write(s).bytes;
}

}  // namespace folvane::compact
