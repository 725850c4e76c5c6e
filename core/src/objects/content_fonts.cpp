/*
 * Reads PDF font dictionaries through qpdf so that each code in a shown string can be split out,
 * measured, named, read as Unicode and checked for a drawable glyph, and so that a character can
 * be encoded back into a font's codes. CMap streams (ToUnicode and embedded encodings) go through
 * cmap_tokens and parse_cmap, glyph names through a name table and the uniXXXX and uXXXX forms,
 * and embedded programs are opened in FreeType under one process-wide mutex. The Font constructor
 * reads everything once; later queries use its fields, except has_glyph for Type 3 fonts, which
 * reads /CharProcs from the dictionary. encode builds on unicode and has_glyph, and FontSet caches
 * one Font per font object or per identical direct dictionary.
 */
#include "objects/content_fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CID_H

#include <algorithm>
#include <cmath>
#include <mutex>
#include <qpdf/QPDF.hh>
#include <set>

#include "folvane/base/utf.h"
#include "objects/content_tokenizer.h"
#include "objects/decode_limits.h"
#include "objects/pdfa_fonts.h"

namespace folvane::content_fonts {

namespace {

// ---- CMaps (ToUnicode and embedded encodings) ----

struct CMapToken {
  // Hex stands for a string of either form, since cmap_tokens maps every String token to it; Open
  // and Close are the array brackets a bfrange destination list uses.
  enum Kind { Hex, Word, Number, Open, Close } kind = Word;
  std::string text;  // bytes of a string (either form), else the word
};

// A CMap's tokens, read by the one reader of content (its syntax is
// content's): strings with their escapes undone, names with their slash,
// operators and the other words as written. Dictionaries, procedures and
// whatever cannot be read are passed over.
std::vector<CMapToken> cmap_tokens(const std::string& s) {
  using content_tokenizer::Kind;
  std::vector<CMapToken> out;
  content_tokenizer::Tokenizer tokens(s);
  content_tokenizer::Token t;
  while (tokens.next(t)) {
    switch (t.kind()) {
      case Kind::String:
        out.push_back({CMapToken::Hex, t.value()});
        break;
      case Kind::Integer:
      case Kind::Real:
        out.push_back({CMapToken::Number, t.value()});
        break;
      case Kind::ArrayOpen:
        out.push_back({CMapToken::Open, "["});
        break;
      case Kind::ArrayClose:
        out.push_back({CMapToken::Close, "]"});
        break;
      case Kind::Name:
      case Kind::Keyword:
      case Kind::Bool:
      case Kind::Null:
        out.push_back({CMapToken::Word, t.value()});
        break;
      default:
        break;
    }
  }
  return out;
}

// Big-endian bytes to a number: <01 2F> gives 0x012F and an empty string gives 0. Past four bytes
// the leading ones are shifted out of the 32-bit value.
std::uint32_t code_value(const std::string& bytes) {
  std::uint32_t v = 0;
  for (unsigned char b : bytes) v = v << 8 | b;
  return v;
}

// Reads two bytes at a time, so an odd trailing byte is ignored. A high surrogate followed by a
// low one becomes a single code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A
// surrogate without its partner goes to append_utf8 as it is.
std::string utf16be_to_utf8(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u = static_cast<unsigned char>(bytes[i]) << 8 |
                 static_cast<unsigned char>(bytes[i + 1]);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      const char32_t lo = static_cast<unsigned char>(bytes[i + 2]) << 8 |
                          static_cast<unsigned char>(bytes[i + 3]);
      if (lo >= 0xDC00 && lo < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    utf::append_utf8(out, u);
  }
  return out;
}

// A bfrange's destination counts on in its last UTF-16 unit.
std::string utf16_plus(std::string bytes, std::uint32_t k) {
  if (bytes.size() < 2) return bytes;
  std::uint32_t last = static_cast<unsigned char>(bytes[bytes.size() - 2])
                           << 8 |
                       static_cast<unsigned char>(bytes.back());
  // A carry past 16 bits is masked off: a last unit of 0x00FF plus 1 becomes bytes 01 00, while
  // 0xFFFF plus 1 becomes 00 00. A destination shorter than two bytes comes back unchanged.
  last += k;
  bytes[bytes.size() - 2] = static_cast<char>((last >> 8) & 0xFF);
  bytes.back() = static_cast<char>(last & 0xFF);
  return bytes;
}

// Widest span a range may cover beyond its start: a larger bfrange or cidrange is skipped whole,
// and a /W range stops after this many codes.
constexpr std::uint32_t kMaxRange = 65536;
// Codes a CMap maps at most, ranges counted code by code: four times a
// whole two-byte code space. A small stream of wide ranges would otherwise
// make a map of billions of entries; what lies past this is not read.
constexpr std::size_t kMaxCMapCodes = std::size_t{1} << 18;

// Codespace ranges as pairs of low and high byte strings; unicode holds what bfchar and bfrange
// sections give, cids what cidchar and cidrange sections give. full() counts both maps together
// against kMaxCMapCodes.
struct ParsedCMap {
  std::vector<std::pair<std::string, std::string>> codespace;
  std::map<std::uint32_t, std::string> unicode;  // UTF-8
  std::map<std::uint32_t, std::uint32_t> cids;

