// Self-update against a scripted update server on 127.0.0.1: release check,
// full install with progress, signature check and rollback, delta patches
// (signed, applied, put in place), offline packages.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app_fixture.h"
#include "minisign.h"
#include "updater.h"

namespace folvane::app::testing {
namespace {

using testkit::bytes_of;

namespace fs = std::filesystem;

// Encodes bytes as standard padded Base64 with libsodium. The buffer from
// sodium_base64_ENCODED_LEN has room for a terminating NUL, so the string is cut back to the
// written characters. For example, 2 bytes need a 5-byte buffer and leave a 4-character result.
std::string b64(const Bytes& data) {
  std::string out(
      sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL),
      '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}
// A minisign key pair made for the test.
struct TestKey {
  // Eight random bytes that minisign puts in front of the key and of each signature line; a
  // verifier can compare them to tell keys apart.
  std::uint8_t id[8];
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  // sodium_init must succeed before randombytes_buf and crypto_sign_keypair are used, so each key
  // pair is fresh and differs from every other TestKey.
  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    randombytes_buf(id, sizeof id);
    crypto_sign_keypair(pk, sk);
  }
  // Builds minisign's public-key text: a comment line, then Base64 of the algorithm tag "Ed", the
  // key id and the Ed25519 public key.
  std::string public_text() const {
    Bytes raw = {'E', 'd'};
    raw.insert(raw.end(), id, id + 8);
    raw.insert(raw.end(), pk, pk + sizeof pk);
    return "untrusted comment: minisign public key\n" + b64(raw) + "\n";
  }
  // A four-line signature text; `prehash` signs the BLAKE2b-512 digest.
  // The trusted comment names the version the signed data is.
  std::string sign(const Bytes& data, bool prehash = true,
                   const std::string& comment =
                       "timestamp:1700000000\tversion:0.5.0") const {
    // When prehash is set, the BLAKE2b-512 digest of the data is signed, not the data itself;
    // otherwise the raw bytes are signed.
    std::uint8_t sig[crypto_sign_BYTES];
    if (prehash) {
      std::uint8_t digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, data.data(), data.size(),
                         nullptr, 0);
      crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    } else {
      crypto_sign_detached(sig, nullptr, data.data(), data.size(), sk);
    }
    // The algorithm tag tells a verifier how the data was signed: "ED" means the prehashed digest,
    // "Ed" means the raw bytes.
    Bytes line = {'E', static_cast<std::uint8_t>(prehash ? 'D' : 'd')};
    line.insert(line.end(), id, id + 8);
    line.insert(line.end(), sig, sig + sizeof sig);
    // The global signature covers the data signature followed by the trusted comment. Changing the
    // comment, such as the version it names, therefore breaks the fourth line even when the data
    // signature still holds.
    Bytes global_msg(sig, sig + sizeof sig);
    global_msg.insert(global_msg.end(), comment.begin(), comment.end());
    std::uint8_t global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, global_msg.data(), global_msg.size(),
                         sk);
    return "untrusted comment: signature\n" + b64(line) +
           "\ntrusted comment: " + comment + "\n" +
           b64(Bytes(global, global + sizeof global)) + "\n";
  }
};

