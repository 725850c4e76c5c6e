/*
 * Helpers shared by the tests: one PDFium engine for the whole process, a shell runner that
 * returns a command's exit code and its merged output, self-removing temporary folders, and checks
 * on produced documents. Each helper that calls an external tool (qpdf, pdftotext, mutool,
 * pikepdf, Chromium, LibreOffice) writes its input into a fresh TempDir and runs the tool there.
 * It then reads or parses what the tool printed, and the folder goes away when the helper returns.
 * content_syntax_problems walks every content stream a page reaches through qpdf's tokenizer and
 * then adds MuPDF's complaints.
 */
#include "kit/check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <random>
#include <set>

#include "base/image_codec.h"
#include "base/qpdf_memory.h"
#include "folvane/base/held_bytes.h"
#include "objects/decode_limits.h"

namespace folvane::testkit {

const PdfEngine& engine() {
  // A function-local static is built on the first call only, so every test in the process shares
  // this engine and pays for loading PDFium once.
  static std::unique_ptr<PdfEngine> e = PdfEngine::create(FOLVANE_PDFIUM_DIR);
  return *e;
}

CommandResult run(const std::string& cmd) {
  CommandResult r;
  // Appending 2>&1 puts standard error into the same pipe, so output holds both streams in the
  // order the tool wrote them.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  // When popen fails, the result keeps exit_code -1 and empty output.
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
    r.output.append(buf.data(), n);
  const int status = pclose(p);
  // A command ended by a signal rather than by exiting gets -1, so callers can tell it from any
  // real exit code.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TempDir::TempDir() {
  std::random_device rd;
  // The folder name joins two random_device draws, so tests running at the same time are unlikely
  // to pick the same folder.
  path_ = std::filesystem::temp_directory_path() /
          ("folvane-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind silently.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name,
                                     const Bytes& data) const {
  auto p = path_ / name;
  // Opened in binary mode and truncating, so writing the same name twice leaves only the second
  // data.
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()),
            static_cast<std::streamsize>(data.size()));
  return p;
}

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened yields empty bytes, because the iterator starts at end of stream.
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

std::string text_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void expect_sound_pdf(const Bytes& pdf, const std::string& label) {
  SCOPED_TRACE("document " + label);
  std::size_t pages = 0;
  // ASSERT_NO_THROW returns from this helper only, not from the calling test, so a document PDFium
  // cannot open still fails the test but skips the rendering and the qpdf run.
  ASSERT_NO_THROW(pages = engine().page_count(pdf));
  for (std::size_t i = 0; i < pages && i < 5; ++i)
    EXPECT_NO_THROW(engine().render_page_to_png(pdf, i, 64)) << "page " << i;
  TempDir dir;
  auto file = dir.write("check.pdf", pdf);
  auto r = run("qpdf --check '" + file.string() + "'");
  // Exit code 3 means warnings only; 2 means errors.
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 3) << r.output;
  // Even with an accepted exit code, any line qpdf prints containing "ERROR" fails the check.
  EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const FolvaneError& e) {
    return e.what();
  }
  return "(kein Fehler)";
}

FolvaneError thrown_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const FolvaneError& e) {
    return e;
  }
  // ADD_FAILURE is non-fatal, so the caller gets a placeholder error and carries on with its own
  // expectations.
  ADD_FAILURE() << "no error thrown";
  return FolvaneError::edit("(kein Fehler)");
}

std::vector<int> order(const Bytes& pdf) {
  std::vector<int> out;
  for (auto [w, h] : engine().all_page_dimensions(pdf))
    out.push_back(static_cast<int>((w - 200) / 10 + 0.5));
  return out;
}

Rgb png_pixel(const Bytes& png, std::uint32_t x, std::uint32_t y) {
  auto img = image::decode(png);
  const auto* p =
      img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
  return {p[0], p[1], p[2]};
}

Rgb page_pixel(const Bytes& pdf, double x, double y) {
  // Rendering 612 pixels wide gives one pixel per point on a 612-point-wide page.
  const Bytes png = engine().render_page_to_png(pdf, 0, 612);
  return png_pixel(png, static_cast<std::uint32_t>(x),
                   static_cast<std::uint32_t>(792 - y));
}
// The thresholds accept anti-aliased but clearly coloured pixels: one channel above 200 (240 for
// white) and the others below 60.
bool is_red(Rgb c) { return c.r > 200 && c.g < 60 && c.b < 60; }
bool is_blue(Rgb c) { return c.b > 200 && c.r < 60 && c.g < 60; }
bool is_white(Rgb c) { return c.r > 240 && c.g > 240 && c.b > 240; }

