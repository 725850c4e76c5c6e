/*
 * Embeds font programs into a PDF's unembedded simple fonts, edited through qpdf. For each font in
 * the page resources and in the form's default resources, Embedder first tries a metric-compatible
 * clone of one of the fourteen standard fonts and otherwise an installed file with exactly the
 * font's name, found through fontconfig. A clone's metrics come from an AFM file and its program
 * from a Type 1 file. Both are parsed once per process and shared, and the clone may rewrite the
 * font's widths and build its descriptor. After embedding, check_clones scans every content stream
 * with TextCodes and refuses the document when a drawn code has no glyph in its clone or its width
 * differs from the clone's. The WinAnsi, MacRoman and Standard tables map each code to a glyph
 * name for those encodings.
 */
#include "objects/pdfa_fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "folvane/base/hex.h"
#include "objects/content_tokenizer.h"
#include "objects/pdfa_internal.h"

namespace folvane::pdfa {

namespace {

using Encoding = std::array<std::string, 256>;

// Latin-1 order from 160 on, shared by WinAnsi's upper half.
constexpr const char* kLatin1Upper[96] = {"space",
                                          "exclamdown",
                                          "cent",
                                          "sterling",
                                          "currency",
                                          "yen",
                                          "brokenbar",
                                          "section",
                                          "dieresis",
                                          "copyright",
                                          "ordfeminine",
                                          "guillemotleft",
                                          "logicalnot",
                                          "hyphen",
                                          "registered",
                                          "macron",
                                          "degree",
                                          "plusminus",
                                          "twosuperior",
                                          "threesuperior",
                                          "acute",
                                          "mu",
                                          "paragraph",
                                          "periodcentered",
                                          "cedilla",
                                          "onesuperior",
                                          "ordmasculine",
                                          "guillemotright",
                                          "onequarter",
                                          "onehalf",
                                          "threequarters",
                                          "questiondown",
                                          "Agrave",
                                          "Aacute",
                                          "Acircumflex",
                                          "Atilde",
                                          "Adieresis",
                                          "Aring",
                                          "AE",
                                          "Ccedilla",
                                          "Egrave",
                                          "Eacute",
                                          "Ecircumflex",
                                          "Edieresis",
                                          "Igrave",
                                          "Iacute",
                                          "Icircumflex",
                                          "Idieresis",
                                          "Eth",
                                          "Ntilde",
                                          "Ograve",
                                          "Oacute",
                                          "Ocircumflex",
                                          "Otilde",
                                          "Odieresis",
                                          "multiply",
                                          "Oslash",
                                          "Ugrave",
                                          "Uacute",
                                          "Ucircumflex",
                                          "Udieresis",
                                          "Yacute",
                                          "Thorn",
                                          "germandbls",
                                          "agrave",
                                          "aacute",
                                          "acircumflex",
                                          "atilde",
                                          "adieresis",
                                          "aring",
                                          "ae",
                                          "ccedilla",
                                          "egrave",
                                          "eacute",
                                          "ecircumflex",
                                          "edieresis",
                                          "igrave",
                                          "iacute",
                                          "icircumflex",
                                          "idieresis",
                                          "eth",
                                          "ntilde",
                                          "ograve",
                                          "oacute",
                                          "ocircumflex",
                                          "otilde",
                                          "odieresis",
                                          "divide",
                                          "oslash",
                                          "ugrave",
                                          "uacute",
                                          "ucircumflex",
                                          "udieresis",
                                          "yacute",
                                          "thorn",
                                          "ydieresis"};

// The printable ASCII range, 32 to 126, as WinAnsi and MacRoman name it
// (StandardEncoding differs at 39 and 96).
constexpr const char* kAscii[95] = {"space",       "exclam",
                                    "quotedbl",    "numbersign",
                                    "dollar",      "percent",
                                    "ampersand",   "quotesingle",
                                    "parenleft",   "parenright",
                                    "asterisk",    "plus",
                                    "comma",       "hyphen",
                                    "period",      "slash",
                                    "zero",        "one",
                                    "two",         "three",
                                    "four",        "five",
                                    "six",         "seven",
                                    "eight",       "nine",
                                    "colon",       "semicolon",
                                    "less",        "equal",
                                    "greater",     "question",
                                    "at",          "A",
                                    "B",           "C",
                                    "D",           "E",
                                    "F",           "G",
                                    "H",           "I",
                                    "J",           "K",
                                    "L",           "M",
                                    "N",           "O",
                                    "P",           "Q",
                                    "R",           "S",
                                    "T",           "U",
                                    "V",           "W",
                                    "X",           "Y",
                                    "Z",           "bracketleft",
                                    "backslash",   "bracketright",
                                    "asciicircum", "underscore",
                                    "grave",       "a",
                                    "b",           "c",
                                    "d",           "e",
                                    "f",           "g",
                                    "h",           "i",
                                    "j",           "k",
                                    "l",           "m",
                                    "n",           "o",
                                    "p",           "q",
                                    "r",           "s",
                                    "t",           "u",
                                    "v",           "w",
                                    "x",           "y",
                                    "z",           "braceleft",
                                    "bar",         "braceright",
                                    "asciitilde"};

// WinAnsi glyph names for codes 128 to 159, indexed by code minus 128; the empty strings mark
// codes WinAnsi leaves unused, which win_ansi later fills with the bullet.
constexpr const char* kWinAnsi128[32] = {"Euro",
                                         "",
                                         "quotesinglbase",
                                         "florin",
                                         "quotedblbase",
                                         "ellipsis",
                                         "dagger",
                                         "daggerdbl",
                                         "circumflex",
                                         "perthousand",
                                         "Scaron",
                                         "guilsinglleft",
                                         "OE",
                                         "",
                                         "Zcaron",
                                         "",
                                         "",
                                         "quoteleft",
                                         "quoteright",
                                         "quotedblleft",
                                         "quotedblright",
                                         "bullet",
                                         "endash",
                                         "emdash",
                                         "tilde",
                                         "trademark",
                                         "scaron",
                                         "guilsinglright",
                                         "oe",
                                         "",
                                         "zcaron",
                                         "Ydieresis"};

// MacRoman glyph names for codes 128 to 255, indexed by code minus 128; mac_roman copies all 128
// entries and adds no bullet fill, so code 127 stays empty there.
constexpr const char* kMacRoman128[128] = {"Adieresis",
                                           "Aring",
                                           "Ccedilla",
                                           "Eacute",
                                           "Ntilde",
                                           "Odieresis",
                                           "Udieresis",
                                           "aacute",
                                           "agrave",
                                           "acircumflex",
                                           "adieresis",
                                           "atilde",
                                           "aring",
                                           "ccedilla",
                                           "eacute",
                                           "egrave",
                                           "ecircumflex",
                                           "edieresis",
                                           "iacute",
                                           "igrave",
                                           "icircumflex",
                                           "idieresis",
                                           "ntilde",
                                           "oacute",
                                           "ograve",
                                           "ocircumflex",
                                           "odieresis",
                                           "otilde",
                                           "uacute",
                                           "ugrave",
                                           "ucircumflex",
                                           "udieresis",
                                           "dagger",
                                           "degree",
                                           "cent",
                                           "sterling",
                                           "section",
                                           "bullet",
                                           "paragraph",
                                           "germandbls",
                                           "registered",
                                           "copyright",
                                           "trademark",
                                           "acute",
                                           "dieresis",
                                           "notequal",
                                           "AE",
                                           "Oslash",
                                           "infinity",
                                           "plusminus",
                                           "lessequal",
                                           "greaterequal",
                                           "yen",
                                           "mu",
                                           "partialdiff",
                                           "summation",
                                           "product",
                                           "pi",
                                           "integral",
                                           "ordfeminine",
                                           "ordmasculine",
                                           "Omega",
                                           "ae",
                                           "oslash",
                                           "questiondown",
                                           "exclamdown",
                                           "logicalnot",
                                           "radical",
                                           "florin",
                                           "approxequal",
                                           "Delta",
                                           "guillemotleft",
                                           "guillemotright",
                                           "ellipsis",
                                           "space",
                                           "Agrave",
                                           "Atilde",
                                           "Otilde",
                                           "OE",
                                           "oe",
                                           "endash",
                                           "emdash",
                                           "quotedblleft",
                                           "quotedblright",
                                           "quoteleft",
                                           "quoteright",
                                           "divide",
                                           "lozenge",
                                           "ydieresis",
                                           "Ydieresis",
                                           "fraction",
                                           "currency",
                                           "guilsinglleft",
                                           "guilsinglright",
                                           "fi",
                                           "fl",
                                           "daggerdbl",
                                           "periodcentered",
                                           "quotesinglbase",
                                           "quotedblbase",
                                           "perthousand",
                                           "Acircumflex",
                                           "Ecircumflex",
                                           "Aacute",
                                           "Edieresis",
                                           "Egrave",
                                           "Iacute",
                                           "Icircumflex",
                                           "Idieresis",
                                           "Igrave",
                                           "Oacute",
                                           "Ocircumflex",
                                           "apple",
                                           "Ograve",
                                           "Uacute",
                                           "Ucircumflex",
                                           "Ugrave",
                                           "dotlessi",
                                           "circumflex",
                                           "tilde",
                                           "macron",
                                           "breve",
                                           "dotaccent",
                                           "ring",
                                           "cedilla",
                                           "hungarumlaut",
                                           "ogonek",
                                           "caron"};

// A single code and its glyph name, for tables that list only the codes an encoding defines.
struct CodeName {
  int code;
  const char* name;
};
// The upper half of StandardEncoding, only the codes it assigns; codes left out, such as 176, 181
// and 190, stay empty in standard(), so text drawn with them fails the clone check.
constexpr CodeName kStandardUpper[] = {{161, "exclamdown"},
                                       {162, "cent"},
                                       {163, "sterling"},
                                       {164, "fraction"},
                                       {165, "yen"},
                                       {166, "florin"},
                                       {167, "section"},
                                       {168, "currency"},
                                       {169, "quotesingle"},
                                       {170, "quotedblleft"},
                                       {171, "guillemotleft"},
                                       {172, "guilsinglleft"},
                                       {173, "guilsinglright"},
                                       {174, "fi"},
                                       {175, "fl"},
                                       {177, "endash"},
                                       {178, "dagger"},
                                       {179, "daggerdbl"},
                                       {180, "periodcentered"},
                                       {182, "paragraph"},
                                       {183, "bullet"},
                                       {184, "quotesinglbase"},
                                       {185, "quotedblbase"},
                                       {186, "quotedblright"},
                                       {187, "guillemotright"},
                                       {188, "ellipsis"},
                                       {189, "perthousand"},
                                       {191, "questiondown"},
                                       {193, "grave"},
                                       {194, "acute"},
                                       {195, "circumflex"},
                                       {196, "tilde"},
                                       {197, "macron"},
                                       {198, "breve"},
                                       {199, "dotaccent"},
                                       {200, "dieresis"},
                                       {202, "ring"},
                                       {203, "cedilla"},
                                       {205, "hungarumlaut"},
                                       {206, "ogonek"},
                                       {207, "caron"},
                                       {208, "emdash"},
                                       {225, "AE"},
                                       {227, "ordfeminine"},
                                       {232, "Lslash"},
                                       {233, "Oslash"},
                                       {234, "OE"},
                                       {235, "ordmasculine"},
                                       {241, "ae"},
                                       {245, "dotlessi"},
                                       {248, "lslash"},
                                       {249, "oslash"},
                                       {250, "oe"},
                                       {251, "germandbls"}};

// Base table for every named encoding: codes 32 to 126 get their ASCII names, and all others stay
// empty strings. For example, e[65] takes kAscii[65 - 32], which is "A".
Encoding ascii_based() {
  Encoding e{};
  for (int c = 32; c <= 126; ++c) e[c] = kAscii[c - 32];
  return e;
}

// Built on the first call through a function-local static, whose initialization C++ makes
// thread-safe; later calls return the same table.
const Encoding& win_ansi() {
  static const Encoding e = [] {
    Encoding t = ascii_based();
    // For example, code 128 gives kWinAnsi128[0], "Euro", and code 130 gives "quotesinglbase".
    for (int c = 128; c < 160; ++c) t[c] = kWinAnsi128[c - 128];
    // Latin-1 order: code 233 takes kLatin1Upper[73], "eacute".
    for (int c = 160; c < 256; ++c) t[c] = kLatin1Upper[c - 160];
    // Readers draw every code above 32 that the encoding leaves unused
    // (127, 129, 141, 143, 144, 157) as the bullet, as the PDF reference
    // defines it; reportlab, for one, writes 127 for its list bullets.
    for (int c = 33; c < 256; ++c)
      if (t[c].empty()) t[c] = "bullet";
    return t;
  }();
  return e;
}

// Like win_ansi, built once; the ASCII part stays and codes 128 to 255 come from kMacRoman128,
// with no bullet fill for unused codes.
const Encoding& mac_roman() {
  static const Encoding e = [] {
    Encoding t = ascii_based();
    for (int c = 128; c < 256; ++c) t[c] = kMacRoman128[c - 128];
    return t;
  }();
  return e;
}

// Like ASCII except that codes 39 and 96 name the curly quotes, and the upper half holds only the
// codes listed in kStandardUpper.
const Encoding& standard() {
  static const Encoding e = [] {
    Encoding t = ascii_based();
    t[39] = "quoteright";
    t[96] = "quoteleft";
    for (const auto& [code, name] : kStandardUpper) t[code] = name;
    return t;
  }();
  return e;
}

// Strips spaces, tabs and carriage returns from both ends; a string made only of these gives an
// empty string.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Parses the number at the start of the trimmed text with from_chars, so trailing text is ignored:
// "12.5 x" gives 12.5. Empty text, or text that from_chars cannot read as a number (for example
// one with a leading '+'), gives the fallback.
double number(const std::string& s, double fallback = 0) {
  double v = fallback;
  const std::string t = trim(s);
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  return r.ec == std::errc() ? v : fallback;
}

// Reads the file as raw bytes; a file that cannot be opened gives an empty string, so callers
// cannot tell it apart from an empty file.
std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// First place searched for a standard font's clone files, named by urw_file_stem plus ".afm" and
// ".t1".
constexpr const char* kUrwFolder = "/usr/share/fonts/type1/urw-base35/";

// One installed font file found by fontconfig: its path and fontconfig's name for its format,
// which embed_system compares against the font dictionary's subtype.
struct SystemFont {
  std::string file;
  std::string format;  // "TrueType", "CFF", "Type 1"
};

// Deleters that let unique_ptr free fontconfig's pattern, object set and font set on every return
// path of list_fonts.
struct FcPatternDeleter {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FcObjectSetDeleter {
  void operator()(FcObjectSet* o) const { FcObjectSetDestroy(o); }
};
struct FcFontSetDeleter {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};

// Fonts installed under exactly this property value; fontconfig's list does
// not substitute, so a font that is not there gives nothing.
std::vector<SystemFont> list_fonts(const char* property,
                                   const std::string& value,
                                   const char* style = nullptr) {
  std::vector<SystemFont> found;
  // If fontconfig cannot be initialized, the result is empty, the same as when no font matches.
  if (!FcInit()) return found;
  std::unique_ptr<FcPattern, FcPatternDeleter> pattern(FcPatternCreate());
  // The pattern holds the property and value, plus the style when one is given; FcFontList returns
  // only fonts matching every element.
  FcPatternAddString(pattern.get(), property,
                     reinterpret_cast<const FcChar8*>(value.c_str()));
  if (style)
    FcPatternAddString(pattern.get(), FC_STYLE,
                       reinterpret_cast<const FcChar8*>(style));
  std::unique_ptr<FcObjectSet, FcObjectSetDeleter> objects(
      FcObjectSetBuild(FC_FILE, FC_FONTFORMAT, FC_INDEX, nullptr));
  std::unique_ptr<FcFontSet, FcFontSetDeleter> set(
      FcFontList(nullptr, pattern.get(), objects.get()));
  if (!set) return found;
  for (int i = 0; i < set->nfont; ++i) {
    FcChar8* file = nullptr;
    FcChar8* format = nullptr;
    int index = 0;
    // An entry without a file path cannot be embedded and is skipped.
    if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch)
      continue;
    // The index stays 0 when absent, and a missing format leaves format null, which becomes an
    // empty string below and then matches no embedding branch.
    FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
    FcPatternGetString(set->fonts[i], FC_FONTFORMAT, 0, &format);
    const std::string path = reinterpret_cast<const char*>(file);
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // A collection cannot be a PDF font file.
    if (index != 0 || ext == ".ttc" || ext == ".otc") continue;
    found.push_back(SystemFont{
        path, format ? reinterpret_cast<const char*>(format) : std::string()});
  }
  return found;
}

// Looks a font up first by its PostScript name, then by family. For "Arial,BoldItalic" the family
// is "Arial" and the style "Bold Italic". A name with no comma is tried with the styles Regular,
// Book and Roman in that order, and the first non-empty result wins.
std::vector<SystemFont> find_system_fonts(const std::string& name) {
  if (auto f = list_fonts(FC_POSTSCRIPT_NAME, name); !f.empty()) return f;
  // Producers also write the family name, with ",Bold" style suffixes.
  const auto comma = name.find(',');
  if (comma == std::string::npos) {
    for (const char* style : {"Regular", "Book", "Roman"})
      if (auto f = list_fonts(FC_FAMILY, name, style); !f.empty()) return f;
    return {};
  }
  const std::string family = name.substr(0, comma);
  const std::string style = name.substr(comma + 1);
  std::string spaced;  // "BoldItalic" -> "Bold Italic"
  for (char c : style) {
    // A space goes before each capital except the first character, so "Bold" stays "Bold" and
    // "SemiBoldItalic" becomes "Semi Bold Italic".
    if (std::isupper(static_cast<unsigned char>(c)) && !spaced.empty())
      spaced += ' ';
    spaced += c;
  }
  return list_fonts(FC_FAMILY, family, spaced.c_str());
}

// ---- the embedding ----

bool is_embedded(QPDFObjectHandle descriptor) {
  // A descriptor counts as embedded when it holds a stream under any of the three font file keys;
  // a missing or non-dictionary descriptor counts as not embedded.
  return descriptor.isDictionary() &&
         (descriptor.getKey("/FontFile").isStream() ||
          descriptor.getKey("/FontFile2").isStream() ||
          descriptor.getKey("/FontFile3").isStream());
}

// Strips a subset tag of exactly six capital letters and a '+': "ABCDEF+Arial" gives "Arial". The
// name must have at least one character after the '+', so "ABCDEF+" alone is kept, as is
// "abcdef+Arial".
std::string name_without_subset(const std::string& base) {
  if (base.size() > 7 && base[6] == '+' &&
      std::all_of(base.begin(), base.begin() + 6,
                  [](char c) { return c >= 'A' && c <= 'Z'; }))
    return base.substr(7);
  return base;
}

using detail::ContentVisitor;
using detail::for_each_resources;
using detail::refusal;
using detail::ResourceVisitor;

// A font given a clone's program, with what its glyphs must match.
// The metrics and program of a standard font's clone, read and parsed once
// per process (the files do not change while it runs; parsing the metrics
// takes longer than the rest of embedding the font); null when they are
// not installed.
struct StandardFiles {
  // The parsed AFM metrics and the Type 1 program, split into its clear, encrypted and trailer
  // parts.
  FontMetrics metrics;
  Type1Program program;
};

// The map is checked under the lock, but the files are read and parsed outside it. emplace leaves
// an existing entry in place, so if two threads load the same stem at once, both get the entry
// stored first. A failed load returns null without storing anything, so each later call reads the
// files again.
std::shared_ptr<const StandardFiles> standard_files_of(
    const std::string& stem) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const StandardFiles>> known;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(stem); it != known.end()) return it->second;
  }
  std::filesystem::path folder = kUrwFolder;
  std::string afm = read_whole(folder / (stem + ".afm"));
  std::string t1 = read_whole(folder / (stem + ".t1"));
  if (afm.empty() || t1.empty()) {
    // Other layouts of the same package: ask fontconfig for the program
    // and look for the metrics beside it.
    for (const SystemFont& sys : list_fonts(FC_POSTSCRIPT_NAME, stem)) {
      if (sys.format != "Type 1") continue;
      std::filesystem::path p(sys.file);
      if (t1.empty()) t1 = read_whole(p);
      if (afm.empty()) afm = read_whole(p.replace_extension(".afm"));
    }
  }
  // The program is split even when the metrics are missing. Only when both are present are the
  // metrics parsed and the pair stored.
  std::optional<Type1Program> program = type1_program(t1);
  if (afm.empty() || !program) return nullptr;
  auto files = std::make_shared<const StandardFiles>(
      StandardFiles{parse_afm(afm), std::move(*program)});
  std::lock_guard lock(mutex);
  return known.emplace(stem, std::move(files)).first->second;
}

}  // namespace

