/*
 * Lays out and shapes a line of text with the system's TrueType faces and writes each face it drew
 * with into the document as an embedded Type 0 subset. fontconfig's sorted list of candidate faces
 * is built once per process. Each Shaper orders that list with a preferred PostScript name first
 * and opens faces through HarfBuzz only when a character needs them. Each open face records which
 * glyph ids were drawn and the text each stood for. shape() must therefore run before
 * write_fonts(), since only the glyphs shape() recorded enter a subset, its /W widths and its
 * /ToUnicode map.
 */
#include "objects/field_text.h"

#include <fontconfig/fontconfig.h>
#include <harfbuzz/hb-ot.h>
#include <harfbuzz/hb-subset.h>
#include <harfbuzz/hb.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/bidi.h"
#include "folvane/base/hex.h"

namespace folvane::field_text {

namespace {

// One font of the system that may draw text: a TrueType face (the kind a
// CID-keyed font embeds as it is) in fontconfig's order of preference.
struct Candidate {
  // Path of the font file, handed to HarfBuzz when the face is first opened.
  std::string file;
  // Face index within the file, non-zero only for faces of a collection; it also keeps two faces
  // of one file apart in the de-duplication key.
  int index = 0;
  // Queried by holds() for every character, so coverage is known without opening the face.
  FcCharSet* charset = nullptr;  // owned by the list, never freed
  // Compared with a Shaper's `preferred` name in order_of(); empty when fontconfig reports none,
  // so such a face is never preferred.
  std::string postscript;        // the face's PostScript name
};

// The candidates, read once per process (fontconfig's sort is slow and its
// answer does not change while the program runs).
const std::vector<Candidate>& candidates() {
  // A function-local static, so the lambda runs once even with several threads. The list is left
  // empty when FcInit fails or the sort returns nothing, and available() then reports false.
  static const std::vector<Candidate> list = [] {
    std::vector<Candidate> out;
    if (!FcInit()) return out;
    FcPattern* pattern = FcPatternCreate();
    // Helvetica's metrics first (the fields' usual font), then a face with
    // many scripts, then whatever the system sorts for sans-serif.
    for (const char* family : {"Liberation Sans", "DejaVu Sans", "sans-serif"})
      FcPatternAddString(pattern, FC_FAMILY,
                         reinterpret_cast<const FcChar8*>(family));
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    // Applies the configuration's and the default substitutions first; without them FcFontSort
    // would not sort the way a normal match does.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // Passing FcFalse for trimming keeps every font of the sort, not only those that add coverage,
    // so later faces still serve as fallbacks.
    FcFontSet* set = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
    FcPatternDestroy(pattern);
    if (!set) return out;
    std::set<std::string> seen;
    for (int i = 0; i < set->nfont; ++i) {
      FcPattern* font = set->fonts[i];
      FcChar8* file = nullptr;
      FcChar8* format = nullptr;
      FcCharSet* charset = nullptr;
      FcBool color = FcFalse;
      int index = 0;
      // A font without a file, a format or a charset cannot be opened or queried, so it is
      // skipped.
      if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
          FcPatternGetString(font, FC_FONTFORMAT, 0, &format) !=
              FcResultMatch ||
          FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch)
        continue;
      FcChar8* postscript = nullptr;
      // Both lookups may fail; `color` then stays false and `index` stays 0.
      FcPatternGetBool(font, FC_COLOR, 0, &color);
      FcPatternGetInteger(font, FC_INDEX, 0, &index);
      FcPatternGetString(font, FC_POSTSCRIPT_NAME, 0, &postscript);
      // Colour fonts and formats other than TrueType (CFF, Type 1) are dropped because the face is
      // embedded as /FontFile2, which carries TrueType glyf outlines.
      if (color || std::string(reinterpret_cast<char*>(format)) != "TrueType")
        continue;
      const std::string path(reinterpret_cast<char*>(file));
      // The sort can list one face more than once; the "path#index" key keeps the first, while
      // "a.ttc#0" and "a.ttc#1" remain two distinct entries.
      if (!seen.insert(path + "#" + std::to_string(index)).second) continue;
      // FcCharSetCopy takes a reference of its own, so the charset outlives the font set destroyed
      // below.
      out.push_back({path, index, FcCharSetCopy(charset),
                     postscript ? reinterpret_cast<char*>(postscript) : ""});
    }
    FcFontSetDestroy(set);
    return out;
  }();
  return list;
}

bool holds(const Candidate& c, char32_t ch) {
  return FcCharSetHasChar(c.charset, static_cast<FcChar32>(ch)) != 0;
}

// The candidates in the order they are tried: the face named `preferred`
// (a PostScript name) first where the system has it, then fontconfig's.
std::vector<std::size_t> order_of(const std::string& preferred) {
  // Two passes keep fontconfig's order apart from the preferred face. For example, candidates [A,
  // B, C] with B's name preferred give [1, 0, 2]. With an empty `preferred` the order is the
  // identity, and when several faces share the name, all of them go first.
  const auto& all = candidates();
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (!preferred.empty() && all[i].postscript == preferred)
      order.push_back(i);
  for (std::size_t i = 0; i < all.size(); ++i)
    if (preferred.empty() || all[i].postscript != preferred) order.push_back(i);
  return order;
}

// Characters that draw nothing and need no font of their own.
bool is_invisible(char32_t ch) {
  // These are ZWNJ, ZWJ, LRM, RLM and the zero-width no-break space. shape() appends them to the
  // current segment instead of seeking a font for them.
  return ch == 0x200C || ch == 0x200D || ch == 0x200E || ch == 0x200F ||
         ch == 0xFEFF;
}

// A run of the drawn line: logical positions [first, first + length) drawn
// left to right (or right to left).
struct Run {
  std::size_t first = 0, length = 0;
  bool rtl = false;
};

// Deflates to zlib format, as /FlateDecode reads it. compressBound sizes the buffer for the worst
// case, which is then cut to the real size; throws std::runtime_error when compression fails.
Bytes deflated(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("Komprimieren fehlgeschlagen");
  out.resize(size);
  return out;
}

}  // namespace