  bool full() const { return unicode.size() + cids.size() >= kMaxCMapCodes; }
};

// Works as a small state machine: a begin word picks the section and any word starting with "end"
// leaves it. Every other word (keys, def, usecmap and the like) is skipped without changing the
// section, and tokens outside a section are ignored. Later entries for a code overwrite earlier
// ones.
ParsedCMap parse_cmap(const std::string& text) {
  ParsedCMap out;
  const auto t = cmap_tokens(text);
  enum { None, Space, BfChar, BfRange, CidChar, CidRange } mode = None;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const CMapToken& k = t[i];
    if (k.kind == CMapToken::Word) {
      const std::string& w = k.text;
      if (w == "begincodespacerange")
        mode = Space;
      else if (w == "beginbfchar")
        mode = BfChar;
      else if (w == "beginbfrange")
        mode = BfRange;
      else if (w == "begincidchar")
        mode = CidChar;
      else if (w == "begincidrange")
        mode = CidRange;
      else if (w.rfind("end", 0) == 0)
        mode = None;
      continue;
    }
    switch (mode) {
      case Space:
        if (k.kind == CMapToken::Hex && i + 1 < t.size() &&
            t[i + 1].kind == CMapToken::Hex) {
          out.codespace.emplace_back(k.text, t[i + 1].text);
          ++i;
        }
        break;
      case BfChar:
        // The pair is stepped over even when its destination is not a string, so the tokens that
        // follow stay paired.
        if (k.kind == CMapToken::Hex && i + 1 < t.size()) {
          if (t[i + 1].kind == CMapToken::Hex && !out.full())
            out.unicode[code_value(k.text)] = utf16be_to_utf8(t[i + 1].text);
          ++i;
        }
        break;
      case CidChar:
        if (k.kind == CMapToken::Hex && i + 1 < t.size()) {
          if (t[i + 1].kind == CMapToken::Number && !out.full())
            out.cids[code_value(k.text)] =
                static_cast<std::uint32_t>(std::atol(t[i + 1].text.c_str()));
          ++i;
        }
        break;
      case BfRange:
      case CidRange: {
        // A range needs three tokens: start string, end string and destination; anything less is
        // left for the loop to step past one token at a time.
        if (k.kind != CMapToken::Hex || i + 2 >= t.size() ||
            t[i + 1].kind != CMapToken::Hex)
          break;
        const std::uint32_t lo = code_value(k.text);
        std::uint32_t hi = code_value(t[i + 1].text);
        // A ToUnicode range varies in its last byte only: its end takes
        // the start's other bytes, as PDFium reads it.
        if (mode == BfRange) hi = (lo & ~std::uint32_t{0xFF}) | (hi & 0xFF);
        // A reversed or over-wide range is passed over with its end and destination; the loop's
        // ++i then steps past the last of the three.
        if (hi < lo || hi - lo > kMaxRange) {
          i += 2;
          break;
        }
        const CMapToken& dst = t[i + 2];
        if (mode == CidRange) {
          if (dst.kind == CMapToken::Number) {
            const auto first =
                static_cast<std::uint32_t>(std::atol(dst.text.c_str()));
            // Consecutive codes take consecutive CIDs: <0010> <0012> 5 maps 0x10, 0x11 and 0x12 to
            // 5, 6 and 7.
            for (std::uint32_t k = 0; k <= hi - lo && !out.full(); ++k)
              out.cids[lo + k] = first + k;
          }
          i += 2;
        } else if (dst.kind == CMapToken::Hex) {
          // The destination counts on with the code: <41> <43> <0061> maps 0x41, 0x42 and 0x43 to
          // a, b and c.
          for (std::uint32_t k = 0; k <= hi - lo && !out.full(); ++k)
            out.unicode[lo + k] = utf16be_to_utf8(utf16_plus(dst.text, k));
          i += 2;
        } else if (dst.kind == CMapToken::Open) {
          // One destination string per code, starting at lo. Every element uses up a code, strings
          // or not, and those past hi are dropped. i ends on the closing bracket, so the loop's
          // ++i steps past it; without a bracket j reaches the end and reading stops.
          std::size_t j = i + 3;
          for (std::uint32_t c = lo;
               j < t.size() && t[j].kind != CMapToken::Close; ++j, ++c)
            if (t[j].kind == CMapToken::Hex && c <= hi && !out.full())
              out.unicode[c] = utf16be_to_utf8(t[j].text);
          i = j;
        }
        break;
      }
      case None:
        break;
    }
  }
  return out;
}

// Decoded under the Data role's bound. When decode_stream reports failure, nothing partial is
// kept, and a non-stream also gives empty text, which parses to an empty CMap.
std::string stream_text(QPDFObjectHandle stream) {
  std::string out;
  if (!stream.isStream()) return out;
  if (!limits::decode_stream(
          stream, out, limits::bound_of(stream, limits::StreamRole::Data)))
    out.clear();
  return out;
}

// The fallback covers every handle that is not a number, null included.
double number_of(QPDFObjectHandle v, double fallback = 0) {
  return v.isNumber() ? v.getNumericValue() : fallback;
}

// ---- glyph names ----

// Code points of WinAnsiEncoding's codes 128 to 159.
constexpr char32_t kWinAnsiHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Built once, on first use, through a function-local static. WinAnsi names for codes 32 to 255
// come first: codes 128 to 159 take kWinAnsiHigh's code points (zeros skipped), and the rest their
// own Latin-1 value. emplace keeps the first entry, so a name already taken from WinAnsi keeps
// that value over the list below. Without the named encoding, only the list is used.
const std::map<std::string, char32_t>& name_table() {
  static const std::map<std::string, char32_t> table = [] {
    std::map<std::string, char32_t> t;
    if (auto win = pdfa::named_encoding("WinAnsiEncoding"))
      for (int c = 32; c < 256; ++c) {
        const std::string& n = (*win)[static_cast<std::size_t>(c)];
        if (n.empty() || n == ".notdef") continue;
        const char32_t u = c >= 128 && c < 160 ? kWinAnsiHigh[c - 128]
                                               : static_cast<char32_t>(c);
        if (u) t.emplace(n, u);
      }
    const std::pair<const char*, char32_t> more[] = {{"fi", 0xFB01},
                                                     {"fl", 0xFB02},
                                                     {"ff", 0xFB00},
                                                     {"ffi", 0xFB03},
                                                     {"ffl", 0xFB04},
                                                     {"dotlessi", 0x0131},
                                                     {"dotlessj", 0x0237},
                                                     {"Lslash", 0x0141},
                                                     {"lslash", 0x0142},
                                                     {"fraction", 0x2044},
                                                     {"minus", 0x2212},
                                                     {"quoteright", 0x2019},
                                                     {"quoteleft", 0x2018},
                                                     {"grave", 0x0060},
                                                     {"hyphen", 0x002D},
                                                     {"sfthyphen", 0x00AD},
                                                     {"nbspace", 0x00A0},
                                                     {"space", 0x0020},
                                                     {"breve", 0x02D8},
                                                     {"dotaccent", 0x02D9},
                                                     {"ring", 0x02DA},
                                                     {"ogonek", 0x02DB},
                                                     {"caron", 0x02C7},
                                                     {"hungarumlaut", 0x02DD},
                                                     {"Euro", 0x20AC},
                                                     {"bullet", 0x2022},
                                                     {"periodcentered", 0x00B7},
                                                     {"florin", 0x0192},
                                                     {"germandbls", 0x00DF},
                                                     {"section", 0x00A7},
                                                     {"dagger", 0x2020},
                                                     {"daggerdbl", 0x2021},
                                                     {"ellipsis", 0x2026},
                                                     {"endash", 0x2013},
                                                     {"emdash", 0x2014},
                                                     {"quotedblleft", 0x201C},
                                                     {"quotedblright", 0x201D},
                                                     {"quotesinglbase", 0x201A},
                                                     {"quotedblbase", 0x201E},
                                                     {"guilsinglleft", 0x2039},
                                                     {"guilsinglright", 0x203A},
                                                     {"trademark", 0x2122},
                                                     {"perthousand", 0x2030},
                                                     {"OE", 0x0152},
                                                     {"oe", 0x0153},
                                                     {"Scaron", 0x0160},
                                                     {"scaron", 0x0161},
                                                     {"Zcaron", 0x017D},
                                                     {"zcaron", 0x017E},
                                                     {"Ydieresis", 0x0178},
                                                     {"circumflex", 0x02C6},
                                                     {"tilde", 0x02DC},
                                                     {"macron", 0x00AF},
                                                     {"Delta", 0x2206},
                                                     {"Omega", 0x2126},
                                                     {"mu", 0x00B5},
                                                     {"pi", 0x03C0},
                                                     {"radical", 0x221A},
                                                     {"infinity", 0x221E},
                                                     {"notequal", 0x2260},
                                                     {"lessequal", 0x2264},
                                                     {"greaterequal", 0x2265},
                                                     {"partialdiff", 0x2202},
                                                     {"summation", 0x2211},
                                                     {"product", 0x220F},
                                                     {"integral", 0x222B},
                                                     {"lozenge", 0x25CA},
                                                     {"approxequal", 0x2248},
                                                     {"visiblespace", 0x2423},
                                                     {"compwordmark", 0x200C},
                                                     {"cwm", 0x200C}};
    for (const auto& [n, u] : more) t.emplace(n, u);
    return t;
  }();
  return table;
}

// Only digits and uppercase A to F count: "uni00e9" gives 0. Empty input or more than six digits
// also gives 0, which callers read as no character.
char32_t hex_value(std::string_view s) {
  if (s.empty() || s.size() > 6) return 0;
  char32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return 0;
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}

// ---- FreeType ----

std::mutex& freetype_mutex() {
  static std::mutex m;
  return m;
}

// Initialised once; if FT_Init_FreeType fails, every later call returns null and FontProgram stays
// unusable.
FT_Library freetype() {
  // One library for the process; faces are used under the mutex.
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) return static_cast<FT_Library>(nullptr);
    return l;
  }();
  return lib;
}

}  // namespace