// Appends v little-endian in width bytes, lowest byte first; for example put(out, 0x0102, 2)
// appends 0x02 then 0x01. Bits above width*8 are dropped.
void put(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A patch that keeps the first `keep` bytes of the base and appends `tail`.
Bytes make_patch(const Bytes& base, std::size_t keep, const std::string& tail) {
  // The expected result is built first so the patch header can carry its size and SHA-256. keep
  // must not exceed base.size().
  Bytes result(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(keep));
  result.insert(result.end(), tail.begin(), tail.end());
  // Header as written here: the tag "FOLV", a 4-byte field 1, the 8-byte result size, an 8-byte
  // count of operations (two follow), then the 32-byte SHA-256 of the result.
  Bytes p = {'F', 'O', 'L', 'V'};
  put(p, 1, 4);
  put(p, result.size(), 8);
  put(p, 2, 8);
  unsigned char digest[32];
  SHA256(result.data(), result.size(), digest);
  p.insert(p.end(), digest, digest + 32);
  // First operation, tag 0: copy keep bytes starting at base offset 0.
  p.push_back(0);
  put(p, 0, 8);
  put(p, keep, 8);
  // Second operation, tag 1: an 8-byte length, then that many literal bytes.
  p.push_back(1);
  put(p, tail.size(), 8);
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

// A loopback port nobody listens on.
int closed_port() {
  // Binding to port 0 makes the kernel choose a free loopback port. getsockname reads which one it
  // chose, and closing the socket leaves that port with no listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Each test gets an executable in a temporary directory plus a scripted HTTP server on 127.0.0.1.
// The members below decide how the server answers, and configure points the updater at it.
class UpdateTest : public AppTest {
 protected:
  void SetUp() override {
    exe_ = dir_.path() / "folvane";
    // The "\x7f" is a separate literal so the hex escape cannot swallow the "E". The explicit
    // length 16 keeps the 0x7f byte and "ELF old program" without the final space, so the old
    // program is 3016 bytes and the new one 5016.
    old_program_ = bytes_of(std::string("\x7f"
                                        "ELF old program ",
                                        16) +
                            std::string(3000, 'o'));
    new_program_ = bytes_of(std::string("\x7f"
                                        "ELF new program ",
                                        16) +
                            std::string(5000, 'n'));
    write_exe(old_program_);
    // The release check for current version 0.4.5, with any arch path segment. It counts each
    // request, then may hold until release_check before it answers.
    server_.Get(R"(/updates/linux/([^/]+)/0\.4\.5)",
                [this](const httplib::Request&, httplib::Response& res) {
                  ++checks_;
                  {
                    // A server slow to answer: held until the test lets it
                    // go (or a limit far beyond any cancel).
                    std::unique_lock lock(hold_mutex_);
                    // The wait ends as soon as hold_check_ is false, and at the latest after 20 s.
                    // TearDown calls release_check so a held handler does not delay server
                    // shutdown.
                    hold_cv_.wait_for(lock, std::chrono::seconds(20),
                                      [this] { return !hold_check_; });
                  }
                  // Any status other than 200, such as 204 or 500, is sent with no body, so the
                  // updater sees only the status.
                  if (check_status_ != 200) {
                    res.status = check_status_;
                    return;
                  }
                  // The manifest offers offered_ for the platform "linux-<arch>". Its url leads to
                  // /pkg, and its signature field holds the whole minisign text Base64-encoded.
                  nlohmann::json m = {
                      {"version", offered_},
                      {"notes", "Neue Funktionen"},
                      {"platforms",
                       {{"linux-" + arch(),
                         {{"url", base() + "/pkg"},
                          {"signature", b64(bytes_of(package_sig_))}}}}}};
                  res.set_content(m.dump(), "application/json");
                });
    // Counts package requests, so a test can show that a refused update never reached the
    // download.
    server_.Get("/pkg",
                [this](const httplib::Request&, httplib::Response& res) {
                  ++downloads_;
                  serve_package(res);
                });
    // The target of the redirect cases. direct_ counts how often a redirect was actually followed
    // here.
    server_.Get(
        "/direct", [this](const httplib::Request&, httplib::Response& res) {
          ++direct_;
          res.set_content(std::string(new_program_.begin(), new_program_.end()),
                          "application/octet-stream");
        });
    // The delta patch from 0.4.5 to 0.5.0. While patch_ is empty it answers 404, which the delta
    // check reports as no delta available.
    server_.Get(R"(/updates/delta/0\.4\.5/0\.5\.0)",
                [this](const httplib::Request&, httplib::Response& res) {
                  if (patch_.empty()) {
                    res.status = 404;
                    return;
                  }
                  res.set_content(std::string(patch_.begin(), patch_.end()),
                                  "application/octet-stream");
                });
    // Serves patch_sig_ as-is, even when it was made for other bytes than patch_.
    server_.Get(R"(/updates/delta/0\.4\.5/0\.5\.0\.sig)",
                [this](const httplib::Request&, httplib::Response& res) {
                  res.set_content(patch_sig_, "text/plain");
                });
    // The default comment names version 0.5.0, which matches offered_, so a full install succeeds
    // unless a test changes one of them.
    package_sig_ = key_.sign(new_program_);
    // The server binds to a free port before the listener thread starts; the loop waits until it
    // accepts, so the first request cannot be refused.
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    configure(port_);
  }
  void TearDown() override {
    // Frees a held release check, sets stopping_ so the content providers' loops and writes end,
    // then stops and joins the server. Resetting the updater's settings keeps them from reaching
    // the next test.
    release_check();
    stopping_ = true;
    server_.stop();
    server_thread_.join();
    update::configure({});
  }

  static std::string arch() {
    // Builds an updater from the current settings to learn which arch it reports. std::get throws
    // if build returned something other than an Updater.
    auto b = update::Updater::build();
    return std::get<update::Updater>(b).settings().arch;
  }
  std::string base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  // Writes the updater's global settings from the members as they are now. A test that changes
  // stall_seconds_, max_download_ or min_rate_ must call it again before the change takes effect.
  void configure(int port) {
    update::UpdaterSettings s;
    s.endpoints = {"http://127.0.0.1:" + std::to_string(port) +
                   "/updates/{{target}}/{{arch}}/{{current_version}}"};
    s.pubkey = b64(bytes_of(key_.public_text()));
    s.current_version = "0.4.5";
    s.executable = exe_.string();
    // Counts restarts instead of restarting, so a test can tell whether an update was carried
    // through.
    s.restart = [this] { ++restarts_; };
    // The tests' stall limit: a second instead of half a minute.
    s.stall_seconds = stall_seconds_;
    s.max_download_bytes = max_download_;
    s.min_bytes_per_second = min_rate_;
    // Together with min_rate_, a download must deliver min_rate_ bytes within each 1-second
    // window.
    s.rate_window_seconds = 1;
    update::configure(std::move(s));
  }

  // How /pkg answers: the package, or one of the ways a server misbehaves.
  enum class Package {
    Whole,
    StallHalfway,
    Announce3GiB,
    Endless,
    ToFile,
    ToAnyAddress,  // a redirect to http://0.0.0.0 (this machine, any address)
    ToLocalhost,   // a redirect to the same server by the name localhost
    Drip,          // a byte every 100 ms: never stalls, never ends
  };
  // Answers /pkg according to package_, which a test sets before it calls install.
  void serve_package(httplib::Response& res) {
    const std::string body(new_program_.begin(), new_program_.end());
    switch (package_) {
      case Package::Whole:
        res.set_content(body, "application/octet-stream");
        return;
      case Package::StallHalfway:
        // Announces the full length but sends only the first half, then sleeps up to 3 s unless
        // stopping_ is set. The 1-second stall limit ends the download first.
        res.set_content_provider(
            body.size(), "application/octet-stream",
            [this, body](std::size_t offset, std::size_t,
                         httplib::DataSink& sink) {
              if (offset > 0) return false;
              sink.write(body.data(), body.size() / 2);
              for (int i = 0; i < 300 && !stopping_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              return false;
            });
        return;
      case Package::Announce3GiB:
      case Package::Endless: {
        auto provide = [this](std::size_t, httplib::DataSink& sink) {
          // Each call sends 64 KiB and adds it to sent_. Sending stops when the server is stopping
          // or the client has closed the connection.
          const std::string piece(1 << 16, 'x');
          sent_ += piece.size();
          return !stopping_ && sink.write(piece.data(), piece.size());
        };
        if (package_ == Package::Endless)
          res.set_chunked_content_provider(
              "application/octet-stream",
              [provide](std::size_t offset, httplib::DataSink& sink) {
                return provide(offset, sink);
              });
        else
          res.set_content_provider(std::size_t{3} << 30,
                                   "application/octet-stream",
                                   [provide](std::size_t offset, std::size_t,
                                             httplib::DataSink& sink) {
                                     return provide(offset, sink);
                                   });
        return;
      }
      case Package::ToFile:
        res.status = 302;
        // A redirect to a file: URL, which must be refused like any address that is not allowed.
        res.set_header("Location", "file:///etc/passwd");
        return;
      case Package::ToAnyAddress:
      case Package::ToLocalhost:
        res.status = 302;
        res.set_header("Location", (package_ == Package::ToAnyAddress
                                        ? "http://0.0.0.0:"
                                        : "http://localhost:") +
                                       std::to_string(port_) + "/direct");
        return;
      case Package::Drip:
        // Each call waits about 100 ms, then sends one byte at the requested offset, about 10
        // bytes per second. That is never a 1-second stall, but it is far below a 100 bytes/s
        // minimum.
        res.set_content_provider(
            body.size(), "application/octet-stream",
            [this, body](std::size_t offset, std::size_t,
                         httplib::DataSink& sink) {
              for (int i = 0; i < 10 && !stopping_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              sent_ += 1;
              return !stopping_ && sink.write(body.data() + offset, 1);
            });
        return;
    }
  }
  void write_exe(const Bytes& data) {
    // The mode is set to 0755 so the install tests can check that the replaced file keeps its
    // executable bits.
    dir_.write("folvane", data);
    ::chmod(exe_.c_str(), 0755);
  }
  // Payloads of all events with this name that the fixture's sink has recorded, in the order they
  // were recorded.
  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    for (auto& [e, p] : sink_->events())
      if (e == name) out.push_back(p);
    return out;
  }
  // Where the updater keeps the previous program while it replaces it. After a success or a
  // completed rollback, no file should remain there.
  fs::path backup() const { return dir_.path() / "folvane.backup"; }

  TestKey key_;
  httplib::Server server_;
  std::thread server_thread_;
  int port_ = 0;
  fs::path exe_;
  Bytes old_program_, new_program_, patch_;
  std::string package_sig_, patch_sig_;
  // The version the release check offers, and the version the default signature comment names.
  std::string offered_ = "0.5.0";
  int check_status_ = 200;
  std::atomic<int> checks_{0}, restarts_{0}, downloads_{0}, direct_{0};
  Package package_ = Package::Whole;
  // 512 MiB, the download bound used unless a test lowers it and calls configure again.
  std::uint64_t max_download_ = std::uint64_t{512} << 20;
  std::uint64_t min_rate_ = 0;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> stopping_{false};
  // Seconds without data before a download is abandoned; configure passes it to the updater.
  long stall_seconds_ = 1;
  std::mutex hold_mutex_;
  std::condition_variable hold_cv_;
  // Guarded by hold_mutex_. While it is true, release-check requests wait in their handler.
  bool hold_check_ = false;
  void release_check() {
    {
      std::lock_guard g(hold_mutex_);
      hold_check_ = false;
    }
    hold_cv_.notify_all();
  }
};

TEST_F(UpdateTest, CheckTellsNewerVersionsNoUpdateAndNetworkTrouble) {
  // download_size is null because the manifest gives no size.
  EXPECT_EQ(
      ok("check_for_update").dump(),
      R"({"available":true,"version":"0.5.0","notes":"Neue Funktionen","download_size":null})");
  const std::string none =
      R"({"available":false,"version":null,"notes":null,"download_size":null})";
  // An offer equal to the current version is not newer, so the reply is the same as having no
  // update.
  offered_ = "0.4.5";
  EXPECT_EQ(ok("check_for_update").dump(), none);
  // 204 is taken as "no update", but 500 is reported with its status code.
  check_status_ = 204;
  EXPECT_EQ(ok("check_for_update").dump(), none);
  check_status_ = 500;
  EXPECT_EQ(
      err("check_for_update"),
      "Update-Prüfung fehlgeschlagen: Update-Server antwortete mit Status 500");
  // Nobody listens on the port: an unreachable network is no error.
  configure(closed_port());
  EXPECT_EQ(ok("check_for_update").dump(), none);
}

TEST_F(UpdateTest,
       FullUpdateReplacesTheExecutableKeepsItExecutableAndRestarts) {
  // Default setup: the offer is 0.5.0 and the signature names 0.5.0 over the new program's bytes,
  // so the install should succeed.
  Outcome o = call("install_update");
  ASSERT_TRUE(o.ok) << o.body;
  EXPECT_EQ(testkit::read_file(exe_), new_program_);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A finished update leaves no backup behind.
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(restarts_.load(), 1);
  auto progress = events("update-progress");
  ASSERT_FALSE(progress.empty());
  std::uint64_t last = 0;
  // Progress must never go backwards, and every event reports the same total, the package size.
  // The last event must reach that total.
  for (const Json& p : progress) {
    EXPECT_GE(p["downloaded"].get<std::uint64_t>(), last);
    last = p["downloaded"].get<std::uint64_t>();
    EXPECT_EQ(p["total"], new_program_.size());
  }
  EXPECT_EQ(last, new_program_.size());
  EXPECT_TRUE(events("update-rollback").empty());
}

TEST_F(UpdateTest, ATamperedPackageIsRolledBackWithOrWithoutBackup) {
  // A valid signature with the right key, but over other bytes, so the downloaded package fails
  // verification.
  package_sig_ = key_.sign(bytes_of("something else"));
  const std::string e = err("install_update");
  EXPECT_NE(e.find("Signatur"), std::string::npos) << e;
  // The old program is back, the backup file is gone, and the single rollback event reports
  // success.
  EXPECT_EQ(testkit::read_file(exe_), old_program_);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(restarts_.load(), 0);
  auto rb = events("update-rollback");
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(rb[0].dump(), R"({"success":true,"error":""})");

  // No executable to back up: the rollback has nothing to put back.
  fs::remove(exe_);
  err("install_update");
  rb = events("update-rollback");
  ASSERT_EQ(rb.size(), 2u);
  EXPECT_EQ(rb[1].dump(),
            R"({"success":false,"error":"Kein Backup verfügbar"})");
  // With 204 the install stops before any download and reports that no update exists.
  check_status_ = 204;
  EXPECT_EQ(err("install_update"), "Kein Update verfügbar");
}

TEST_F(UpdateTest, DeltaUpdateIsCheckedSignedAppliedAndPutInPlace) {
  // No patch on the server: no delta update, but the version is named.
  EXPECT_EQ(
      ok("check_delta_update").dump(),
      R"({"available":false,"version":"0.5.0","patch_size":null,"full_size":null,"savings_percent":null})");
  // A patch that keeps the first 100 bytes of the old program and appends "fresh tail". It is
  // signed without prehash, to show the raw-data signature form is accepted too.
  patch_ = make_patch(old_program_, 100, "fresh tail");
  patch_sig_ = key_.sign(patch_, false);
  EXPECT_EQ(ok("check_delta_update")["patch_size"], patch_.size());

  ASSERT_TRUE(call("install_delta_update").ok);
  // The expected program is the first 100 old bytes followed by the literal tail, as make_patch
  // describes.
  Bytes expected(old_program_.begin(), old_program_.begin() + 100);
  for (char c : std::string("fresh tail"))
    expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(testkit::read_file(exe_), expected);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(backup()));
  // Neither the backup nor the intermediate "folvane.new" may remain after a successful delta
  // install.
  EXPECT_FALSE(fs::exists(dir_.path() / "folvane.new"));
  EXPECT_EQ(restarts_.load(), 1);
  auto progress = events("update-progress");
  // A delta download reports progress once, at its full size.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["downloaded"], patch_.size());
  EXPECT_EQ(progress[0]["total"], patch_.size());
}

TEST_F(UpdateTest,
       DeltaPatchesWithoutAGoodSignatureOrThatDoNotFitChangeNothing) {
  // A signature over the "good" patch is served with the "evil" patch, so the signature must fail.
  // rfind at position 0 checks that the error starts with the given prefix.
  write_exe(old_program_);
  patch_ = make_patch(old_program_, 100, "evil");
  patch_sig_ = key_.sign(make_patch(old_program_, 100, "good"));
  EXPECT_EQ(err("install_delta_update")
                .rfind("Signaturprüfung des Delta-Patches fehlgeschlagen: ", 0),
            0u);
  // Signed, but made for another base: the digest does not match.
  patch_ = make_patch(bytes_of(std::string(200, 'x')), 100, "tail");
  patch_sig_ = key_.sign(patch_);
  EXPECT_EQ(err("install_delta_update"),
            "Delta-Patch fehlgeschlagen: Hash-Verifizierung fehlgeschlagen: "
            "Patch-Ergebnis ist korrupt");
  EXPECT_EQ(testkit::read_file(exe_), old_program_);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(restarts_.load(), 0);
}

TEST_F(UpdateTest, OfflinePackagesNeedTheFullSignatureAndInstallNothingHere) {
  // The package has an uppercase ".DEB" suffix and a signature file is written next to it. The
  // checks must run in this order: signature format, key id, data, and only then the package
  // format.
  const std::string pkg = write_pdf("folvane-0.5.0.DEB", new_program_);
  auto sig_file = [&](const std::string& text) {
    return dir_.write("pkg.sig", bytes_of(text)).string();
  };
  const std::string tail =
      ". Das Update-Paket ist ungültig oder wurde manipuliert.";
  // A one-line signature file is rejected for its format before any key or data is compared.
  EXPECT_EQ(
      err("import_update_package",
          {{"packagePath", pkg}, {"signaturePath", sig_file("eine Zeile")}}),
      "Signaturprüfung fehlgeschlagen: Ungültiges Signatur-Format (zu wenige "
      "Zeilen)" +
          tail);
  // A signature from a fresh key: its key id differs from the configured one.
  TestKey other;
  EXPECT_EQ(err("import_update_package",
                {{"packagePath", pkg},
                 {"signaturePath", sig_file(other.sign(new_program_))}}),
            "Signaturprüfung fehlgeschlagen: Signatur wurde mit einem anderen "
            "Schlüssel erstellt "
            "(Key-ID stimmt nicht überein)" +
                tail);
  // The right key id in front of a signature of other bytes.
  EXPECT_EQ(
      err("import_update_package",
          {{"packagePath", pkg},
           {"signaturePath", sig_file(key_.sign(old_program_))}}),
      "Signaturprüfung fehlgeschlagen: Signatur passt nicht zu den Daten" +
          tail);
  // A valid signature lets the install begin. The format is named in lowercase and refused, and
  // the program is left unchanged.
  EXPECT_EQ(err("import_update_package",
                {{"packagePath", pkg},
                 {"signaturePath", sig_file(key_.sign(new_program_))}}),
            "Installation fehlgeschlagen (Rollback durchgeführt): Nicht "
            "unterstütztes Paketformat: .deb");
  EXPECT_EQ(testkit::read_file(exe_), old_program_);
  EXPECT_FALSE(fs::exists(backup()));
}

// Nothing of a refused update stays: the program, no backup, no download.
void expect_untouched(const fs::path& dir, const Bytes& program) {
  // Besides the program itself, the directory must hold nothing: no backup, no downloaded package,
  // no ".new" file.
  EXPECT_EQ(testkit::read_file(dir / "folvane"), program);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"folvane"});
}

TEST_F(UpdateTest, TheVersionToInstallIsTheOneTheMakerSigned) {
  // Each case pairs the version the server offers with the trusted comment of a valid signature
  // over the new program, and gives the error the install must report.
  const struct {
    const char* offered;
    const char* comment;
    std::string error;
  } cases[] = {
      // An older release, correctly signed, announced as a newer one.
      {"0.5.0", "timestamp:1700000000\tversion:0.4.0",
       "Update-Server nennt Version 0.5.0, signiert ist Version 0.4.0"},
      {"0.5.0", "timestamp:1700000000", "Signatur nennt keine Version"},
      // Announced as what it is: not newer, so no update.
      {"0.4.0", "timestamp:1700000000\tversion:0.4.0", "Kein Update verfügbar"},
      {"0.4.5", "version:0.4.5", "Kein Update verfügbar"},
  };
  // Every case is refused before the package is downloaded, which downloads_ confirms after the
  // loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    offered_ = c.offered;
    package_sig_ = key_.sign(new_program_, true, c.comment);
    EXPECT_EQ(err("install_update"), c.error);
    expect_untouched(dir_.path(), old_program_);
  }
  EXPECT_EQ(downloads_.load(), 0);
  EXPECT_EQ(restarts_.load(), 0);
  // The release check tells the same before anything is downloaded.
  offered_ = "0.5.0";
  // A trusted comment without a version is reported by the release check itself.
  package_sig_ = key_.sign(new_program_, true, "timestamp:1700000000");
  EXPECT_EQ(err("check_for_update"),
            "Update-Prüfung fehlgeschlagen: Signatur nennt keine Version");
  // A delta patch signed for another version is refused as well.
  package_sig_ = key_.sign(new_program_);
  patch_ = make_patch(old_program_, 100, "tail");
  patch_sig_ = key_.sign(patch_, true, "version:0.4.9");
  EXPECT_EQ(err("install_delta_update"),
            "Signaturprüfung des Delta-Patches fehlgeschlagen: Patch ist für "
            "Version 0.4.9 signiert, nicht für 0.5.0");
  expect_untouched(dir_.path(), old_program_);
}