// Maps the standard font name to its clone's file stem and returns the cached metrics, or null
// when the clone's files cannot be found.
const FontMetrics* standard_font_metrics(const std::string& standard_font) {
  const auto files = standard_files_of(urw_file_stem(standard_font));
  // Kept for the process: the map above never drops an entry.
  return files ? &files->metrics : nullptr;
}

namespace {

// ---- fontconfig ----

struct EmbeddedClone {
  // The font dictionary that received a clone's program.
  QPDFObjectHandle font;
  // Points into the Embedder's standards_ map, whose std::map nodes stay in place while entries
  // are added.
  const FontMetrics* metrics;
  // The glyph name each code draws, taken from the font's encoding over the clone's built-in
  // encoding; check_clones looks up each drawn code here.
  Encoding names;
  // The clone's file stem, used only in refusal messages.
  std::string stem;
};

// Embeds one font at a time through font(). It keeps the object ids of fonts already handled, the
// per-document clone streams by stem, and the list of fonts given a clone, which check_clones
// reads afterward.
class Embedder {
 public:
  Embedder(QPDF& q, Report& report) : q_(q), report_(report) {}
  // The fonts given a clone (the metrics live as long as the embedder).
  const std::vector<EmbeddedClone>& embedded() const { return embedded_; }

  // Order of choices: Type 3 fonts are skipped; Type 0 fonts are only checked; embedded fonts are
  // left alone; then come the substitute names, then standard-font clones, then installed files.
  // When required is false, a font that cannot be embedded is left as it is instead of raising a
  // refusal.
  void font(QPDFObjectHandle f, int page, bool required) {
    if (!f.isDictionary()) return;
    // An indirect font already seen is skipped; a direct font has no object id and is handled
    // again each time it is met.
    if (f.isIndirect() && !done_.insert(f.getObjGen()).second) return;
    const std::string subtype =
        f.getKey("/Subtype").isName() ? f.getKey("/Subtype").getName() : "";
    QPDFObjectHandle base_obj = f.getKey("/BaseFont");
    const std::string base =
        base_obj.isName() ? base_obj.getName().substr(1) : std::string("?");
    // A Type 3 font defines its glyphs as PDF content, so there is no program to embed.
    if (subtype == "/Type3") return;
    if (subtype == "/Type0") {
      QPDFObjectHandle kids = f.getKey("/DescendantFonts");
      // Only the first descendant font is looked at; a Type 0 font counts as embedded when that
      // descendant's descriptor holds a font file.
      QPDFObjectHandle kid = kids.isArray() && kids.getArrayNItems() > 0
                                 ? kids.getArrayItem(0)
                                 : QPDFObjectHandle();
      if (kid.isDictionary() && is_embedded(kid.getKey("/FontDescriptor")))
        return;
      // A CID font is never embedded here, so with required set, an unembedded one stops the run.
      if (required)
        throw detail::refusal("Die Schrift „" + base + "“ (" +
                              detail::page_label(page) +
                              ") ist nicht eingebettet und lässt sich als "
                              "CID-Schrift nicht nachträglich einbetten");
      return;
    }
    QPDFObjectHandle descriptor = f.getKey("/FontDescriptor");
    if (is_embedded(descriptor)) return;

    // The subset tag is dropped for the lookups below, while base, with its tag, stays in messages
    // and in the descriptor's FontName.
    const std::string name = name_without_subset(base);
    // PDFium names the stand-in it draws characters with that the field's
    // font cannot encode after its generic faces; their widths are
    // PDFium's own measure, so they take those of the embedded clone.
    if (auto std_font = pdfium_substitute_for(name)) {
      embed_standard(f, *std_font, base, true);
      return;
    }
    if (auto std_font = standard_font_for(name)) {
      const bool truetype = subtype == "/TrueType";
      // Flag value 4 is the Symbolic bit of a font descriptor. Symbol and ZapfDingbats are left
      // out because their clones are symbolic too. For example, a TrueType "Arial" with Flags 4
      // skips the clone and goes to the system search, while a symbolic Type 1 "Helvetica" still
      // gets a clone.
      const bool symbolic =
          descriptor.isDictionary() &&
          descriptor.getKey("/Flags").isInteger() &&
          (descriptor.getKey("/Flags").getIntValue() & 4) != 0 &&
          *std_font != "Symbol" && *std_font != "ZapfDingbats";
      // A symbolic TrueType font addresses glyphs through its own tables,
      // which a Type 1 clone does not have.
      if (!(truetype && symbolic)) {
        embed_standard(f, *std_font, base, false);
        return;
      }
    }
    // The first installed file whose kind fits the font dictionary.
    for (const SystemFont& sys : find_system_fonts(name))
      if (embed_system(f, sys, base, page, required)) return;
    // Reached when no standard clone applied and no installed file fit, including when fontconfig
    // found nothing.
    if (required)
      throw detail::refusal("Die Schrift „" + base + "“ (" +
                            detail::page_label(page) +
                            ") ist nicht eingebettet und auf diesem System "
                            "nicht vorhanden");
  }