void expect_strict_check(const Bytes& pdf) {
  TempDir dir;
  auto file = dir.write("strict.pdf", pdf);
  auto r = run("qpdf --check '" + file.string() + "'");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // A zero exit code alone would let through a warning printed alongside it, so the output is
  // searched as well.
  EXPECT_EQ(r.output.find("WARNING"), std::string::npos) << r.output;
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::string pdftotext(const Bytes& pdf) {
  TempDir dir;
  auto file = dir.write("text.pdf", pdf);
  // The trailing "-" makes pdftotext print the text to standard output, which run captures.
  return run("pdftotext '" + file.string() + "' -").output;
}

std::string mutool_text(const Bytes& pdf) {
  TempDir dir;
  auto file = dir.write("text.pdf", pdf);
  // Standard output only: MuPDF warns on standard error.
  return run("mutool draw -q -F txt -o - '" + file.string() + "' 2>/dev/null")
      .output;
}

std::vector<std::string> page_labels(const Bytes& pdf) {
  TempDir dir;
  auto file = dir.write("labels.pdf", pdf);
  const auto r =
      run("/usr/bin/python3 -c 'import sys, pikepdf\n"
          "pdf = pikepdf.open(sys.argv[1])\n"
          "for p in pdf.pages: print(p.label)' '" +
          file.string() + "'");
  // Non-fatal: the output is still split, so a failing run shows up as labels made of its
  // messages.
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < r.output.size()) {
    std::size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    out.push_back(r.output.substr(start, end - start));
    // Stepping past the newline means a trailing newline adds no empty entry: "i\nii\n" gives
    // {"i", "ii"}.
    start = end + 1;
  }
  return out;
}

std::string mutool_errors(const Bytes& pdf) {
  TempDir dir;
  auto file = dir.write("draw.pdf", pdf);
  const std::string all =
      run("mutool draw -q -F txt -o /dev/null '" + file.string() + "' 2>&1")
          .output;
  std::string errors;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    // Only lines containing lowercase "error" are kept, each ending in a newline, so the result is
    // empty when MuPDF reports none.
    if (line.find("error") != std::string::npos) errors += line + "\n";
    start = end + 1;
  }
  return errors;
}

Bytes chromium_pdf(const std::string& html) {
  TempDir dir;
  const auto page = dir.write("page.html", bytes_of(html));
  const auto out = dir.path() / "page.pdf";
  const auto r =
      run("chromium --headless --no-sandbox --disable-gpu --disable-quic "
          "--no-first-run --disable-background-networking "
          "--disable-component-update --disable-sync --user-data-dir='" +
          (dir.path() / "profile").string() +
          "' --no-pdf-header-footer --print-to-pdf='" + out.string() +
          "' 'file://" + page.string() + "'");
  EXPECT_TRUE(std::filesystem::exists(out)) << r.output;
  // A missing output gives empty bytes after the failure is recorded, so callers need not check
  // for existence themselves.
  return std::filesystem::exists(out) ? read_file(out) : Bytes{};
}

Bytes libreoffice_pdf(const std::string& fodt) {
  return libreoffice_pdfs({{"doc.fodt", fodt}}).front();
}

std::vector<Bytes> libreoffice_pdfs(
    const std::vector<std::pair<std::string, std::string>>& named_documents) {
  TempDir dir;
  std::string files;
  for (const auto& [name, text] : named_documents)
    files += " '" + dir.write(name, bytes_of(text)).string() + "'";
  const auto r =
      run("HOME='" + dir.path().string() +
          "' soffice --headless --norestore "
          "-env:UserInstallation=file://" +
          (dir.path() / "profile").string() + " --convert-to pdf --outdir '" +
          dir.path().string() + "'" + files);
  std::vector<Bytes> out;
  for (const auto& [name, text] : named_documents) {
    const auto pdf =
        dir.path() / std::filesystem::path(name).replace_extension(".pdf");
    EXPECT_TRUE(std::filesystem::exists(pdf)) << name << ": " << r.output;
    // A missing output adds empty bytes rather than nothing, so the result keeps one entry per
    // input, in input order.
    out.push_back(std::filesystem::exists(pdf) ? read_file(pdf) : Bytes{});
  }
  return out;
}

namespace {

// The operators of page content (and true, false, null, which a tokenizer
// reads as words too).
bool content_keyword(const std::string& w) {
  // Built once on the first call; the three constants are listed because the tokenizer reads them
  // as words like any operator.
  static const std::set<std::string> known = {
      "b",  "B",  "b*", "B*", "BDC", "BI", "BMC", "BT",   "BX",    "c",   "cm",
      "CS", "cs", "d",  "d0", "d1",  "Do", "DP",  "EI",   "EMC",   "ET",  "EX",
      "f",  "F",  "f*", "G",  "g",   "gs", "h",   "i",    "ID",    "j",   "J",
      "K",  "k",  "l",  "m",  "M",   "MP", "n",   "q",    "Q",     "re",  "RG",
      "rg", "ri", "s",  "S",  "SC",  "sc", "SCN", "scn",  "sh",    "T*",  "Tc",
      "Td", "TD", "Tf", "Tj", "TJ",  "TL", "Tm",  "Tr",   "Ts",    "Tw",  "Tz",
      "v",  "w",  "W",  "W*", "y",   "'",  "\"",  "true", "false", "null"};
  return known.count(w) > 0;
}

void tokenize_content(const std::string& what, const std::string& content,
                      std::string& problems) {
  auto input = std::make_shared<BufferInputSource>("content", content);
  QPDFTokenizer tok;
  // With allowEOF the end of the input comes back as a tt_eof token instead of an error.
  tok.allowEOF();
  for (;;) {
    // The true argument makes a malformed token come back as tt_bad rather than being thrown.
    QPDFTokenizer::Token t = tok.readToken(input, "content", true);
    const auto type = t.getType();
    if (type == QPDFTokenizer::tt_eof) break;
    if (type == QPDFTokenizer::tt_bad) {
      problems += what + ": unreadable token " + t.getErrorMessage() + "\n";
      // Reading stops at the first bad token, since positions after it cannot be trusted.
      break;
    }
    if (type == QPDFTokenizer::tt_word && !content_keyword(t.getValue()))
      problems += what + ": unknown keyword '" + t.getValue() + "'\n";
    if (type == QPDFTokenizer::tt_word && t.getValue() == "ID") {
      char c = 0;
      // After ID, the single whitespace byte is skipped and the tokenizer told to take the image
      // data as one token, so binary samples are not read as unknown words.
      input->read(&c, 1);
      tok.expectInlineImage(input);
      tok.readToken(input, "content", true);
    }
  }
}

}  // namespace