struct Shaper::Impl {
  // A candidate opened for shaping, with what was drawn with it.
  struct Open {
    hb_blob_t* blob = nullptr;
    hb_face_t* face = nullptr;
    hb_font_t* font = nullptr;
    // For example, a face of 2048 units per em gives 1000 / 2048 ≈ 0.488. A face reporting 0 units
    // per em is treated as having 1000.
    double per_unit = 1;  // thousandths of the size per font unit
    // Filled by shape(); write_fonts() subsets exactly these glyphs and maps each to its text in
    // /ToUnicode.
    std::map<unsigned, std::u32string> used;  // glyph id -> its text
  };
  std::map<std::size_t, Open> open;
  // The first face shape() drew with, set once; extent() measures it.
  std::optional<std::size_t> first_used;
  std::vector<std::size_t> order;  // candidates in the order they are tried

  // The first candidate holding `ch`; -1 when none does.
  int first_holding(char32_t ch) const {
    for (std::size_t i : order)
      if (holds(candidates()[i], ch)) return static_cast<int>(i);
    return -1;
  }

  ~Impl() {
    // Destroys font, face and blob in the reverse of the order they were created in.
    for (auto& [i, f] : open) {
      hb_font_destroy(f.font);
      hb_face_destroy(f.face);
      hb_blob_destroy(f.blob);
    }
  }