 private:
  // A clone's metrics, copied from the process cache, and one font file stream created in this
  // document. Every font using the same clone points at that one stream.
  struct Standard {
    FontMetrics metrics;
    QPDFObjectHandle program;
  };

  // Cached per Embedder by file stem, so each document gets one stream per clone. The refusal for
  // missing files is raised whatever the caller's required flag is.
  const Standard& standard_files(const std::string& std_font) {
    const std::string stem = urw_file_stem(std_font);
    auto it = standards_.find(stem);
    if (it != standards_.end()) return it->second;
    const std::shared_ptr<const StandardFiles> files = standard_files_of(stem);
    if (!files)
      throw detail::refusal("Die Ersatzschrift " + stem + " für „" + std_font +
                            "“ ist nicht installiert (Paket fonts-urw-base35)");
    Standard s;
    s.metrics = files->metrics;
    s.program = type1_stream(files->program);
    return standards_.emplace(stem, std::move(s)).first->second;
  }

  // A PDF Type 1 font file stream holding the program's bytes, with Length1, Length2 and Length3
  // giving the sizes of its clear, encrypted and trailer parts.
  QPDFObjectHandle type1_stream(const Type1Program& p) {
    QPDFObjectHandle s = q_.newStream(p.data);
    QPDFObjectHandle d = s.getDict();
    d.replaceKey("/Length1", QPDFObjectHandle::newInteger(
                                 static_cast<long long>(p.length1)));
    d.replaceKey("/Length2", QPDFObjectHandle::newInteger(
                                 static_cast<long long>(p.length2)));
    d.replaceKey("/Length3", QPDFObjectHandle::newInteger(
                                 static_cast<long long>(p.length3)));
    return s;
  }

