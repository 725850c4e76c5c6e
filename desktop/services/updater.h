// The updater service: asks the maker's update server whether a newer
// version exists, downloads packages and patches, verifies their minisign
// signatures against the configured public key, and replaces the program's
// own executable (with a backup beside it that a failure puts back).
//
// The service is configured once at start-up by whoever hosts the command
// layer (the GTK shell from its application context, the test host from its
// options); the update commands read that configuration on every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace folvane::app::update {

using Bytes = std::vector<std::uint8_t>;

struct UpdaterSettings {
  // Release-check addresses, tried in order; "{{target}}", "{{arch}}" and
  // "{{current_version}}" are filled in.
  std::vector<std::string> endpoints;
  // Standard base64 of the two-line minisign public key text.
  std::string pubkey;
  std::string current_version;
  std::string target = "linux";
  std::string arch;  // the machine's architecture when empty
  // The executable to update; the running program's when empty.
  std::string executable;
  // Ends this process and starts the program anew; nothing when empty.
  std::function<void()> restart;
  // A transfer that receives nothing for this long is abandoned.
  long stall_seconds = 30;
  // Largest package or patch accepted, announced or received, and the
  // largest program a patch may announce as its result.
  std::uint64_t max_download_bytes = std::uint64_t{512} << 20;
  // A download slower than this on average over the window is ended (a
  // server that drips a byte now and then never stalls).
  std::uint64_t min_bytes_per_second = 1024;
  long rate_window_seconds = 60;
  // No download takes longer than this, however fast it moves.
  long max_download_seconds = 3600;
};

void configure(UpdaterSettings settings);
// A copy of the settings; nullopt before configure().
std::optional<UpdaterSettings> settings();

// Cancelling: every transfer started before the latest cancel_transfers()
// ends at its next piece with the error "Update abgebrochen". A transfer
// remembers the epoch it started in (cancel_epoch()) and asks cancelled().
// The work after a download (its check, the replacement) asks as well, up
// to the moment the program is replaced: a Replacement taken for an epoch
// in which nothing was cancelled makes every cancel_transfers() until it
// ends report false (too late: the program is being replaced).
std::uint64_t cancel_epoch();
bool cancel_transfers();
bool cancelled(std::uint64_t since_epoch);

class Replacement {
 public:
  // Whether the replacement may go ahead: no cancel since `epoch`.
  explicit Replacement(std::uint64_t epoch);
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  explicit operator bool() const { return started_; }

 private:
  bool started_ = false;
};

// An error of the service: a German description, shown as it stands.
// `network`: the server could not be reached or stopped answering (a
// release check then tells "no update" instead of failing).
struct ServiceError {
  std::string description;
  bool network = false;
};

struct Release {
  // The version the signature's trusted comment names (the manifest must
  // name the same).
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the minisign signature text
};

// The service built from the settings; the error text says what is missing.
class Updater {
 public:
  static std::variant<Updater, ServiceError> build();

  const UpdaterSettings& settings() const { return settings_; }

  // nullopt: no update; a Release: a newer version exists. The version is
  // taken from the signature's trusted comment ("version:X.Y.Z"), checked
  // with the configured key: a release whose signed version is missing or
  // differs from the manifest's is an error, whatever the manifest says.
  // A cancel_transfers() after `epoch` ends the check with "Update
  // abgebrochen".
  std::variant<std::optional<Release>, ServiceError> check(
      std::uint64_t epoch = cancel_epoch()) const;

  // Downloads the package (status outside 200-299 is an error) into a new
  // file in `folder`, never into memory: a length announced or received
  // beyond max_download_bytes ends the transfer, and so does a stall.
  // `progress` gets the bytes received so far and the announced length (0
  // when none) after every piece.
  using Progress = std::function<void(std::uint64_t, std::uint64_t)>;
  // A cancel_transfers() after `epoch` ends it with "Update abgebrochen".
  std::variant<std::filesystem::path, ServiceError> download(
      const std::string& url, const std::filesystem::path& folder,
      const Progress& progress, std::uint64_t epoch = cancel_epoch()) const;

  // Empty when `data` carries a good signature of the configured key, else
  // the reason.
  std::string verify(std::span<const std::uint8_t> data,
                     const std::string& signature_text) const;
  // The same for the contents of a package file (mapped, not read into
  // memory; larger than max_download_bytes refused).
  std::string verify_file(const std::filesystem::path& file,
                          const std::string& signature_text) const;
  // The version named by a signature's trusted comment, checked with the
  // configured key; a German reason when it is missing or not genuine.
  std::variant<std::string, ServiceError> signed_version(
      const std::string& signature_text) const;