// An embedded font program, opened with FreeType: which glyphs it really
// has.
class FontProgram {
 public:
  // FreeType reads the face straight from data_'s memory, so the bytes are moved into the member
  // before the face is opened, and they stay there for the face's whole life.
  explicit FontProgram(std::string data) : data_(std::move(data)) {
    std::lock_guard lock(freetype_mutex());
    FT_Library lib = freetype();
    if (!lib ||
        FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(data_.data()),
                           static_cast<FT_Long>(data_.size()), 0, &face_) != 0)
      face_ = nullptr;
    if (face_) {
      FT_Bool cid_keyed = 0;
      // For a CID-keyed face, each glyph index is asked for its CID, giving the reverse map that
      // by_cid reads. For any other face the map stays empty.
      if (FT_Get_CID_Is_Internally_CID_Keyed(face_, &cid_keyed) == 0 &&
          cid_keyed) {
        for (FT_Long g = 0; g < face_->num_glyphs; ++g) {
          FT_UInt cid = 0;
          if (FT_Get_CID_From_Glyph_Index(face_, static_cast<FT_UInt>(g),
                                          &cid) == 0)
            gid_of_cid_[cid] = static_cast<FT_UInt>(g);
        }
        cid_keyed_ = true;
      }
    }
  }
  ~FontProgram() {
    if (face_) {
      std::lock_guard lock(freetype_mutex());
      FT_Done_Face(face_);
    }
  }
  bool usable() const { return face_ != nullptr; }

  // Whether glyph `gid` exists and draws something (or is a blank with an
  // advance, when `blank`).
  bool draws(FT_UInt gid, bool blank) const {
    // Glyph 0 is .notdef and never counts as drawing. Unscaled and unhinted loading is enough to
    // see the advance and the outline points.
    if (!face_ || gid == 0 || gid >= static_cast<FT_UInt>(face_->num_glyphs))
      return false;
    std::lock_guard lock(freetype_mutex());
    if (FT_Load_Glyph(face_, gid, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0)
      return false;
    const FT_GlyphSlot g = face_->glyph;
    // A blank counts when it advances or when it has no points at all; a non-blank glyph must be
    // an outline with points, so bitmap glyphs fail.
    if (blank) return g->advance.x > 0 || g->outline.n_points == 0;
    return g->format == FT_GLYPH_FORMAT_OUTLINE && g->outline.n_points > 0;
  }
  // Returns 0 when the face carries no glyph names or has no glyph of that name.
  FT_UInt by_name(const std::string& name) const {
    if (!face_ || name.empty() || name == ".notdef") return 0;
    std::lock_guard lock(freetype_mutex());
    if (!FT_HAS_GLYPH_NAMES(face_)) return 0;
    return FT_Get_Name_Index(face_, name.c_str());
  }
  // In a face that is not CID-keyed, the CID is taken as the glyph index itself.
  FT_UInt by_cid(std::uint32_t cid) const {
    if (!cid_keyed_) return cid;
    auto it = gid_of_cid_.find(cid);
    return it == gid_of_cid_.end() ? 0 : it->second;
  }
  // A simple TrueType font's glyph for a code: through its symbolic
  // (3, 0) or Macintosh (1, 0) character map, else its Unicode map.
  FT_UInt truetype_code(std::uint32_t code, char32_t unicode) const {
    if (!face_) return 0;
    std::lock_guard lock(freetype_mutex());
    for (int i = 0; i < face_->num_charmaps; ++i) {
      FT_CharMap cm = face_->charmaps[i];
      FT_UInt g = 0;
      if (cm->platform_id == 3 && cm->encoding_id == 0) {
        FT_Set_Charmap(face_, cm);
        g = FT_Get_Char_Index(face_, 0xF000 + code);
        if (!g) g = FT_Get_Char_Index(face_, code);
      } else if (cm->platform_id == 1 && cm->encoding_id == 0) {
        FT_Set_Charmap(face_, cm);
        g = FT_Get_Char_Index(face_, code);
      } else if (cm->platform_id == 3 && cm->encoding_id == 1 && unicode) {
        FT_Set_Charmap(face_, cm);
        g = FT_Get_Char_Index(face_, unicode);
      }
      if (g) return g;
    }
    return 0;
  }
  // A Type 1 or CFF font's own encoding, for a font that names no other.
  std::string builtin_name(std::uint32_t code) const {
    if (!face_ || !FT_HAS_GLYPH_NAMES(face_)) return {};
    std::lock_guard lock(freetype_mutex());
    for (int i = 0; i < face_->num_charmaps; ++i) {
      FT_CharMap cm = face_->charmaps[i];
      if (cm->encoding != FT_ENCODING_ADOBE_CUSTOM &&
          cm->encoding != FT_ENCODING_ADOBE_STANDARD &&
          cm->encoding != FT_ENCODING_ADOBE_EXPERT)
        continue;
      FT_Set_Charmap(face_, cm);
      const FT_UInt g = FT_Get_Char_Index(face_, code);
      if (!g) continue;
      char name[128] = {0};
      if (FT_Get_Glyph_Name(face_, g, name, sizeof name) == 0) return name;
    }
    return {};
  }

 private:
  std::string data_;
  FT_Face face_ = nullptr;
  bool cid_keyed_ = false;
  std::map<std::uint32_t, FT_UInt> gid_of_cid_;
};