  // Opens a face on first use and caches it. A reference into a std::map stays valid when later
  // faces are inserted, so callers can hold `f` while other faces open. Throws when the file
  // cannot be read.
  Open& font(std::size_t index) {
    auto it = open.find(index);
    if (it != open.end()) return it->second;
    const Candidate& c = candidates().at(index);
    Open f;
    f.blob = hb_blob_create_from_file_or_fail(c.file.c_str());
    if (!f.blob) throw std::runtime_error("Schrift nicht lesbar: " + c.file);
    f.face = hb_face_create(f.blob, static_cast<unsigned>(c.index));
    f.font = hb_font_create(f.face);
    const unsigned upem = hb_face_get_upem(f.face);
    f.per_unit = 1000.0 / (upem ? upem : 1000);
    return open.emplace(index, f).first->second;
  }
};

Shaper::Shaper(const std::string& preferred) : impl_(std::make_unique<Impl>()) {
  // Calling order_of() also triggers the one-time read of the candidates.
  impl_->order = order_of(preferred);
}
Shaper::~Shaper() = default;

bool Shaper::available() const { return !candidates().empty(); }

bool Shaper::misses_any(const std::u32string& text) {
  // Uses the same test as shape() (controls below 0x20 ignored), and also ignores invisible
  // characters. True therefore means shape() would drop a character that draws something.
  for (char32_t c : text)
    if (!is_invisible(c) && c >= 0x20 && impl_->first_holding(c) < 0)
      return true;
  return false;
}

std::u32string Shaper::read_as(std::size_t font, unsigned gid) const {
  const auto f = impl_->open.find(font);
  // Empty when the face was never opened or the glyph was never drawn.
  if (f == impl_->open.end()) return {};
  const auto g = f->second.used.find(gid);
  return g == f->second.used.end() ? std::u32string() : g->second;
}

Extent Shaper::extent() {
  Extent e;
  // Without candidates, or when HarfBuzz reports no horizontal extents, the defaults of 800 / -200
  // remain. Otherwise `order` is non-empty, so front() is valid; opening the face may throw.
  if (candidates().empty()) return e;
  Impl::Open& f = impl_->font(impl_->first_used.value_or(impl_->order.front()));
  hb_font_extents_t x{};
  if (hb_font_get_h_extents(f.font, &x)) {
    e.ascent = x.ascender * f.per_unit;
    e.descent = x.descender * f.per_unit;
  }
  return e;
}