  // The glyph name of each code as the font dictionary's encoding says,
  // over the font's own encoding.
  static Encoding effective_encoding(QPDFObjectHandle f, const Encoding& own) {
    // Start from the clone's built-in encoding; a known encoding name replaces the whole table,
    // and an unknown name leaves it unchanged.
    Encoding names = own;
    QPDFObjectHandle enc = f.getKey("/Encoding");
    auto named = [&](QPDFObjectHandle n) {
      if (!n.isName()) return;
      if (auto e = named_encoding(n.getName().substr(1))) names = *e;
    };
    if (enc.isName()) named(enc);
    if (enc.isDictionary()) {
      named(enc.getKey("/BaseEncoding"));
      QPDFObjectHandle diffs = enc.getKey("/Differences");
      if (diffs.isArray()) {
        // Differences: an integer sets the next code, and each name assigns it and advances. For
        // example, [65 /A /B 100 /x] sets 65 to A, 66 to B and 100 to x. Codes outside 0 to 255
        // are skipped but still advance.
        int code = 0;
        for (auto& item : diffs.aitems()) {
          if (item.isInteger()) {
            code = static_cast<int>(item.getIntValue());
          } else if (item.isName()) {
            if (code >= 0 && code < 256) names[code] = item.getName().substr(1);
            ++code;
          }
        }
      }
    }
    return names;
  }