// Anything from the first dot on is dropped, so "a.sc" reads as "a" and ".notdef" as nothing. The
// name table comes first, then "uni" with exactly four hex digits, then "u" with four to six
// ("u1F600" gives 0x1F600), then a single ASCII letter or digit. "union" fails the hex test and
// gives 0.
char32_t glyph_name_unicode(const std::string& full) {
  std::string name = full.substr(0, full.find('.'));
  if (name.empty()) return 0;
  const auto& t = name_table();
  if (auto it = t.find(name); it != t.end()) return it->second;
  if (name.size() == 7 && name.rfind("uni", 0) == 0)
    return hex_value(std::string_view(name).substr(3));
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u')
    return hex_value(std::string_view(name).substr(1));
  if (name.size() == 1 && static_cast<unsigned char>(name[0]) < 128 &&
      std::isalnum(static_cast<unsigned char>(name[0])))
    return static_cast<char32_t>(name[0]);
  return 0;
}

Font::~Font() = default;

// Reads the whole dictionary once. refuse marks the font as one the editor cannot write with and
// keeps a reason. Most refusals stop reading; a missing width table or missing standard metrics do
// not. ToUnicode is read before any check, so even a refused font still reads as text.
Font::Font(QPDFObjectHandle dict) : dict_(dict) {
  const auto refuse = [&](std::string why) {
    editable_ = false;
    why_not_ = std::move(why);
  };
  if (!dict.isDictionary()) {
    refuse("Schrift fehlt");
    return;
  }
  // Read whatever else the font is: what its codes read as does not depend
  // on whether the editor can measure it.
  if (QPDFObjectHandle tu = dict.getKey("/ToUnicode"); tu.isStream()) {
    ParsedCMap cm = parse_cmap(stream_text(tu));
    to_unicode_ = std::move(cm.unicode);
    for (auto& [lo, hi] : cm.codespace)
      unicode_codespace_.push_back({std::move(lo), std::move(hi)});
  }
  const std::string subtype =
      dict.getKey("/Subtype").isName() ? dict.getKey("/Subtype").getName() : "";
  // For a Type0 font, widths, the descriptor and the CID map come from the first descendant; the
  // Type0 dictionary itself supplies the encoding.
  composite_ = subtype == "/Type0";
  type3_ = subtype == "/Type3";
  QPDFObjectHandle font = dict;
  if (composite_) {
    QPDFObjectHandle desc = dict.getKey("/DescendantFonts");
    font = desc.isArray() && desc.getArrayNItems() > 0 ? desc.getArrayItem(0)
                                                       : QPDFObjectHandle();
    if (!font.isDictionary()) {
      refuse("Schrift ohne Nachfahren");
      return;
    }
    QPDFObjectHandle enc = dict.getKey("/Encoding");
    if (enc.isName()) {
      // Identity-H is the only named encoding taken; it is a single two-byte code space from 0000
      // to FFFF, with codes used as CIDs. Any other name, Identity-V included, is refused.
      if (enc.getName() == "/Identity-H") {
        codespace_.push_back({std::string(2, '\0'), std::string(2, '\xFF')});
      } else {
        refuse("Kodierung " + enc.getName() + " wird nicht unterstützt");
        return;
      }
    } else if (enc.isStream()) {
      ParsedCMap cm = parse_cmap(stream_text(enc));
      // An embedded CMap is parsed before its /WMode is checked; a nonzero mode refuses the font.
      if (number_of(enc.getDict().getKey("/WMode")) != 0) {
        refuse("senkrechte Schrift");
        return;
      }
      for (auto& [lo, hi] : cm.codespace) codespace_.push_back({lo, hi});
      cids_ = std::move(cm.cids);
      identity_ = false;
      if (codespace_.empty()) {
        refuse("Kodierung ohne Codebereich");
        return;
      }
    } else {
      refuse("Kodierung fehlt");
      return;
    }
    // /DW is 1000 when absent or not a number.
    default_width_ = number_of(font.getKey("/DW"), 1000);
    QPDFObjectHandle w = font.getKey("/W");
    if (w.isArray()) {
      const int n = w.getArrayNItems();
      // /W mixes two forms, "c [w1 w2 ...]" and "first last w". Example: [1 [500 600] 10 20 250]
      // gives CID 1 width 500, CID 2 width 600, and CIDs 10 to 20 width 250. An incomplete entry
      // at the end stops reading.
      for (int i = 0; i + 1 < n;) {
        const auto first =
            static_cast<std::uint32_t>(number_of(w.getArrayItem(i)));
        QPDFObjectHandle next = w.getArrayItem(i + 1);
        if (next.isArray()) {
          // CIDs end at 65535: an array reaching past that (a million
          // widths in a small file) is read no further.
          const int m = std::min(next.getArrayNItems(), 65536);
          for (int k = 0;
               k < m && first + static_cast<std::uint32_t>(k) <= 0xFFFF; ++k)
            widths_[first + static_cast<std::uint32_t>(k)] =
                number_of(next.getArrayItem(k));
          i += 2;
        } else if (i + 2 < n) {
          const auto last = static_cast<std::uint32_t>(number_of(next));
          const double v = number_of(w.getArrayItem(i + 2));
          // A range whose end lies before its start sets nothing; a longer one stops after
          // kMaxRange codes or at CID 0xFFFF.
          for (std::uint32_t c = first;
               c <= last && c - first < kMaxRange && c <= 0xFFFF; ++c)
            widths_[c] = v;
          i += 3;
        } else {
          break;
        }
      }
    }
    // Two big-endian bytes per CID, with an odd final byte ignored. A name such as /Identity
    // leaves cid_to_gid_ empty, so has_glyph then uses the program's own CID lookup.
    QPDFObjectHandle map = font.getKey("/CIDToGIDMap");
    if (map.isStream()) {
      const std::string bytes = stream_text(map);
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        cid_to_gid_.push_back(static_cast<std::uint16_t>(
            static_cast<unsigned char>(bytes[i]) << 8 |
            static_cast<unsigned char>(bytes[i + 1])));
    }
  } else {
    // A Type 3 font's glyph space reaches text space through /FontMatrix: a sets the horizontal
    // scale and d the vertical one (a's value when d is not a number).
    if (type3_) {
      QPDFObjectHandle m = dict.getKey("/FontMatrix");
      if (m.isArray() && m.getArrayNItems() == 6) {
        scale_ = number_of(m.getArrayItem(0), 0.001);
        y_scale_ = number_of(m.getArrayItem(3), scale_);
      }
      // A nonzero b or c would rotate or skew the glyphs, which the plain horizontal and vertical
      // scales cannot represent, so such a font is refused.
      if (std::abs(number_of(m.isArray() ? m.getArrayItem(1)
                                         : QPDFObjectHandle::newNull())) >
              1e-9 ||
          (m.isArray() && m.getArrayNItems() == 6 &&
           std::abs(number_of(m.getArrayItem(2))) > 1e-9)) {
        refuse("Type-3-Schrift mit gedrehter Glyphenmatrix");
        return;
      }
    }
    // The encoding's names: a base encoding, then the differences.
    std::string base_font = dict.getKey("/BaseFont").isName()
                                ? dict.getKey("/BaseFont").getName()
                                : "";
    if (!base_font.empty()) base_font.erase(0, 1);
    QPDFObjectHandle enc = dict.getKey("/Encoding");
    std::string base;
    QPDFObjectHandle diffs;
    // A name is the base encoding; a dictionary gives an optional /BaseEncoding and /Differences.
    // The leading slash is dropped in both cases.
    if (enc.isName()) base = enc.getName().substr(1);
    if (enc.isDictionary()) {
      if (enc.getKey("/BaseEncoding").isName())
        base = enc.getKey("/BaseEncoding").getName().substr(1);
      diffs = enc.getKey("/Differences");
    }
    standard_ = pdfa::standard_font_for(base_font);
    // Without a base, StandardEncoding's names fill the table. For a Type 3 font that names no
    // base, from_names_ stays false until Differences arrive, so glyph_name may ask the program's
    // built-in encoding for codes left empty.
    if (auto named =
            pdfa::named_encoding(base.empty() ? "StandardEncoding" : base)) {
      names_ = *named;
      from_names_ = !base.empty() || !type3_;
    }
    // A number sets the next code, and each name after it fills consecutive codes: [32 /space /a
    // 65 /B] gives 32 space, 33 a and 65 B. Codes from 256 up are ignored.
    if (diffs.isArray()) {
      std::uint32_t code = 0;
      for (int i = 0, n = diffs.getArrayNItems(); i < n; ++i) {
        QPDFObjectHandle d = diffs.getArrayItem(i);
        if (d.isNumber()) {
          code = static_cast<std::uint32_t>(d.getNumericValue());
        } else if (d.isName() && code < 256) {
          names_[code++] = d.getName().substr(1);
          from_names_ = true;
        }
      }
    }
    QPDFObjectHandle first = dict.getKey("/FirstChar"),
                     widths = dict.getKey("/Widths");
    if (widths.isArray()) {
      // A simple font has 256 codes: entries past them (a font may list a
      // million) are never read.
      const auto f =
          static_cast<std::uint32_t>(std::clamp(number_of(first), 0.0, 256.0));
      for (int i = 0, n = widths.getArrayNItems();
           i < n && f + static_cast<std::uint32_t>(i) < 256; ++i)
        widths_[f + static_cast<std::uint32_t>(i)] =
            number_of(widths.getArrayItem(i));
    } else if (standard_) {
      if (const pdfa::FontMetrics* m = pdfa::standard_font_metrics(*standard_))
        for (std::uint32_t c = 0; c < 256; ++c) {
          auto it =
              m->widths.find(names_[c].empty() ? m->builtin[c] : names_[c]);
          if (it != m->widths.end()) widths_[c] = it->second;
        }
      else
        refuse("Maße der Standardschrift " + *standard_ + " fehlen");
    } else if (!type3_) {
      refuse("Schrift ohne Breitenangaben");
    }
  }

  QPDFObjectHandle fd = font.getKey("/FontDescriptor");
  if (fd.isDictionary()) {
    // For simple fonts /MissingWidth (0 when absent) is the width of codes not listed; a composite
    // font keeps its /DW.
    default_width_ =
        composite_ ? default_width_ : number_of(fd.getKey("/MissingWidth"));
    const double flags = number_of(fd.getKey("/Flags"));
    // Flags bit 3 (value 4) marks the font as symbolic. Ascent and descent are stored in
    // thousandths of text space, and only when positive and negative respectively.
    symbolic_ = (static_cast<long>(flags) & 4) != 0;
    const double asc = number_of(fd.getKey("/Ascent")),
                 desc = number_of(fd.getKey("/Descent"));
    if (asc > 0) ascent_ = asc / 1000;
    if (desc < 0) descent_ = desc / 1000;
    // Only the first font-file key that holds a stream is used. embedded_ is set even when
    // decoding or FreeType fails, and has_glyph then reports no glyph rather than assuming a
    // substitute.
    for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
      QPDFObjectHandle file = fd.getKey(key);
      if (!file.isStream()) continue;
      embedded_ = true;
      std::string data;
      if (limits::decode_stream(
              file, data,
              limits::bound_of(file, limits::StreamRole::FontProgram))) {
        auto program = std::make_unique<FontProgram>(std::move(data));
        if (program->usable()) program_ = std::move(program);
      }
      break;
    }
  }
  // Example: /FontBBox [0 -100 1000 800] with y scale 0.001 gives ascent 0.8 and descent -0.1.
  // With y scale -0.001 the ends swap to 0.1 and -0.8, and min and max still give ascent 0.1 and
  // descent -0.8.
  if (type3_) {
    QPDFObjectHandle bbox = dict.getKey("/FontBBox");
    if (bbox.isArray() && bbox.getArrayNItems() == 4) {
      // Vertically through the matrix's own y scale: bitmap fonts turn
      // their glyph space upside down (and their text matrix back).
      const double y0 = number_of(bbox.getArrayItem(1)) * y_scale_,
                   y1 = number_of(bbox.getArrayItem(3)) * y_scale_;
      const double b = std::min(y0, y1), t = std::max(y0, y1);
      if (t > b) ascent_ = t, descent_ = std::min(b, 0.0);
    }
  }
}