TEST_F(UpdateTest, ADownloadThatStallsIsAbandonedAndTheBackupPutBack) {
  // Only half of the body arrives. After 1 s with no data the download is abandoned and the backup
  // is put back, so the rollback event reports success.
  package_ = Package::StallHalfway;
  EXPECT_EQ(err("install_update"),
            "Übertragung abgebrochen: 1 s lang keine Daten empfangen");
  expect_untouched(dir_.path(), old_program_);
  auto rb = events("update-rollback");
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(rb[0].dump(), R"({"success":true,"error":""})");
  EXPECT_EQ(restarts_.load(), 0);
}

TEST_F(UpdateTest, OversizedPackagesAreRefusedAnnouncedOrWhileStreaming) {
  package_ = Package::Announce3GiB;
  // The reported size is the Content-Length of 3 GiB, refused against the default 512 MiB bound.
  EXPECT_EQ(err("install_update"),
            "Update-Paket zu groß: 3221225472 Bytes angekündigt (höchstens "
            "512 MiB)");
  expect_untouched(dir_.path(), old_program_);
  // Refused on the header: at most what the server had sent by then.
  EXPECT_LT(sent_.load(), std::uint64_t{16} << 20);

  // A chunked body has no announced length, so the bound must be enforced while counting received
  // bytes.
  package_ = Package::Endless;
  max_download_ = 100000;
  configure(port_);
  EXPECT_EQ(err("install_update"),
            "Update-Paket zu groß: mehr als 100000 Bytes empfangen (höchstens "
            "100000 Bytes)");
  expect_untouched(dir_.path(), old_program_);
}