  // own_widths forces the widths to be rebuilt from the clone, as for the substitute fonts. The
  // TrueType subtype becomes Type1 because the file embedded below is a Type 1 program under
  // FontFile.
  void embed_standard(QPDFObjectHandle f, const std::string& std_font,
                      const std::string& base, bool own_widths) {
    const Standard& s = standard_files(std_font);
    const FontMetrics& m = s.metrics;
    if (f.getKey("/Subtype").isNameAndEquals("/TrueType"))
      f.replaceKey("/Subtype", QPDFObjectHandle::newName("/Type1"));

    // Widths are rebuilt when forced or when the font lacks Widths or FirstChar. The range runs
    // from the first to the last code whose glyph the clone has, and codes inside it without such
    // a glyph get 0. For example, a WinAnsi font whose glyphs span 32 to 255 gets 224 entries.
    if (own_widths || !f.getKey("/Widths").isArray() ||
        !f.getKey("/FirstChar").isInteger()) {
      const Encoding names = effective_encoding(f, m.builtin);
      int first = -1, last = -1;
      for (int c = 0; c < 256; ++c) {
        if (!names[c].empty() && m.widths.count(names[c])) {
          if (first < 0) first = c;
          last = c;
        }
      }
      // When no code has a glyph in the clone, the range shrinks to the single code 32.
      if (first < 0) first = last = 32;
      auto widths = QPDFObjectHandle::newArray();
      for (int c = first; c <= last; ++c) {
        auto w = m.widths.find(names[c]);
        // The real is written with no decimal places, so widths are whole numbers.
        widths.appendItem(QPDFObjectHandle::newReal(
            w == m.widths.end() ? 0.0 : w->second, 0, true));
      }
      f.replaceKey("/FirstChar", QPDFObjectHandle::newInteger(first));
      f.replaceKey("/LastChar", QPDFObjectHandle::newInteger(last));
      f.replaceKey("/Widths", widths);
    }

    QPDFObjectHandle descriptor = f.getKey("/FontDescriptor");
    // A descriptor is built only when the font has none; an existing descriptor keeps its entries
    // and only gains FontFile below.
    if (!descriptor.isDictionary()) {
      const bool symbolic = std_font == "Symbol" || std_font == "ZapfDingbats";
      // Descriptor flag bits: 4 symbolic, 32 nonsymbolic, 1 fixed pitch, 2 serif (for the Times
      // faces), 64 italic. For example, Times-Bold gets 32 | 2 = 34, and Courier gets 32 | 1 = 33,
      // plus 64 if its metrics give a nonzero italic angle.
      int flags = symbolic ? 4 : 32;
      if (m.fixed_pitch) flags |= 1;
      if (std_font.rfind("Times", 0) == 0) flags |= 2;
      if (m.italic_angle != 0) flags |= 64;
      auto bbox = QPDFObjectHandle::newArray();
      for (double v : m.bbox)
        bbox.appendItem(QPDFObjectHandle::newReal(v, 0, true));
      descriptor = QPDFObjectHandle::newDictionary();
      descriptor.replaceKey("/Type",
                            QPDFObjectHandle::newName("/FontDescriptor"));
      descriptor.replaceKey("/FontName", QPDFObjectHandle::newName("/" + base));
      descriptor.replaceKey("/Flags", QPDFObjectHandle::newInteger(flags));
      descriptor.replaceKey("/FontBBox", bbox);
      descriptor.replaceKey("/ItalicAngle",
                            QPDFObjectHandle::newReal(m.italic_angle, 1, true));
      // Ascent, Descent and CapHeight fall back to the bounding box's top or bottom when the
      // metrics give 0 for them.
      descriptor.replaceKey("/Ascent",
                            QPDFObjectHandle::newReal(
                                m.ascent != 0 ? m.ascent : m.bbox[3], 0, true));
      descriptor.replaceKey(
          "/Descent", QPDFObjectHandle::newReal(
                          m.descent != 0 ? m.descent : m.bbox[1], 0, true));
      descriptor.replaceKey(
          "/CapHeight",
          QPDFObjectHandle::newReal(
              m.cap_height != 0 ? m.cap_height : m.bbox[3], 0, true));
      if (m.x_height != 0)
        descriptor.replaceKey("/XHeight",
                              QPDFObjectHandle::newReal(m.x_height, 0, true));
      descriptor.replaceKey("/StemV",
                            QPDFObjectHandle::newReal(m.stem_v, 0, true));
      // Made indirect so that the font refers to the descriptor by reference.
      descriptor = q_.makeIndirectObject(descriptor);
      f.replaceKey("/FontDescriptor", descriptor);
    }
    // The shared clone stream from standard_files, the same object for every font using this
    // clone.
    descriptor.replaceKey("/FontFile", s.program);
    ++report_.fonts_embedded;
    // Recorded for check_clones with the encoding as it now stands, so every code drawn with this
    // font is checked against the clone.
    embedded_.push_back(
        {f, &m, effective_encoding(f, m.builtin), urw_file_stem(std_font)});
  }

  // A font program of exactly the font's name from the system, when its
  // kind fits the font dictionary.
  bool embed_system(QPDFObjectHandle f, const SystemFont& sys,
                    const std::string& base, int page, bool required) {
    // System files are embedded only into fonts that already have a descriptor and widths. Nothing
    // is derived from the file, so without them the font cannot be completed, and with required
    // unset the next candidate is tried.
    QPDFObjectHandle descriptor = f.getKey("/FontDescriptor");
    const bool truetype = f.getKey("/Subtype").isNameAndEquals("/TrueType");
    const bool type1 = f.getKey("/Subtype").isNameAndEquals("/Type1");
    if (!descriptor.isDictionary() || !f.getKey("/Widths").isArray()) {
      if (!required) return false;
      throw detail::refusal("Die Schrift „" + base + "“ (" +
                            detail::page_label(page) +
                            ") ist nicht eingebettet, und ihr fehlen die "
                            "Angaben zum Einbetten (Schriftbeschreibung, "
                            "Breiten)");
    }
    // 64 << 20 is 67,108,864 bytes; files larger than this, or whose size cannot be read, are
    // passed over.
    constexpr std::uintmax_t kMaxFontFile = 64u << 20;
    std::error_code ec;
    const auto size = std::filesystem::file_size(sys.file, ec);
    if (ec || size > kMaxFontFile) return false;
    const std::string bytes = read_whole(sys.file);
    if (bytes.empty()) return false;
    // Accepted pairs: a TrueType dictionary with a TrueType file goes to FontFile2, with Length1
    // set to the file size; a Type1 dictionary with a Type 1 file is split into its three parts
    // for FontFile; a Type1 dictionary with a CFF file is stored whole in FontFile3 with Subtype
    // OpenType. Every other pair, such as a TrueType dictionary with a CFF file, returns false.
    if (truetype && sys.format == "TrueType") {
      QPDFObjectHandle s = q_.newStream(bytes);
      s.getDict().replaceKey(
          "/Length1",
          QPDFObjectHandle::newInteger(static_cast<long long>(bytes.size())));
      descriptor.replaceKey("/FontFile2", s);
    } else if (type1 && sys.format == "Type 1") {
      auto program = type1_program(bytes);
      if (!program) return false;
      descriptor.replaceKey("/FontFile", type1_stream(*program));
    } else if (type1 && sys.format == "CFF") {
      QPDFObjectHandle s = q_.newStream(bytes);
      s.getDict().replaceKey("/Subtype",
                             QPDFObjectHandle::newName("/OpenType"));
      descriptor.replaceKey("/FontFile3", s);
    } else {
      return false;
    }
    // Counted like a clone, but not added to embedded_, so check_clones does not look at system
    // fonts.
    ++report_.fonts_embedded;
    return true;
  }