// A standard font as a Type1 dictionary with WinAnsiEncoding, made indirect in `pdf`. Widths for
// codes 32 to 255 are rounded from the metrics, with 0 for names without one. Without metrics or
// the encoding, the dictionary carries no /Widths.
QPDFObjectHandle Font::standard_dictionary(QPDF& pdf, const std::string& name) {
  QPDFObjectHandle d = QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /Encoding /WinAnsiEncoding >>");
  d.replaceKey("/BaseFont", QPDFObjectHandle::newName("/" + name));
  const pdfa::FontMetrics* m = pdfa::standard_font_metrics(name);
  const auto win = pdfa::named_encoding("WinAnsiEncoding");
  if (m && win) {
    QPDFObjectHandle widths = QPDFObjectHandle::newArray();
    for (int c = 32; c < 256; ++c) {
      auto it = m->widths.find((*win)[static_cast<std::size_t>(c)]);
      widths.appendItem(QPDFObjectHandle::newInteger(
          it == m->widths.end() ? 0 : std::lround(it->second)));
    }
    d.replaceKey("/FirstChar", QPDFObjectHandle::newInteger(32));
    d.replaceKey("/LastChar", QPDFObjectHandle::newInteger(255));
    d.replaceKey("/Widths", widths);
  }
  return pdf.makeIndirectObject(d);
}