TEST_F(UpdateTest, OnlyHttpsAndHttpToThisMachineAreUsed) {
  // Each address has a scheme other than HTTPS, or is plain HTTP to a host that is not this
  // machine. Setting it as the endpoint makes the release check fail before any request.
  for (const std::string address :
       {"ftp://127.0.0.1/updates", "file:///etc/passwd",
        "http://example.org/updates", "http://10.0.0.1/updates"}) {
    SCOPED_TRACE(address);
    update::UpdaterSettings s = *update::settings();
    s.endpoints = {address};
    update::configure(s);
    EXPECT_EQ(err("check_for_update"),
              "Updater nicht konfiguriert: Update-Adresse nicht erlaubt (nur "
              "HTTPS): " +
                  address);
  }
  // url_refusal returns an empty string for an allowed address: HTTPS to any host, or HTTP to
  // localhost.
  EXPECT_EQ(update::url_refusal("https://updates.example.org/x"), "");
  EXPECT_EQ(update::url_refusal("http://localhost:8080/x"), "");
  // A redirect is held to the same rule.
  configure(port_);
  package_ = Package::ToFile;
  EXPECT_EQ(err("install_update"),
            "Adresse nicht erlaubt: nur HTTPS wird verwendet");
  expect_untouched(dir_.path(), old_program_);
}