  QPDF& q_;
  Report& report_;
  // Object ids of the indirect fonts already handled.
  std::set<QPDFObjGen> done_;
  // One clone entry per file stem for this document.
  std::map<std::string, Standard> standards_;
  // Each font given a clone, in the order handled.
  std::vector<EmbeddedClone> embedded_;
};

// The codes each text-showing operator draws, by font: simple fonts take
// one byte per code. The font comes from Tf in the same content stream and
// follows q and Q.
class TextCodes {
 public:
  using Sink = std::function<void(QPDFObjectHandle font, int code)>;
  // The sink is held by reference and must outlive this object. The resources are those of the
  // content stream being scanned, and Tf names are looked up in their /Font dictionary.
  TextCodes(QPDFObjectHandle resources, const Sink& sink)
      : resources_(resources), sink_(sink) {}

  // Called for each operation in stream order. q saves the current font, and Q restores it; a Q
  // with nothing saved is ignored. Tf takes its second-to-last operand as the resource name, and a
  // name that is not found sets a null font, whose text is then ignored. Tj, ' and " show their
  // last operand, which for " is the string after its two spacing numbers. For TJ, the numbers in
  // the array are passed to show and ignored there, since they are not strings.
  void operator()(content_tokenizer::Operation& operation) {
    const std::string& op = operation.op;
    std::vector<QPDFObjectHandle>& operands = operation.operands;
    if (op == "q") {
      stack_.push_back(font_);
    } else if (op == "Q") {
      if (!stack_.empty()) {
        font_ = stack_.back();
        stack_.pop_back();
      }
    } else if (op == "Tf" && operands.size() >= 2 &&
               operands[operands.size() - 2].isName()) {
      QPDFObjectHandle fonts = resources_.isDictionary()
                                   ? resources_.getKey("/Font")
                                   : QPDFObjectHandle::newNull();
      font_ = fonts.isDictionary()
                  ? fonts.getKey(operands[operands.size() - 2].getName())
                  : QPDFObjectHandle::newNull();
    } else if ((op == "Tj" || op == "'" || op == "\"") && !operands.empty()) {
      show(operands.back());
    } else if (op == "TJ" && !operands.empty() && operands.back().isArray()) {
      for (auto& item : operands.back().aitems()) show(item);
    }
  }

 private:
  // Each byte of the string is one code from 0 to 255, as simple fonts take it.
  void show(QPDFObjectHandle text) {
    if (!text.isString() || !font_.isDictionary()) return;
    for (unsigned char c : text.getStringValue()) sink_(font_, c);
  }

  QPDFObjectHandle resources_;
  const Sink& sink_;
  // Null until the first Tf, so text shown before any Tf reports nothing.
  QPDFObjectHandle font_ = QPDFObjectHandle::newNull();
  // The font at each open q, restored by the matching Q.
  std::vector<QPDFObjectHandle> stack_;
};

// Every code drawn with a cloned font must have a glyph in the clone, and
// the width the document gives it must be the clone's (within one unit of
// the thousand of the em, the rounding of the metrics).
void check_clones(QPDF& q, const std::vector<EmbeddedClone>& clones) {
  // Only the first problem is kept. Once one is found, the sink and the content visitor return
  // early, and the refusal is raised after the walk.
  if (clones.empty()) return;
  std::optional<std::string> problem;
  TextCodes::Sink sink = [&](QPDFObjectHandle font, int code) {
    if (problem) return;
    for (const EmbeddedClone& c : clones) {
      // Codes are matched to clones by object identity, so a font given a clone is found through
      // whatever resource dictionary names it.
      if (!c.font.isSameObjectAs(font)) continue;
      QPDFObjectHandle base = font.getKey("/BaseFont");
      const std::string name = base.isName() ? base.getName().substr(1) : "?";
      // The code comes from an unsigned char, so it always indexes within the 256 entries.
      const std::string& glyph = c.names[static_cast<std::size_t>(code)];
      auto width = c.metrics->widths.find(glyph);
      if (glyph.empty() || width == c.metrics->widths.end()) {
        problem = "Die Schrift „" + name + "“ zeigt ein Zeichen (Code " +
                  std::to_string(code) + "), das ihre Ersatzschrift " + c.stem +
                  " nicht hat";
        return;
      }
      QPDFObjectHandle first = font.getKey("/FirstChar");
      QPDFObjectHandle widths = font.getKey("/Widths");
      // A width is compared only when the font has FirstChar and Widths and the code falls inside
      // the array. For example, with FirstChar 32, code 65 reads entry 33, and a width of 722
      // against a clone width of 667 fails, while 667.4 passes.
      if (!first.isInteger() || !widths.isArray()) return;
      const long long i = code - first.getIntValue();
      if (i < 0 || i >= widths.getArrayNItems()) return;
      QPDFObjectHandle w = widths.getArrayItem(static_cast<int>(i));
      if (w.isNumber() && std::abs(w.getNumericValue() - width->second) > 1.0)
        problem = "Die Breiten der Schrift „" + name +
                  "“ passen nicht zu ihrer Ersatzschrift " + c.stem;
      return;
    }
  };
  // Only content streams matter here, so resource dictionaries are visited with a visitor that
  // does nothing.
  ResourceVisitor none = [](QPDFObjectHandle, int) {};
  ContentVisitor content = [&](QPDFObjectHandle c, QPDFObjectHandle res, int) {
    if (problem) return;
    // Each stream gets a new TextCodes, so the current font and q stack do not carry over between
    // streams.
    TextCodes scan(res, sink);
    try {
      content_tokenizer::for_each_operation(c, std::ref(scan));
    } catch (const std::exception&) {
      // A damaged stream shows text up to its damage; that part counts.
    }
  };
  // Walks the document's content streams, each with its resource dictionary and page number,
  // calling content for each.
  for_each_resources(q, none, &content);
  if (problem) throw refusal(*problem);
}

}  // namespace