// Each code keeps its byte offset and length. In a simple font every byte is a code; in a
// composite font, at each position, the first listed range whose length fits and whose every byte
// lies within that byte's bounds decides. Example: with <00>-<80> and <8140>-<9FFC>, bytes 81 40
// fail the one-byte range (81 > 80) and read as code 0x8140 of length 2.
std::vector<Code> Font::split(std::string_view bytes) const {
  std::vector<Code> out;
  if (!composite_) {
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
      out.push_back({static_cast<unsigned char>(bytes[i]), i, 1});
    return out;
  }
  // An encoding the editor does not read (a predefined CJK CMap) is split
  // as the ToUnicode map's code space says.
  const std::vector<Range>& space =
      codespace_.empty() ? unicode_codespace_ : codespace_;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 0;
    for (const Range& r : space) {
      const std::size_t n = r.low.size();
      if (n == 0 || i + n > bytes.size()) continue;
      bool in = true;
      for (std::size_t k = 0; k < n && in; ++k) {
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        in = b >= static_cast<unsigned char>(r.low[k]) &&
             b <= static_cast<unsigned char>(r.high[k]);
      }
      if (in) {
        len = n;
        break;
      }
    }
    if (len == 0) {
      // Not in any range: as many bytes as the shortest range takes.
      len = SIZE_MAX;
      for (const Range& r : space) len = std::min(len, r.low.size());
      if (len == SIZE_MAX || len == 0) len = 1;
      len = std::min(len, bytes.size() - i);
    }
    out.push_back({code_value(std::string(bytes.substr(i, len))), i, len});
    i += len;
  }
  return out;
}