TEST_F(UpdateTest, LoopbackIsAnAddressAndEveryRedirectTargetIsJudged) {
  // Pairs of an address and whether url_refusal must accept it. Plain HTTP is accepted only for
  // loopback addresses and the exact name localhost; HTTPS is accepted for any host.
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8080/x", true},
      {"http://[::1]:8080/x", true},
      {"http://localhost/x", true},
      {"https://127.attacker.invalid/x", true},
      // Names that look local but are someone else's.
      {"http://127.attacker.invalid/pkg", false},
      {"http://127.0.0.1.attacker.invalid/pkg", false},
      {"http://localhost.attacker.invalid/pkg", false},
      {"http://0.0.0.0:8080/pkg", false},
      {"http://[::]:8080/pkg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(update::url_refusal(c.address).empty(), c.allowed);
  }
  // A redirect to an address that is not the loopback interface is not
  // followed, though it would reach this machine.
  package_ = Package::ToAnyAddress;
  EXPECT_EQ(err("install_update"),
            "Adresse nicht erlaubt: nur HTTPS wird verwendet");
  expect_untouched(dir_.path(), old_program_);
  // direct_ stays at 0, so the refused redirect was never requested.
  EXPECT_EQ(direct_.load(), 0);
  // One that stays on it is followed.
  package_ = Package::ToLocalhost;
  ASSERT_TRUE(call("install_update").ok);
  EXPECT_EQ(direct_.load(), 1);
  EXPECT_EQ(testkit::read_file(exe_), new_program_);
}