Line Shaper::shape(const std::u32string& logical_in) {
  Line line;
  // What no font holds is left out; controls draw nothing.
  std::u32string logical;
  // Characters below 0x20 and those no candidate holds are dropped before layout, so logical
  // indices below refer to the filtered text.
  for (char32_t c : logical_in)
    if (c >= 0x20 && impl_->first_holding(c) >= 0) logical += c;
  // Empty input yields an empty line of width 0.
  if (logical.empty()) return line;

  // The runs of the drawn line, from the bidirectional layout.
  const bidi::Direction paragraph = bidi::paragraph_direction(logical);
  const bidi::Layout layout = bidi::lay_out_line(logical, paragraph);
  std::vector<Run> runs;
  // layout.order gives, for each drawn position from the left, a logical index. Consecutive
  // indices join a run. For example, a Hebrew word at logical 0..2 drawn as [2, 1, 0] starts the
  // run {2, 1}, then at = 1 makes it {1, 2, rtl}, then at = 0 makes it {0, 3, rtl}.
  for (std::size_t k = 0; k < layout.order.size(); ++k) {
    const std::size_t at = layout.order[k];
    if (!runs.empty()) {
      Run& r = runs.back();
      const bool grows_right = !r.rtl && at == r.first + r.length;
      // A run of one character may turn right to left, because its direction is not known until
      // its second character arrives.
      const bool grows_left =
          (r.rtl || r.length == 1) && r.first > 0 && at == r.first - 1;
      if (grows_right) {
        ++r.length;
        continue;
      }
      if (grows_left) {
        r.rtl = true;
        r.first = at;
        ++r.length;
        continue;
      }
    }
    // A new single-character run is right to left when the layout marks its character as mirrored
    // or the character itself is right to left.
    const bool rtl =
        layout.mirrored[at] ||
        bidi::has_right_to_left(std::u32string_view(&logical[at], 1));
    runs.push_back({at, 1, rtl});
  }

  // The x position across all runs and segments, in thousandths of the size; it becomes the line's
  // width.
  double pen = 0;
  for (const Run& run : runs) {
    // The run's characters in segments of one font each (a font that holds
    // the next character too keeps it, so marks and spaces stay with their
    // letters), in logical order.
    struct Segment {
      std::size_t first, length, font;
    };
    std::vector<Segment> segments;
    // A character stays in the current segment when the segment's face holds it, or when it is
    // invisible. The fallback to candidate 0 is unreachable after the filtering above.
    for (std::size_t i = run.first; i < run.first + run.length; ++i) {
      const char32_t c = logical[i];
      if (!segments.empty() &&
          (is_invisible(c) || holds(candidates()[segments.back().font], c))) {
        ++segments.back().length;
        continue;
      }
      const int f = impl_->first_holding(c);
      segments.push_back({i, 1, static_cast<std::size_t>(f < 0 ? 0 : f)});
    }
    // HarfBuzz reverses glyphs within an RTL segment itself; reversing the segments makes the
    // logically first segment of a right-to-left run drawn rightmost.
    if (run.rtl) std::reverse(segments.begin(), segments.end());

    for (const Segment& seg : segments) {
      Impl::Open& f = impl_->font(seg.font);
      // The first face drawn with fixes the extent reported from now on.
      if (!impl_->first_used) impl_->first_used = seg.font;
      hb_buffer_t* buf = hb_buffer_create();
      // The whole logical text is handed over, with only the segment as the item. HarfBuzz thereby
      // sees the neighbouring characters as context, so Arabic joining across a change of font
      // keeps its forms.
      hb_buffer_add_utf32(
          buf, reinterpret_cast<const std::uint32_t*>(logical.data()),
          static_cast<int>(logical.size()), static_cast<unsigned>(seg.first),
          static_cast<int>(seg.length));
      hb_buffer_set_direction(buf,
                              run.rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
      // Script and language are guessed from the segment's characters.
      hb_buffer_guess_segment_properties(buf);
      hb_shape(f.font, buf, nullptr, 0);
      unsigned count = 0;
      const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
      const hb_glyph_position_t* pos =
          hb_buffer_get_glyph_positions(buf, &count);
      // The logical end of each cluster: the next cluster's start.
      std::set<unsigned> starts;
      // With UTF-32 input each cluster value is a logical index into `logical`.
      for (unsigned g = 0; g < count; ++g) starts.insert(info[g].cluster);
      const unsigned end = static_cast<unsigned>(seg.first + seg.length);
      std::vector<Glyph> glyphs(count);
      for (unsigned g = 0; g < count; ++g) {
        Glyph& glyph = glyphs[g];
        glyph.font = seg.font;
        glyph.gid = info[g].codepoint;
        // The offsets move only this glyph; the advance moves the pen for the glyphs after it.
        // Both are scaled to thousandths of the size.
        glyph.x = pen + pos[g].x_offset * f.per_unit;
        glyph.y = pos[g].y_offset * f.per_unit;
        glyph.logical = info[g].cluster;
        glyph.rtl = run.rtl;
        const auto next = starts.upper_bound(info[g].cluster);
        // A cluster ends where the next cluster starts, or at the segment's end. For example, in
        // segment [3, 6) with clusters 3 and 4, the glyph of cluster 4 gets the text
        // logical.substr(4, 2).
        const unsigned stop = next == starts.end() ? end : *next;
        glyph.cluster = logical.substr(glyph.logical, stop - glyph.logical);
        pen += pos[g].x_advance * f.per_unit;
      }
      // What each glyph of a cluster stands for: the character whose own
      // glyph it is (a mark, a vowel sign drawn before its consonant), and
      // what no glyph is the own glyph of goes to the first glyph that is
      // no character's own (a ligature, a letter with its point), else to
      // the cluster's first glyph.
      for (unsigned first = 0; first < count;) {
        unsigned last = first + 1;
        // HarfBuzz keeps the glyphs of a cluster adjacent, so [first, last) covers one whole
        // cluster.
        while (last < count && glyphs[last].logical == glyphs[first].logical)
          ++last;
        const std::u32string& chars = glyphs[first].cluster;
        std::vector<bool> taken(chars.size(), false);
        std::vector<bool> own(last - first, false);
        // A glyph claims the first untaken character whose cmap glyph it is. Each character goes
        // to at most one glyph.
        for (unsigned g = first; g < last; ++g)
          for (std::size_t c = 0; c < chars.size(); ++c) {
            hb_codepoint_t nominal = 0;
            if (taken[c] ||
                !hb_font_get_nominal_glyph(f.font, chars[c], &nominal) ||
                nominal != glyphs[g].gid)
              continue;
            taken[c] = own[g - first] = true;
            glyphs[g].text = chars.substr(c, 1);
            glyphs[g].order = c;
            break;
          }
        unsigned rest = first;
        while (rest < last && own[rest - first]) ++rest;
        for (unsigned g = first; g < last; ++g)
          if (!own[g - first]) glyphs[g].order = chars.size();
        // When every glyph claimed a character, any leftovers go to the cluster's first glyph. For
        // example, cluster "ab" drawn as one glyph that is the nominal glyph of a gets text "ab"
        // and order 0.
        if (rest == last) rest = first;
        for (std::size_t c = 0; c < chars.size(); ++c)
          if (!taken[c]) {
            glyphs[rest].order = std::min(glyphs[rest].order, c);
            glyphs[rest].text += chars[c];
          }
        first = last;
      }
      for (Glyph& glyph : glyphs) {
        // Creating the map entry even for empty text puts the glyph into the subset; its text is
        // filled in by the first later glyph with non-empty text.
        auto& text = f.used[glyph.gid];
        if (text.empty()) text = glyph.text;
        line.glyphs.push_back(std::move(glyph));
      }
      hb_buffer_destroy(buf);
    }
  }
  line.width = pen;
  return line;
}

std::vector<QPDFObjectHandle> Shaper::write_fonts(
    NewObjects& made, std::map<QPDFObjGen, AppendedStream>& streams,
    std::vector<std::unique_ptr<Bytes>>& keep) {
  // Indexed like candidates(), so Glyph::font selects the font dictionary directly.
  std::vector<QPDFObjectHandle> out(candidates().size(),
                                    QPDFObjectHandle::newNull());
  for (auto& [index, f] : impl_->open) {
    // A face opened only by extent() drew nothing and gets no font.
    if (f.used.empty()) continue;
    // The subset keeps every glyph id, so character codes (Identity-H) are
    // the glyph ids of the original.
    hb_subset_input_t* input = hb_subset_input_create_or_fail();
    if (!input) throw std::runtime_error("Schrift nicht zerlegbar");
    hb_set_t* glyphs = hb_subset_input_glyph_set(input);
    // Glyph 0 (.notdef) is kept because a TrueType font needs it. Keeping every glyph id makes
    // /CIDToGIDMap /Identity valid; dropping hinting makes the program smaller.
    hb_set_add(glyphs, 0);
    for (const auto& [gid, text] : f.used) hb_set_add(glyphs, gid);
    hb_subset_input_set_flags(
        input, HB_SUBSET_FLAGS_RETAIN_GIDS | HB_SUBSET_FLAGS_NO_HINTING);
    hb_face_t* subset = hb_subset_or_fail(f.face, input);
    hb_subset_input_destroy(input);
    if (!subset) throw std::runtime_error("Schrift nicht zerlegbar");
    hb_blob_t* blob = hb_face_reference_blob(subset);
    unsigned length = 0;
    const char* data = hb_blob_get_data(blob, &length);
    const std::string program(data, length);
    hb_blob_destroy(blob);
    hb_face_destroy(subset);

    // Names: the PostScript name behind a tag made from the glyphs used.
    std::string ps(64, '\0');
    unsigned ps_len = static_cast<unsigned>(ps.size());
    hb_ot_name_get_utf8(f.face, HB_OT_NAME_ID_POSTSCRIPT_NAME,
                        HB_LANGUAGE_INVALID, &ps_len, ps.data());
    ps.resize(ps_len);
    std::string clean;
    // Only letters, digits and hyphens are kept, so the name object holds no delimiters; a
    // fallback name is used when nothing is left.
    for (char c : ps)
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9') || c == '-')
        clean += c;
    if (clean.empty()) clean = "Schrift";
    // The subset tag is six letters from A to Z, derived from the file path and the glyph ids
    // used, so different glyph sets mostly get different tags.
    std::size_t hash = std::hash<std::string>{}(candidates()[index].file);
    for (const auto& [gid, text] : f.used) hash = hash * 31 + gid;
    std::string tag;
    for (int i = 0; i < 6; ++i) {
      tag += static_cast<char>('A' + hash % 26);
      hash /= 26;
    }
    const std::string base = "/" + tag + "+" + clean;

    // Metrics in thousandths of the size.
    hb_font_extents_t ext{};
    hb_font_get_h_extents(f.font, &ext);
    const double ascent = ext.ascender * f.per_unit;
    const double descent = ext.descender * f.per_unit;
    hb_position_t cap = 0;
    const double cap_height =
        hb_ot_metrics_get_position(f.font, HB_OT_METRICS_TAG_CAP_HEIGHT, &cap)
            ? cap * f.per_unit
            : ascent;
    std::array<double, 4> box{0, descent, 1000, ascent};
    {
      hb_blob_t* head =
          hb_face_reference_table(f.face, HB_TAG('h', 'e', 'a', 'd'));
      unsigned n = 0;
      const auto* h =
          reinterpret_cast<const unsigned char*>(hb_blob_get_data(head, &n));
      // The head table holds xMin, yMin, xMax and yMax as big-endian signed 16-bit values at bytes
      // 36 to 43. For example, xMin = -1100 in a 2048-unit face gives about -537. A table shorter
      // than 44 bytes keeps the box {0, descent, 1000, ascent}.
      if (h && n >= 44)
        for (int i = 0; i < 4; ++i)
          box[i] =
              static_cast<std::int16_t>((h[36 + 2 * i] << 8) | h[37 + 2 * i]) *
              f.per_unit;
      hb_blob_destroy(head);
    }
    const auto num = [](double v) {
      return QPDFObjectHandle::newInteger(
          static_cast<long long>(std::lround(v)));
    };

    // The object number is reserved first; the stream's body reaches the update through `streams`,
    // keyed by that number. /Length1 is the length of the uncompressed program, as /FontFile2
    // requires.
    QPDFObjectHandle file = made.reserve();
    QPDFObjectHandle file_dict = QPDFObjectHandle::newDictionary();
    file_dict.replaceKey(
        "/Length1",
        QPDFObjectHandle::newInteger(static_cast<long long>(program.size())));
    file_dict.replaceKey("/Filter", QPDFObjectHandle::newName("/FlateDecode"));
    // Each body is held through a unique_ptr, so the AppendedStream's reference stays valid when
    // `keep` grows.
    keep.push_back(std::make_unique<Bytes>(deflated(program)));
    streams[file.getObjGen()] = AppendedStream{file_dict, *keep.back()};

    QPDFObjectHandle bbox = QPDFObjectHandle::newArray();
    for (double v : box) bbox.appendItem(num(v));
    QPDFObjectHandle descriptor = QPDFObjectHandle::newDictionary();
    descriptor.replaceKey("/Type",
                          QPDFObjectHandle::newName("/FontDescriptor"));
    descriptor.replaceKey("/FontName", QPDFObjectHandle::newName(base));
    // Flag 32 is the Nonsymbolic bit.
    descriptor.replaceKey("/Flags", QPDFObjectHandle::newInteger(32));
    descriptor.replaceKey("/FontBBox", bbox);
    descriptor.replaceKey("/ItalicAngle", QPDFObjectHandle::newInteger(0));
    descriptor.replaceKey("/Ascent", num(ascent));
    descriptor.replaceKey("/Descent", num(descent));
    descriptor.replaceKey("/CapHeight", num(cap_height));
    descriptor.replaceKey("/StemV", QPDFObjectHandle::newInteger(80));
    descriptor.replaceKey("/FontFile2", file);
    descriptor = made.add(descriptor);

    // Widths of the glyphs used, by glyph id.
    QPDFObjectHandle widths = QPDFObjectHandle::newArray();
    // Written in the form "gid [width]". For example, glyph 36 with an advance of 1366 in a
    // 2048-unit face gives 36 [667]. Glyphs not listed fall back to /DW 1000.
    for (const auto& [gid, text] : f.used) {
      widths.appendItem(QPDFObjectHandle::newInteger(gid));
      QPDFObjectHandle w = QPDFObjectHandle::newArray();
      w.appendItem(num(hb_font_get_glyph_h_advance(f.font, gid) * f.per_unit));
      widths.appendItem(w);
    }
    QPDFObjectHandle cid = QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /CIDFontType2 /CIDSystemInfo << /Registry "
        "(Adobe) /Ordering (Identity) /Supplement 0 >> /CIDToGIDMap /Identity "
        "/DW 1000 >>");
    cid.replaceKey("/BaseFont", QPDFObjectHandle::newName(base));
    cid.replaceKey("/FontDescriptor", descriptor);
    cid.replaceKey("/W", widths);
    cid = made.add(cid);

    // The text each glyph stands for, so that the text reads back.
    std::string cmap =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> "
        "def\n/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::vector<std::pair<unsigned, std::u32string>> mapped;
    for (const auto& [gid, text] : f.used)
      if (!text.empty()) mapped.emplace_back(gid, text);
    // Entries are written in blocks of at most 100 per beginbfchar, the CMap limit; 250 entries
    // give blocks of 100, 100 and 50. Glyphs with empty text stay unmapped. Each code is the glyph
    // id in four hex digits.
    for (std::size_t i = 0; i < mapped.size(); i += 100) {
      const std::size_t n = std::min<std::size_t>(100, mapped.size() - i);
      cmap += std::to_string(n) + " beginbfchar\n";
      for (std::size_t k = i; k < i + n; ++k)
        cmap += "<" + hex::unit16(static_cast<std::uint16_t>(mapped[k].first)) +
                "> <" + hex::utf16(mapped[k].second) + ">\n";
      cmap += "endbfchar\n";
    }
    cmap +=
        "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    QPDFObjectHandle to_unicode = made.reserve();
    QPDFObjectHandle map_dict = QPDFObjectHandle::newDictionary();
    map_dict.replaceKey("/Filter", QPDFObjectHandle::newName("/FlateDecode"));
    keep.push_back(std::make_unique<Bytes>(deflated(cmap)));
    streams[to_unicode.getObjGen()] = AppendedStream{map_dict, *keep.back()};

    // With Identity-H, each two-byte code is a CID, and that CID is the glyph id through
    // /CIDToGIDMap /Identity.
    QPDFObjectHandle type0 = QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H >>");
    type0.replaceKey("/BaseFont", QPDFObjectHandle::newName(base));
    QPDFObjectHandle descendants = QPDFObjectHandle::newArray();
    descendants.appendItem(cid);
    type0.replaceKey("/DescendantFonts", descendants);
    type0.replaceKey("/ToUnicode", to_unicode);
    out[index] = made.add(type0);
  }
  return out;
}

}  // namespace folvane::field_text