  // Puts the downloaded file in place of the running executable (a rename;
  // the file is gone afterwards either way), only under a Replacement that
  // started: else "Update abgebrochen" and the executable stays. The caller
  // holds the Replacement until the program restarts.
  std::optional<ServiceError> install(const std::filesystem::path& package,
                                      const Replacement& replacement) const;

  // scheme://host[:port] of the first endpoint.
  std::string server_base() const;

 private:
  explicit Updater(UpdaterSettings s, std::string key_text)
      : settings_(std::move(s)), key_text_(std::move(key_text)) {}
  UpdaterSettings settings_;
  std::string key_text_;
};

// HTTP through libcurl. A failure gives a German description; `network` is
// set when the server could not be reached or stopped sending.
struct HttpResponse {
  long status = 0;
  std::optional<std::string> content_length;  // the header's text
  Bytes body;
};
struct HttpOptions {
  std::string method = "GET";  // or "HEAD"
  long timeout_ms = 0;         // whole request; 0: none
  long connect_timeout_ms = 15000;
  // No byte received for this long ends the transfer.
  long stall_seconds = 30;
  // Fewer than min_bytes_per_second on average over any window of
  // rate_window_seconds ends the transfer; 0: no minimum.
  std::uint64_t min_bytes_per_second = 0;
  long rate_window_seconds = 60;
  // The transfer ends when this returns true (checked between pieces).
  std::function<bool()> cancelled;
  // A larger Content-Length is refused before the body comes; a body that
  // grows past it ends the transfer ("Update-Paket zu groß").
  std::uint64_t max_body = std::uint64_t{1} << 20;
  // When >= 0 the body is written to this descriptor instead of memory.
  int body_fd = -1;
  Updater::Progress progress;
};
// Only https is used, and http to the loopback interface (a local test
// server: 127.0.0.1, ::1 or localhost, and only ever connected to a loopback
// address); anything else is refused in German before a connection is made.
// Redirects are followed one at a time, each target held to the same rule.
std::variant<HttpResponse, ServiceError> http_request(
    const std::string& url, const HttpOptions& options);

// Empty when `url` may be used for updates, else the German reason.
std::string url_refusal(const std::string& url);

// True when `candidate` is a newer semantic version than `current`.
bool is_newer_version(const std::string& candidate, const std::string& current);

// The running executable (or the configured one); an error description.
std::variant<std::filesystem::path, std::string> executable_path();

// The executable's path with its extension set to `ext`.
std::filesystem::path sibling_with_extension(const std::filesystem::path& exe,
                                             const std::string& ext);

// Copies the executable to its backup; the backup's path or the error text
// "Konnte exe-Pfad nicht ermitteln: {}" / "Backup fehlgeschlagen: {}".
std::variant<std::filesystem::path, std::string> create_update_backup();
// Puts the backup back in place of the executable (a rename, which works
// while the program runs and removes the backup); nullopt or the error text.
std::optional<std::string> restore_update_backup(
    const std::filesystem::path& backup);

// nullopt when the program may replace its executable; else a German text
// saying why not (installed by the system's package manager).
std::optional<std::string> self_update_blocked(
    const std::filesystem::path& exe);

// A file mapped for reading (a symbolic link is not followed); empty for an
// empty file, error() tells why it could not be mapped. A file larger than
// `max_bytes` is not mapped: error() then reads "zu groß: {n} Bytes
// (höchstens {limit})".
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path,
                      std::uint64_t max_bytes = UINT64_MAX);
  // The file open on `fd` (which the caller keeps and closes).
  MappedFile(int fd, std::uint64_t max_bytes);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const std::string& error() const { return error_; }
  bool too_large() const { return too_large_; }
  std::span<const std::uint8_t> data() const { return data_; }

 private:
  void map(int fd, std::uint64_t max_bytes);
  std::span<const std::uint8_t> data_;
  std::string error_;
  bool too_large_ = false;
};

// Writes `bytes` to `path` with the permission bits of `mode_from` (so an
// executable stays executable); the error description.
std::optional<std::string> write_with_mode_of(
    const std::filesystem::path& path, const Bytes& bytes,
    const std::filesystem::path& mode_from);

}  // namespace folvane::app::update