// Reads an AFM file line by line, taking the key up to the first space. A "d" or "p" character
// line sets ascent or descent unconditionally, while the Ascender and Descender header lines apply
// only while the value is still 0. So the character boxes win in either order, unless they give 0.
FontMetrics parse_afm(const std::string& text) {
  FontMetrics m;
  std::istringstream in(text);
  std::string line;
  bool stem_seen = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "FontName") {
      m.font_name = trim(rest);
    } else if (key == "ItalicAngle") {
      m.italic_angle = number(rest);
    } else if (key == "IsFixedPitch") {
      m.fixed_pitch = trim(rest) == "true";
    } else if (key == "FontBBox") {
      std::istringstream b(rest);
      for (double& v : m.bbox) b >> v;
    } else if (key == "CapHeight") {
      m.cap_height = number(rest);
    } else if (key == "XHeight") {
      m.x_height = number(rest);
    } else if (key == "Ascender" && m.ascent == 0) {
      m.ascent = number(rest);
    } else if (key == "Descender" && m.descent == 0) {
      m.descent = number(rest);
    } else if (key == "StdVW") {
      // A StdVW value that cannot be parsed gives 80, and its presence still turns off the
      // estimate below.
      m.stem_v = number(rest, 80);
      stem_seen = true;
    } else if (key == "C") {
      // "C 32 ; WX 278 ; N space ; B ..."
      int code = -1;
      // Each field is a key word and its value, separated by ';'. For example, "C 32 ; WX 278 ; N
      // space ; B 0 0 0 0" gives code 32, width 278 and name space.
      double width = 0;
      std::string name;
      std::istringstream fields(line);
      std::string part;
      while (std::getline(fields, part, ';')) {
        std::istringstream kv(part);
        std::string k;
        kv >> k;
        if (k == "C")
          kv >> code;
        else if (k == "WX")
          kv >> width;
        else if (k == "N")
          kv >> name;
      }
      // A character line without a name records nothing. An unencoded glyph (C -1) still gets a
      // width but no built-in code, and a repeated name keeps the last width.
      if (name.empty()) continue;
      m.widths[name] = width;
      // The ascender and descender as the standard fonts' metrics give
      // them: the top of "d" and the bottom of "p".
      if (name == "d" || name == "p") {
        // The bounding box follows "; B " as llx lly urx ury; the top (ury) of "d" becomes the
        // ascent and the bottom (lly) of "p" the descent.
        const auto b = line.find("; B ");
        if (b != std::string::npos) {
          std::istringstream box(line.substr(b + 4));
          double llx = 0, lly = 0, urx = 0, ury = 0;
          if (box >> llx >> lly >> urx >> ury) {
            if (name == "d")
              m.ascent = ury;
            else
              m.descent = lly;
          }
        }
      }
      // Only codes 0 to 255 enter the built-in encoding, which is what effective_encoding starts
      // from.
      if (code >= 0 && code < 256) m.builtin[code] = name;
    }
  }
  if (!stem_seen) {
    // A common estimate from the weight of the letters when the metrics
    // leave the stem width out.
    const bool bold = m.font_name.find("Bold") != std::string::npos ||
                      m.font_name.find("Demi") != std::string::npos;
    // For example, a FontName containing "Bold" or "Demi" gives 140, and any other gives 85.
    m.stem_v = bold ? 140 : 85;
  }
  return m;
}

// Splits a Type 1 program into its clear text, encrypted binary and trailer, as a PDF FontFile
// stream needs. It accepts both the segmented binary form and the plain-text form with hex-encoded
// encrypted data.
std::optional<Type1Program> type1_program(const std::string& file) {
  // A first byte of 0x80 marks the segmented form, and every segment header is read as described
  // below.
  if (file.size() > 6 && static_cast<unsigned char>(file[0]) == 0x80) {
    // Segments: 0x80, type (1 text, 2 binary, 3 end), 32-bit little-endian
    // length.
    std::string parts[3];
    int part = 0;
    std::size_t p = 0;
    while (p + 2 <= file.size() &&
           static_cast<unsigned char>(file[p]) == 0x80) {
      const int type = static_cast<unsigned char>(file[p + 1]);
      if (type == 3) break;
      if (p + 6 > file.size()) return std::nullopt;
      // For example, length bytes 0x10 0x27 0x00 0x00 give 0x2710, or 10000.
      const std::size_t len =
          static_cast<unsigned char>(file[p + 2]) |
          static_cast<unsigned char>(file[p + 3]) << 8 |
          static_cast<unsigned char>(file[p + 4]) << 16 |
          static_cast<std::size_t>(static_cast<unsigned char>(file[p + 5]))
              << 24;
      p += 6;
      // A segment claiming more bytes than remain makes the whole program unreadable.
      if (len > file.size() - p) return std::nullopt;
      // Text segments before any binary go to the clear part, binary segments to the encrypted
      // part, and text after binary to the trailer.
      if (type == 2)
        part = 1;
      else if (type == 1 && part == 1)
        part = 2;
      parts[part] += file.substr(p, len);
      p += len;
    }
    // Both a clear part and an encrypted part are needed; the trailer may be empty.
    if (parts[0].empty() || parts[1].empty()) return std::nullopt;
    Type1Program t;
    t.data = parts[0] + parts[1] + parts[2];
    t.length1 = parts[0].size();
    t.length2 = parts[1].size();
    t.length3 = parts[2].size();
    return t;
  }
  // The text form must start with "%!". Its clear part ends after "eexec" and the whitespace that
  // follows it.
  if (file.rfind("%!", 0) != 0) return std::nullopt;
  auto at = file.find("eexec");
  if (at == std::string::npos) return std::nullopt;
  std::size_t clear_end = at + 5;
  while (clear_end < file.size() &&
         (file[clear_end] == '\r' || file[clear_end] == '\n' ||
          file[clear_end] == ' ' || file[clear_end] == '\t'))
    ++clear_end;
  // The last "cleartomark" in the file ends the encrypted part, and it must come after the clear
  // part.
  const auto mark = file.rfind("cleartomark");
  if (mark == std::string::npos || mark < clear_end) return std::nullopt;
  // The trailer: 512 zeros, usually in lines, before "cleartomark".
  std::size_t trailer = mark;
  int zeros = 0;
  // Scans back from cleartomark over whitespace, counting '0' characters until 512 are found.
  // trailer ends at the earliest of those zeros, and any other character before 512 makes the
  // program unreadable.
  while (trailer > clear_end && zeros < 512) {
    const char c = file[trailer - 1];
    if (c == '0')
      ++zeros;
    else if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
      break;
    --trailer;
  }
  if (zeros < 512) return std::nullopt;
  std::string encrypted = file.substr(clear_end, trailer - clear_end);
  auto is_hex = [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  };
  // When the first four characters are hex digits, the encrypted part is taken as hex and turned
  // into binary, since a PDF font file holds it as bytes. Whitespace is skipped, any other non-hex
  // character fails, and an odd last digit is dropped. For example, "3f a0" gives the bytes 0x3F
  // 0xA0.
  if (encrypted.size() >= 4 &&
      std::all_of(encrypted.begin(), encrypted.begin() + 4, is_hex)) {
    std::string binary;
    int high = -1;
    for (char c : encrypted) {
      if (std::isspace(static_cast<unsigned char>(c))) continue;
      if (!is_hex(c)) return std::nullopt;
      const int v = hex::digit(c);
      if (high < 0) {
        high = v;
      } else {
        binary.push_back(static_cast<char>(high << 4 | v));
        high = -1;
      }
    }
    encrypted = std::move(binary);
  }
  // The result holds the clear text, the binary encrypted part, and the tail from the 512 zeros
  // through cleartomark to the end of the file.
  Type1Program t;
  const std::string clear = file.substr(0, clear_end);
  const std::string tail = file.substr(trailer);
  t.data = clear + encrypted + tail;
  t.length1 = clear.size();
  t.length2 = encrypted.size();
  t.length3 = tail.size();
  return t;
}