TEST_F(UpdateTest, ADownloadBelowTheMinimumRateEnds) {
  package_ = Package::Drip;
  // Requires at least 100 bytes in each 1-second window. The drip delivers about 10 bytes, and
  // configure applies the new minimum.
  min_rate_ = 100;
  configure(port_);
  EXPECT_EQ(err("install_update"),
            "Übertragung abgebrochen: weniger als 100 Bytes/s in 1 s "
            "empfangen");
  expect_untouched(dir_.path(), old_program_);
  EXPECT_EQ(restarts_.load(), 0);
}

TEST_F(UpdateTest, CancellingADownloadLeavesTheProgramAsItWas) {
  // The install runs on its own thread because the drip download would otherwise last about 500 s.
  // The cancel comes from this thread.
  package_ = Package::Drip;
  Outcome reply;
  std::thread install([&] { reply = call("install_update"); });
  // Cancelled once bytes are arriving.
  for (int i = 0; i < 500 && events("update-progress").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(events("update-progress").empty());
  ASSERT_TRUE(call("cancel_update").ok);
  install.join();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.body, "Update abgebrochen");
  expect_untouched(dir_.path(), old_program_);
  // No rollback event is expected: the cancel is reported as "Update abgebrochen" and the program
  // is left as it was.
  EXPECT_TRUE(events("update-rollback").empty());
  EXPECT_EQ(restarts_.load(), 0);
  // A later update is not cancelled by the earlier request.
  package_ = Package::Whole;
  ASSERT_TRUE(call("install_update").ok);
  EXPECT_EQ(testkit::read_file(exe_), new_program_);
}