std::string content_syntax_problems(const Bytes& pdf) {
  std::string problems;
  QPDF q;
  read_bytes(q, pdf);
  // Every content stream the pages reach: their own, and every stream
  // with a content's role further down (forms, patterns, glyphs,
  // appearances), each once.
  struct Item {
    std::string where;
    QPDFObjectHandle obj;
    bool content = false;  // a stream here holds content (glyphs, states)
  };
  // Only indirect objects are recorded, so a shared or cyclic indirect object is walked once while
  // direct objects are walked wherever they appear.
  std::set<QPDFObjGen> seen;
  // Used as a stack, so the walk goes depth first without recursion, whatever the nesting depth.
  std::vector<Item> todo;
  int page_number = 0;
  for (QPDFObjectHandle page : q.getAllPages()) {
    ++page_number;
    const std::string name = "page " + std::to_string(page_number);
    try {
      // An error while assembling a page's content is recorded against that page, and the walk
      // goes on with the next page.
      tokenize_content(name, limits::page_content(page), problems);
    } catch (const std::exception& e) {
      problems += name + ": " + e.what() + "\n";
    }
    for (const char* key : {"/Resources", "/Annots"})
      todo.push_back({name, page.getKey(key)});
  }
  while (!todo.empty()) {
    Item item = std::move(todo.back());
    todo.pop_back();
    QPDFObjectHandle obj = item.obj;
    if (obj.isIndirect() && !seen.insert(obj.getObjGen()).second) continue;
    if (obj.isArray()) {
      for (QPDFObjectHandle v : obj.aitems())
        todo.push_back({item.where, v, item.content});
      continue;
    }
    if (!obj.isDictionary() && !obj.isStream()) continue;
    QPDFObjectHandle dict = obj.isStream() ? obj.getDict() : obj;
    if (obj.isStream() &&
        (item.content || dict.getKey("/Subtype").isNameAndEquals("/Form") ||
         dict.getKey("/PatternType").isInteger())) {
      std::string data;
      // Decoding is capped at 1 GiB (1u << 30 bytes); a stream that fails to decode is skipped
      // without a report.
      if (limits::decode_stream(obj, data, 1u << 30, qpdf_dl_all))
        tokenize_content(item.where + " > " + obj.unparse(), data, problems);
    }
    for (auto& [key, value] : dict.ditems()) {
      // /Parent and /P lead back up to the page tree and pages, and /FontFile streams hold font
      // programs rather than content, so none is followed.
      if (key == "/Parent" || key == "/P" || key.rfind("/FontFile", 0) == 0)
        continue;
      // Glyph procedures and appearance states are content by where they
      // stand, whatever their dictionaries say.
      const bool content = key == "/CharProcs" || key == "/AP" ||
                           (item.content && !obj.isStream());
      todo.push_back({item.where, value, content});
    }
  }
  TempDir dir;
  const auto file = dir.write("strict.pdf", pdf);
  const std::string all =
      run("mutool draw -o /dev/null '" + file.string() + "' 2>&1").output;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    // MuPDF as Debian builds it has no colour management: that warning is
    // about the build, not the document.
    if (!line.empty() && line.find("ICC support") == std::string::npos &&
        line.rfind("page ", 0) != 0)
      problems += "mutool: " + line + "\n";
    start = end + 1;
  }
  return problems;
}

bool file_leases_granted(const std::filesystem::path& dir) {
  // The file system as the mapping code judges it, and the lease asked of
  // the kernel directly.
  const std::filesystem::path p = dir / "lease-probe.bin";
  { std::ofstream(p, std::ios::binary) << "x"; }
  // The probe's writing stream is closed at the end of its block before this open, because Linux
  // refuses a read lease while the file is open for writing anywhere.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  const bool granted = fd >= 0 && file_system_keeps_leases(fd) &&
                       ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  // The lease is given back before closing so the probe file can be removed.
  if (granted) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  if (fd >= 0) ::close(fd);
  std::filesystem::remove(p);
  return granted;
}

}  // namespace folvane::testkit