// Spaces and the subset tag are dropped first, so "ABCDEF+Times New Roman" is looked up as
// "TimesNewRoman".
std::optional<std::string> standard_font_for(const std::string& base_font) {
  std::string name;
  for (char c : name_without_subset(base_font))
    if (c != ' ') name += c;
  static const std::set<std::string> standard = {"Times-Roman",
                                                 "Times-Bold",
                                                 "Times-Italic",
                                                 "Times-BoldItalic",
                                                 "Helvetica",
                                                 "Helvetica-Bold",
                                                 "Helvetica-Oblique",
                                                 "Helvetica-BoldOblique",
                                                 "Courier",
                                                 "Courier-Bold",
                                                 "Courier-Oblique",
                                                 "Courier-BoldOblique",
                                                 "Symbol",
                                                 "ZapfDingbats"};
  // An exact standard name is returned as it is.
  if (standard.count(name)) return name;
  // Other names of the same faces (the metrics of Arial, Times New Roman and
  // Courier New are those of the standard fonts); the style after a comma or
  // a hyphen.
  struct Family {
    std::vector<std::string> names;
    const char* regular;
    const char* bold;
    const char* italic;
    const char* bold_italic;
  };
  static const std::vector<Family> families = {
      {{"Arial", "ArialMT", "Helvetica"},
       "Helvetica",
       "Helvetica-Bold",
       "Helvetica-Oblique",
       "Helvetica-BoldOblique"},
      {{"TimesNewRoman", "TimesNewRomanPS", "TimesNewRomanPSMT", "Times"},
       "Times-Roman",
       "Times-Bold",
       "Times-Italic",
       "Times-BoldItalic"},
      {{"CourierNew", "CourierNewPS", "CourierNewPSMT", "Courier"},
       "Courier",
       "Courier-Bold",
       "Courier-Oblique",
       "Courier-BoldOblique"},
  };
  // The family is everything before the first comma or hyphen. For example,
  // "TimesNewRomanPS-BoldItalicMT" gives family "TimesNewRomanPS" and style "BoldItalicMT", which
  // becomes "BoldItalic" and returns Times-BoldItalic.
  std::string family = name, style;
  const auto sep = name.find_first_of(",-");
  if (sep != std::string::npos) {
    family = name.substr(0, sep);
    style = name.substr(sep + 1);
  }
  // The "MT" suffix is dropped only when something comes before it, so a style of just "MT" stays
  // and matches nothing.
  if (style.size() > 2 && style.compare(style.size() - 2, 2, "MT") == 0)
    style.resize(style.size() - 2);
  for (const Family& f : families) {
    if (std::find(f.names.begin(), f.names.end(), family) == f.names.end())
      continue;
    // No style, Regular or Roman gives the regular face: "ArialMT" returns Helvetica. Styles not
    // listed, such as "Black", match nothing, and the function returns no value.
    if (style.empty() || style == "Regular" || style == "Roman")
      return f.regular;
    if (style == "Bold") return f.bold;
    if (style == "Italic" || style == "Oblique") return f.italic;
    if (style == "BoldItalic" || style == "BoldOblique") return f.bold_italic;
  }
  return std::nullopt;
}

// The family is the name up to its first comma or hyphen, or the whole name. Only these two names
// map to a standard font, and each maps to its regular face whatever style follows.
std::optional<std::string> pdfium_substitute_for(const std::string& name) {
  const std::string family = name.substr(0, name.find_first_of(",-"));
  if (family == "ChromeSansMM") return "Helvetica";
  if (family == "ChromeSerifMM") return "Times-Roman";
  return std::nullopt;
}

// Maps each of the fourteen standard names to its clone's file stem, used both for the fixed
// folder and for the fontconfig lookup; any other name gives an empty string.
std::string urw_file_stem(const std::string& standard_font) {
  static const std::map<std::string, std::string> stems = {
      {"Times-Roman", "NimbusRoman-Regular"},
      {"Times-Bold", "NimbusRoman-Bold"},
      {"Times-Italic", "NimbusRoman-Italic"},
      {"Times-BoldItalic", "NimbusRoman-BoldItalic"},
      {"Helvetica", "NimbusSans-Regular"},
      {"Helvetica-Bold", "NimbusSans-Bold"},
      {"Helvetica-Oblique", "NimbusSans-Italic"},
      {"Helvetica-BoldOblique", "NimbusSans-BoldItalic"},
      {"Courier", "NimbusMonoPS-Regular"},
      {"Courier-Bold", "NimbusMonoPS-Bold"},
      {"Courier-Oblique", "NimbusMonoPS-Italic"},
      {"Courier-BoldOblique", "NimbusMonoPS-BoldItalic"},
      {"Symbol", "StandardSymbolsPS"},
      {"ZapfDingbats", "D050000L"}};
  auto it = stems.find(standard_font);
  return it == stems.end() ? std::string() : it->second;
}

// Returns a copy of one of the three static tables; any other name, MacExpertEncoding included,
// gives no value, and effective_encoding then keeps its current table.
std::optional<std::array<std::string, 256>> named_encoding(
    const std::string& name) {
  if (name == "WinAnsiEncoding") return win_ansi();
  if (name == "MacRomanEncoding") return mac_roman();
  if (name == "StandardEncoding") return standard();
  return std::nullopt;
}

namespace detail {

// Every font in each resource dictionary the walk visits is handled with required set, so a font
// that cannot be embedded stops the run with a refusal. Fonts shared across pages are handled
// once, through the Embedder's done_ set.
void embed_fonts(QPDF& q, Report& report) {
  Embedder embedder(q, report);
  for_each_resources(q, [&](QPDFObjectHandle res, int page) {
    QPDFObjectHandle fonts = res.getKey("/Font");
    if (!fonts.isDictionary()) return;
    // The page number is passed through only for refusal messages.
    for (auto& [key, font] : fonts.ditems()) embedder.font(font, page, true);
  });
  // The form's default fonts draw nothing by themselves, but a viewer uses
  // them when it builds a field's appearance anew; the standard ones are
  // embedded like the rest, others are left alone.
  QPDFObjectHandle acro = q.getRoot().getKey("/AcroForm");
  // Form default fonts go through the same Embedder with page -1 and required unset, so fonts
  // already handled from the pages are skipped.
  if (acro.isDictionary()) {
    QPDFObjectHandle dr = acro.getKey("/DR");
    if (dr.isDictionary() && dr.getKey("/Font").isDictionary())
      for (auto& [key, font] : dr.getKey("/Font").ditems())
        embedder.font(font, -1, false);
  }
  // Clones from both passes are checked together, after every font has been embedded.
  check_clones(q, embedder.embedded());
}

}  // namespace detail

}  // namespace folvane::pdfa