// A composite font with an embedded CMap measures by CID, and codes the CMap does not map count as
// CID 0. Unlisted keys take the default width, and the result is scaled by scale_: a Type 3 glyph
// of width 500 under a 0.001 matrix gives 0.5.
double Font::width(std::uint32_t code) const {
  std::uint32_t key = code;
  if (composite_ && !identity_) {
    auto it = cids_.find(code);
    key = it == cids_.end() ? 0 : it->second;
  }
  auto it = widths_.find(key);
  return (it == widths_.end() ? default_width_ : it->second) * scale_;
}

// Composite fonts and codes above 255 have no name. The program's built-in encoding is asked only
// where the encoding leaves the code empty and the font is symbolic or its names did not come from
// an encoding.
std::string Font::glyph_name(std::uint32_t code) const {
  if (composite_ || code > 255) return {};
  std::string n = names_[code];
  if (n.empty() && program_ && (symbolic_ || !from_names_))
    n = program_->builtin_name(code);
  return n;
}

// ToUnicode wins for every font. A composite font without an entry reads as nothing; a simple font
// falls back to its glyph name's code point, and empty when there is none.
std::string Font::unicode(std::uint32_t code) const {
  if (auto it = to_unicode_.find(code); it != to_unicode_.end())
    return it->second;
  if (composite_) return {};
  const char32_t u = glyph_name_unicode(glyph_name(code));
  std::string out;
  if (u) utf::append_utf8(out, u);
  return out;
}