// The download is complete; a cancel during its check still stops the
// replacement, and the program and its backup stay as they were. Once the
// program is being replaced, a cancel is told that it came too late.
TEST_F(UpdateTest, ACancelAfterTheLastByteStopsTheReplacement) {
  // Drives the updater directly: the download finishes first, then a cancel comes before install
  // is given a Replacement made from the epoch taken before the download.
  const auto u = std::get<update::Updater>(update::Updater::build());
  const std::uint64_t epoch = update::cancel_epoch();
  auto package = u.download(base() + "/pkg", dir_.path(), {}, epoch);
  ASSERT_TRUE(std::holds_alternative<fs::path>(package));
  write_exe(old_program_);
  // A backup with known content, to show that a stopped install leaves both the program and the
  // backup untouched.
  dir_.write("folvane.backup", old_program_);
  // The cancel is accepted (true) because no replacement is under way.
  EXPECT_EQ(ok("cancel_update"), true);
  {
    // The cancel has moved past the captured epoch, so a Replacement from that epoch converts to
    // false. install then returns the "Update abgebrochen" error without touching the program.
    const update::Replacement replacing(epoch);
    EXPECT_FALSE(replacing);
    const auto e = u.install(std::get<fs::path>(package), replacing);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->description, "Update abgebrochen");
  }
  EXPECT_EQ(testkit::read_file(exe_), old_program_);
  EXPECT_EQ(testkit::read_file(backup()), old_program_);
  // The stopped install also deletes the downloaded package file.
  EXPECT_FALSE(fs::exists(std::get<fs::path>(package)));

  // A Replacement from the current epoch converts to true. While it is alive, cancel_update
  // returns false because the cancel comes too late.
  const update::Replacement replacing(update::cancel_epoch());
  EXPECT_TRUE(replacing);
  EXPECT_EQ(ok("cancel_update"), false);
}

// The user agreed to the version the check named; the server offers
// another by the time of the install: nothing is downloaded or replaced,
// and the reply names both. The agreed version is installed as usual.
TEST_F(UpdateTest, OnlyTheConfirmedVersionIsInstalled) {
  // The server now offers 0.9.0, with a signature that names 0.9.0, while the request confirms
  // 0.5.0.
  offered_ = "0.9.0";
  package_sig_ =
      key_.sign(new_program_, true, "timestamp:1700000000\tversion:0.9.0");
  EXPECT_EQ(err("install_update", {{"version", "0.5.0"}}),
            "Der Update-Server bietet inzwischen Version 0.9.0 an (bestätigt "
            "war 0.5.0); es wurde nichts installiert");
  expect_untouched(dir_.path(), old_program_);
  EXPECT_EQ(downloads_.load(), 0);
  EXPECT_EQ(restarts_.load(), 0);
  // Confirming the version on offer installs it. The package bytes are the same new program, now
  // signed as 0.9.0.
  ASSERT_TRUE(call("install_update", {{"version", "0.9.0"}}).ok);
  EXPECT_EQ(testkit::read_file(exe_), new_program_);
  EXPECT_EQ(restarts_.load(), 1);
}

