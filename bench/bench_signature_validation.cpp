// Validating a document signed twice, where the earlier signature is
// followed by a later revision that the validation compares with what the
// signed revision shows: Debian's source2e.pdf (1,221 pages, object streams)
// and a concatenation of two copies, beside pdfsig on the same files.
//
//   cmake --build build -j4 --target bench_signature_validation
//   build/bench/bench_signature_validation
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>

#include "folvane/sign/crypto.h"
#include "folvane/sign/pdf_signature.h"
#include "folvane/sign/verify.h"
#include "kit/check.h"
#include "kit/sign_kit.h"

namespace {

using folvane::Bytes;
namespace crypto = folvane::sign::crypto;

constexpr const char* kManual =
    "/usr/share/doc/texlive-doc/latex/base/source2e.pdf";

const folvane::testkit::TempDir& workdir() {
  static folvane::testkit::TempDir dir;
  return dir;
}

const folvane::testkit::SigningFiles& signing_files() {
  static const auto files =
      folvane::testkit::make_signing_files(workdir().path());
  return files;
}

// The signer's CA, trusted: a later signature adds a signature only when
// its chain ends at an anchor.
crypto::TrustAnchors anchors() {
  const auto folder = workdir().path() / "anchors";
  if (!std::filesystem::exists(folder)) {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(signing_files().ca_cert, folder / "ca.pem");
  }
  return {false, {folder.string()}};
}

// The manual `copies` times over, signed twice; its path.
const std::string& twice_signed(int copies) {
  static std::map<int, std::string> paths;
  std::string& path = paths[copies];
  if (!path.empty()) return path;
  const auto plain = workdir().path() / ("plain-" + std::to_string(copies));
  std::string pages;
  for (int i = 0; i < copies; ++i) pages += std::string(" ") + kManual;
  folvane::testkit::run("qpdf --empty --pages" + pages + " -- '" +
                        plain.string() + "'");
  static const auto& files = signing_files();
  static const crypto::Pkcs12Identity id =
      crypto::load_pkcs12(folvane::testkit::read_file(files.modern_p12),
                          folvane::testkit::kP12Password);
  const Bytes once = crypto::build_cms_signature(
      folvane::testkit::read_file(plain), id, {}, std::nullopt);
  const Bytes twice =
      crypto::build_cms_signature(once, id, {"Zweite", {}, {}}, std::nullopt);
  path = workdir()
             .write("signiert-" + std::to_string(copies) + ".pdf", twice)
             .string();
  return path;
}

void BM_Validate(benchmark::State& state) {
  const Bytes pdf = folvane::testkit::read_file(
      twice_signed(static_cast<int>(state.range(0))));
  const crypto::TrustAnchors trusted = anchors();
  for (auto _ : state) {
    const auto records = crypto::validate_pdf_signatures(pdf, {}, trusted);
    if (records.size() != 2 || records[0].tampered)
      state.SkipWithError("earlier signature not valid");
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_Validate)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_Pdfsig(benchmark::State& state) {
  const std::string& path = twice_signed(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto r = folvane::testkit::run("pdfsig -nocert '" + path + "' 2>&1");
    if (r.output.find("Signature #2") == std::string::npos)
      state.SkipWithError("pdfsig found no second signature");
  }
}
BENCHMARK(BM_Pdfsig)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