// A space or no-break space (UTF-8 C2 A0) counts as a blank, which passes without an outline. A
// Type 3 font needs a /CharProcs stream under the glyph name; other fonts go by their readable
// program, or else by what a viewer would draw in their place.
bool Font::has_glyph(std::uint32_t code) const {
  const std::string u8 = unicode(code);
  const bool blank = u8 == " " || u8 == "\xC2\xA0";
  if (type3_) {
    QPDFObjectHandle procs = dict_.getKey("/CharProcs");
    const std::string name = glyph_name(code);
    return procs.isDictionary() && !name.empty() && procs.hasKey("/" + name) &&
           procs.getKey("/" + name).isStream();
  }
  if (composite_) {
    std::uint32_t cid = code;
    if (!identity_) {
      auto it = cids_.find(code);
      if (it == cids_.end()) return false;
      cid = it->second;
    }
    // No program: an embedded one that could not be read means no glyph, while a non-embedded,
    // non-symbolic font is taken as drawable by a substitute.
    if (!program_) return embedded_ ? false : !symbolic_;
    FT_UInt gid = program_->by_cid(cid);
    // A /CIDToGIDMap stream overrides the program's own CID lookup; CIDs past its end map to glyph
    // 0, which never draws.
    if (!cid_to_gid_.empty())
      gid = cid < cid_to_gid_.size() ? cid_to_gid_[cid] : 0;
    return program_->draws(gid, blank);
  }
  if (!program_) {
    if (embedded_) return false;  // a program that cannot be read
    if (standard_) {
      const pdfa::FontMetrics* m = pdfa::standard_font_metrics(*standard_);
      return m && m->widths.count(glyph_name(code)) > 0;
    }
    // A font the viewer stands in for: the common text characters.
    return !symbolic_ && !glyph_name(code).empty();
  }
  // A name lookup comes first; fonts without glyph names, such as most TrueType programs, fall
  // back to their character maps, with a code point only when the code reads as exactly one
  // character.
  FT_UInt gid = program_->by_name(glyph_name(code));
  if (!gid) {
    std::string u = unicode(code);
    const std::u32string cps = utf::utf8_to_code_points(u);
    gid = program_->truetype_code(code, cps.size() == 1 ? cps[0] : 0);
  }
  return program_->draws(gid, blank);
}

// Returns the bytes of the lowest code that reads as `c` and has a glyph, or nullopt for a refused
// font or when none does. Codes whose ToUnicode text is several characters, such as a ligature,
// never match a single character.
std::optional<std::string> Font::encode(char32_t c) const {
  if (!editable_) return std::nullopt;
  std::string want;
  utf::append_utf8(want, c);
  // Width is the first code space range's length for composite fonts (two bytes when there is
  // none), one byte otherwise, big-endian: code 0x0041 in two bytes gives 00 41.
  const auto bytes_of = [&](std::uint32_t code) {
    std::string out;
    const std::size_t n =
        composite_ ? (codespace_.empty() ? 2 : codespace_.front().low.size())
                   : 1;
    for (std::size_t k = n; k-- > 0;)
      out += static_cast<char>((code >> (8 * k)) & 0xFF);
    return out;
  };
  std::set<std::uint32_t> candidates;
  for (const auto& [code, text] : to_unicode_)
    if (text == want) candidates.insert(code);
  // Simple-font codes without a ToUnicode entry are tried through their glyph names too, so a font
  // with no ToUnicode can still encode.
  if (!composite_) {
    for (std::uint32_t code = 0; code < 256; ++code)
      if (!to_unicode_.count(code) && unicode(code) == want)
        candidates.insert(code);
  }
  for (std::uint32_t code : candidates)
    if (has_glyph(code)) return bytes_of(code);
  return std::nullopt;
}

// Returns null when the resources, their /Font dictionary or the named entry is not a dictionary.
// An indirect font is cached by object and generation, so every resource dictionary naming it
// shares one Font; a direct one is cached by its unparsed text, so identical direct dictionaries
// share one. Each Font sits behind a unique_ptr, so the returned pointer stays valid as more
// entries are added.
const Font* FontSet::find(QPDFObjectHandle resources, const std::string& name) {
  if (!resources.isDictionary()) return nullptr;
  QPDFObjectHandle fonts = resources.getKey("/Font");
  if (!fonts.isDictionary()) return nullptr;
  QPDFObjectHandle f = fonts.getKey(name);
  if (!f.isDictionary()) return nullptr;
  if (f.isIndirect()) {
    auto& slot = by_object_[f.getObjGen()];
    if (!slot) slot = std::make_unique<Font>(f);
    return slot.get();
  }
  auto& slot = direct_[f.unparse()];
  if (!slot) slot = std::make_unique<Font>(f);
  return slot.get();
}

}  // namespace folvane::content_fonts
