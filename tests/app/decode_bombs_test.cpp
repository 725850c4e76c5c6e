// A stream of 2 MB that inflates to 2 GiB, placed wherever a page or a
// document can reach one (kit/bombs.h), under every command a user runs on
// the document: each answers with a German refusal or a sound result, the
// next command still answers, and the process stays far below what the file
// announces. Each place runs in a child process of its own, whose peak
// resident size the kernel reports (ru_maxrss); the decode bounds are
// lowered there so that a refusal comes after a few mebibytes instead of a
// few hundred.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "kit/bombs.h"
#include "kit/check.h"
#include "kit/pdf_builder.h"
#include "kit/reader_disagreement.h"
#include "kit/sign_kit.h"
#include "objects/decode_limits.h"

namespace folvane::app::testing {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

const limits::Bounds kSmall{.content_bytes = 8 * kMiB,
                            .image_pixels = 4'000'000,
                            .metadata_bytes = 1 * kMiB,
                            .font_program_bytes = 4 * kMiB,
                            .embedded_file_bytes = 8 * kMiB,
                            .data_bytes = 1 * kMiB};

struct Files {
  std::string bomb, other, cert;
};

// The commands a user runs on the open document, each with its arguments;
// `out` is a folder of its own for what the command writes.
std::vector<std::pair<std::string, Json>> commands(const Files& f,
                                                   const std::string& out) {
  const Json area = {
      {"page", 1}, {"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}};
  return {
      {"get_all_page_dimensions", {{"dpi", 72}}},
      {"render_page", {{"pageIndex", 1}, {"width", 400}}},
      {"extract_text", {{"pageIndex", 1}}},
      {"search_document", {{"query", "Drei"}}},
      {"apply_redactions", {{"areas", Json::array({area})}}},
      {"compress_document", {{"profile", "balanced"}}},
      {"export_pdfa", {{"outputPath", out + "/pdfa.pdf"}}},
      {"flatten_annotations", Json::object()},
      {"flatten_form_fields", {{"fontSizes", Json::object()}}},
      {"rotate_page", {{"pageIndex", 0}, {"degrees", 90}}},
      {"delete_page", {{"pageIndex", 0}}},
      {"extract_pages",
       {{"pageIndices", {1, 2}}, {"outputPath", out + "/auszug.pdf"}}},
      {"save_document", {{"path", out + "/gespeichert.pdf"}}},
      {"merge_documents", {{"paths", {f.bomb, f.other}}}},
      {"split_document",
       {{"strategy", "each"},
        {"outputDir", out + "/teile"},
        {"namePattern", "teil_{n}.pdf"}}},
      {"sign_document_crypto",
       {{"certPath", f.cert}, {"password", testkit::kP12Password}}},
  };
}

// What a child runs: opens the document, runs one command and asks a
// question the command thread must still answer. Writes one line to `out`:
// the command, "ok" or "err", and the error text.
void run_command(const Files& f, const std::string& command, const Json& args,
                 FILE* out) {
  const limits::ScopedBounds small(kSmall);
  auto state = std::make_shared<EditorState>(shared_engine());
  Dispatcher d(state, std::make_shared<RecordingSink>());
  auto call = [&](const std::string& name, const Json& a) {
    std::promise<Outcome> p;
    auto reply = p.get_future();
    d.call(name, a.dump(), [&p](bool ok, std::string body) {
      p.set_value(Outcome{ok, std::move(body)});
    });
    return reply.get();
  };
  Outcome o = call("open_document", {{"path", f.bomb}});
  if (o.ok) o = call(command, args);
  const Outcome next = call("get_page_count", Json::object());
  std::fprintf(out, "%s\t%s\t%s%s\n", command.c_str(), o.ok ? "ok" : "err",
               o.ok ? "" : o.body.c_str(),
               next.ok ? "" : " (die nächste Frage blieb unbeantwortet)");
}

struct CommandRun {
  std::string place, command, line;
  int status = 0;
  double peak_mib = 0;
};

// Runs every command on every document of `places` (a place's name, its
// bytes), each in a child process of its own, four at a time; `commands`
// names the commands for a document's files and output folder.
using Commands = std::function<std::vector<std::pair<std::string, Json>>(
    const Files&, const std::string&)>;
std::vector<CommandRun> run_all(
    const Files& base, const testkit::TempDir& dir,
    const std::vector<std::pair<std::string, Bytes>>& places,
    const Commands& commands) {
  std::vector<CommandRun> runs;
  struct Child {
    std::size_t run;
    FILE* in;
  };
  std::map<pid_t, Child> children;
  auto reap = [&] {
    int status = 0;
    rusage usage{};
    const pid_t pid = ::wait4(-1, &status, 0, &usage);
    auto it = children.find(pid);
    if (it == children.end()) return;
    CommandRun& r = runs[it->second.run];
    char buf[4096];
    while (std::fgets(buf, sizeof buf, it->second.in)) r.line += buf;
    std::fclose(it->second.in);
    r.status = status;
    r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    children.erase(it);
  };
  int n = 0;
  for (const auto& [place, bytes] : places) {
    Files f = base;
    f.bomb = dir.write("bombe_" + std::to_string(n++) + ".pdf", bytes).string();
    const std::string out =
        (dir.path() / ("aus_" + std::to_string(n))).string();
    std::filesystem::create_directories(out);
    for (const auto& [command, args] : commands(f, out)) {
      while (children.size() >= 4) reap();
      runs.push_back(CommandRun{place, command, {}});
      int fds[2];
      if (::pipe(fds) != 0) continue;
      // What this process has not written yet would be written twice.
      std::fflush(stdout);
      std::fflush(stderr);
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(fds[0]);
        // A bomb that gets through holds the child for minutes: the
        // alarm ends it, and the parent reports the place.
        ::alarm(120);
        FILE* to_parent = ::fdopen(fds[1], "w");
        run_command(f, command, args, to_parent);
        std::fclose(to_parent);
        ::_exit(0);
      }
      ::close(fds[1]);
      // The parent reads after the child ended: a line is far below what
      // a pipe holds.
      children[child] = Child{runs.size() - 1, ::fdopen(fds[0], "r")};
    }
  }
  while (!children.empty()) reap();
  return runs;
}

// A command's run ended, answered, and so did the question after it, far
// below what the file announces.
void expect_answered(const CommandRun& r) {
  std::printf("%-50s %5.0f MiB  %s", r.place.c_str(), r.peak_mib,
              r.line.empty() ? "(keine Antwort)\n" : r.line.c_str());
  EXPECT_TRUE(WIFEXITED(r.status))
      << "the child did not finish (signal "
      << (WIFSIGNALED(r.status) ? WTERMSIG(r.status) : 0) << ")";
  EXPECT_LT(r.peak_mib, 1024.0);
  EXPECT_EQ(r.line.find("unbeantwortet"), std::string::npos);
}

TEST(DecodeBombCommandsTest, EveryCommandOnEveryPlaceAnswersWithinMemory) {
  testkit::TempDir dir;
  const testkit::SigningFiles keys = testkit::make_signing_files(dir.path());
  const std::string flate = testkit::zlib_blanks(std::uint64_t{2} << 30);
  ASSERT_LT(flate.size(), 3 * kMiB);
  Files f;
  f.other = dir.write("andere.pdf", testkit::simple_pdf(2)).string();
  f.cert = keys.modern_p12.string();
  std::vector<std::pair<std::string, Bytes>> places;
  for (const testkit::BombPlace& place : testkit::bomb_places())
    places.emplace_back(place.name, testkit::bomb_document(place, flate));
  for (const CommandRun& r : run_all(f, dir, places, commands)) {
    SCOPED_TRACE(r.place + ", " + r.command);
    expect_answered(r);
    if (r.line.find("\tok\t") != std::string::npos) continue;
    // A refusal names the bound that holds, or what PDF/A cannot do before
    // it reads the stream (embed a CID font afterwards).
    EXPECT_TRUE(r.line.find("Grenze für entpackte") != std::string::npos ||
                r.line.find("Kein PDF/A möglich") != std::string::npos)
        << r.line;
  }
}

// The same bomb as page 1's content where readers part ways on what the
// page draws (kit/reader_disagreement.h), in a file written as most
// producers write: opening, rendering, thumbnails, text, search, redaction
// and compression each answer, far below what the file announces; where
// PDFium would draw the bomb, every command that loads the page refuses it
// in German, naming the page.
TEST(DecodeBombCommandsTest, ReaderDisagreementsAreAnsweredWithinMemory) {
  testkit::TempDir dir;
  const std::string bomb = testkit::stream_object(
      testkit::zlib_blanks(std::uint64_t{2} << 30), "/Filter /FlateDecode");
  const Bytes base = testkit::disagreement_base("Seite eins", true);
  std::vector<std::pair<std::string, Bytes>> places;
  std::map<std::string, bool> drawn;
  for (const testkit::Disagreement& d : testkit::disagreements()) {
    places.emplace_back(d.name, d.make(d.prepare(base, bomb), bomb));
    drawn[d.name] = d.pdfium_draws;
  }
  const Commands commands = [](const Files&, const std::string&) {
    const Json area = {
        {"page", 0}, {"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}};
    return std::vector<std::pair<std::string, Json>>{
        {"render_page", {{"pageIndex", 0}, {"width", 400}}},
        // A thumbnail is the same page at the list's width.
        {"render_page", {{"pageIndex", 0}, {"width", 120}}},
        {"extract_text", {{"pageIndex", 0}}},
        {"search_document", {{"query", "Seite"}}},
        {"apply_redactions", {{"areas", Json::array({area})}}},
        {"compress_document", {{"profile", "balanced"}}},
    };
  };
  for (const CommandRun& r : run_all({}, dir, places, commands)) {
    SCOPED_TRACE(r.place + ", " + r.command);
    expect_answered(r);
    const bool refused = r.line.find("\terr\t") != std::string::npos;
    // Redaction and compression write the file anew on qpdf's model, which
    // reads it its own way: where readers part ways they refuse the file.
    if (refused &&
        r.line.find("lässt sich nicht eindeutig lesen; das "
                    "Dokument bleibt unverändert") != std::string::npos)
      continue;
    if (r.command == "compress_document") {
      EXPECT_TRUE(!refused ||
                  r.line.find("Grenze für entpackte") != std::string::npos ||
                  r.line.find("Komprimierungsfehler") != std::string::npos)
          << r.line;
    } else if (refused) {
      EXPECT_NE(r.line.find("Seite 1: "), std::string::npos) << r.line;
    } else if (drawn.at(r.place)) {
      ADD_FAILURE() << "PDFium draws the bomb, and the command answered";
    }
  }
}

}  // namespace
}  // namespace folvane::app::testing