// A cancel while the install still asks the server for the release ends it
// then, not when the server answers.
TEST_F(UpdateTest, ACancelDuringTheReleaseCheckIsHonoured) {
  // A stall limit beyond the server's hold: only the cancel ends the check.
  stall_seconds_ = 30;
  configure(port_);
  // Set before the install thread sends its request, so the handler holds it until release_check.
  hold_check_ = true;
  Outcome reply;
  std::thread install([&] { reply = call("install_update"); });
  // Waits up to about 20 s for the release check to reach the server.
  for (int i = 0; i < 2000 && checks_.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(checks_.load(), 1);
  // The cancel must end the install while the server still holds the answer. The check is released
  // only after join, so the install cannot have ended because the answer arrived.
  EXPECT_EQ(ok("cancel_update"), true);
  install.join();
  release_check();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.body, "Update abgebrochen");
  expect_untouched(dir_.path(), old_program_);
  EXPECT_EQ(downloads_.load(), 0);
}

// A package chosen from disk has the bound of a downloaded one and is
// checked mapped, never read into memory: a package of 1 GiB is refused
// before it is read, with the process's peak memory unchanged.
TEST_F(UpdateTest, AnOfflinePackageHasTheDownloadBoundAndStaysOnDisk) {
  // Reads VmHWM, the process's peak resident memory in KiB, from /proc/self/status. Returns -1
  // when that line is missing.
  auto peak_kib = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1L;
  };
  const std::string sig =
      dir_.write("pkg.sig", bytes_of(key_.sign(new_program_))).string();
  const fs::path big = dir_.path() / "folvane-1.0.0.deb";
  std::ofstream(big).close();
  // A 1 GiB file of zeros made by resize_file, without writing its data.
  fs::resize_file(big, std::uint64_t{1} << 30);  // sparse: nothing written
  // The high-water mark starts from here.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = peak_kib();
  ASSERT_GT(before, 0);
  EXPECT_EQ(err("import_update_package",
                {{"packagePath", big.string()}, {"signaturePath", sig}}),
            "Update-Paket zu groß: 1073741824 Bytes (höchstens 512 MiB)");
  // The import may raise peak memory by less than 64 MiB, far below the 1 GiB file size.
  EXPECT_LT(peak_kib() - before, 64 * 1024);
  EXPECT_EQ(testkit::read_file(exe_), old_program_);
  EXPECT_FALSE(fs::exists(backup()));

  // The bound is the downloads' own.
  max_download_ = 4000;
  configure(port_);
  const std::string pkg = write_pdf("folvane-0.5.0.deb", new_program_);
  EXPECT_EQ(err("import_update_package",
                {{"packagePath", pkg}, {"signaturePath", sig}}),
            "Update-Paket zu groß: 5016 Bytes (höchstens 4000 Bytes)");
}

TEST_F(UpdateTest, ADeltaAnnouncingAHugeResultIsRefusedBeforeAnyWork) {
  // Signed by the maker's key, yet announcing 6.6 GiB from a copy repeated
  // millions of times: refused on the header, nothing written.
  Bytes p = {'F', 'O', 'L', 'V'};
  put(p, 1, 4);
  // A result size above the 536870912-byte (512 MiB) limit. The operation count is that size
  // divided by 3000, as if each copy produced 3000 bytes.
  const std::uint64_t announced = 7086696038;
  const std::uint64_t copies = announced / 3000;
  put(p, announced, 8);
  put(p, copies, 8);
  p.insert(p.end(), 32, 0);
  // Only 1000 copy operations of 3000 bytes from offset 0 follow, fewer than the header counts.
  // The header alone must lead to the refusal.
  for (std::uint64_t i = 0; i < 1000; ++i) {
    p.push_back(0);
    put(p, 0, 8);
    put(p, 3000, 8);
  }
  patch_ = p;
  // Correctly signed, so the size check in the patch header is what refuses it.
  patch_sig_ = key_.sign(patch_);
  EXPECT_EQ(err("install_delta_update"),
            "Delta-Patch fehlgeschlagen: Patch-Ergebnis zu groß: 7086696038 "
            "Bytes angekündigt (höchstens 536870912 Bytes)");
  expect_untouched(dir_.path(), old_program_);
}

TEST(UpdateBase64, DecodesLenientlyAndNamesABadCharacter) {
  // Surrounding spaces and the newline are skipped and "=" padding is accepted, giving two bytes.
  auto d = minisign::decode_base64(" abc=\n");
  EXPECT_TRUE(d.error.empty());
  EXPECT_EQ(d.bytes, (Bytes{0x69, 0xB7}));
  // A character outside the Base64 alphabet is named in the error.
  EXPECT_EQ(minisign::decode_base64("ab*c").error,
            "Ungültiges Base64-Zeichen: *");
  EXPECT_EQ(minisign::to_hex(Bytes{0x00, 0xAB}), "00ab");
  // Versions compare numerically by component, so 0.10.0 is newer than 0.9.9. An equal version is
  // not newer, and a release is newer than its own pre-release.
  EXPECT_TRUE(update::is_newer_version("0.10.0", "0.9.9"));
  EXPECT_FALSE(update::is_newer_version("0.4.5", "0.4.5"));
  EXPECT_TRUE(update::is_newer_version("0.4.5", "0.4.5-beta.1"));
}

}  // namespace
}  // namespace folvane::app::testing
