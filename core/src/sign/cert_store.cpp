/*
 * Gathers certificates from a list of folders. Each folder is walked with its own files in path
 * order, then its subfolders, down to a fixed depth. Each small file with a certificate extension
 * is split into DER certificates, taken either from its PEM blocks or from the file as one DER
 * certificate. certificates_in_folders drops repeats by their exact DER bytes.
 * list_system_certificates drops repeats by SHA-1 thumbprint and names each certificate by its
 * subject's first common name, or else by the subject's RFC 2253 line.
 */
#include "folvane/sign/cert_store.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "folvane/base/hex.h"
#include "sign/openssl_util.h"

namespace folvane::sign {

namespace {

namespace fs = std::filesystem;

// A certificate file is small; anything larger is not read.
constexpr std::uintmax_t kMaxCertificateFile = 4 * 1024 * 1024;
// The given folder has depth 0. Folders down to depth 8 have their files read, and their own
// subfolders are not entered.
constexpr int kMaxDepth = 8;

// The extension is compared without regard to ASCII case, so "ROOT.PEM" counts, while
// "root.pem.bak" does not, because its extension is ".bak".
bool has_certificate_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a')
                                : static_cast<char>(c);
  });
  return ext == ".crt" || ext == ".pem" || ext == ".cer" || ext == ".der";
}

void collect_files(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  std::vector<fs::path> files, dirs;
  // An error while advancing ends the listing, and the entries gathered up to then are still used.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code sec;
    if (e.is_symlink(sec)) {
      // A link to a file counts; a link to a folder is not followed.
      if (e.is_regular_file(sec) && has_certificate_extension(e.path()))
        files.push_back(e.path());
      continue;
    }
    if (e.is_directory(sec)) {
      dirs.push_back(e.path());
    } else if (e.is_regular_file(sec) && has_certificate_extension(e.path())) {
      files.push_back(e.path());
    }
  }
  // Sorting fixes the order in which files are seen, and callers keep the first of several equal
  // certificates, so this order decides which copy is kept.
  std::sort(files.begin(), files.end());
  std::sort(dirs.begin(), dirs.end());
  out.insert(out.end(), files.begin(), files.end());
  if (depth < kMaxDepth)
    for (const auto& d : dirs) collect_files(d, depth + 1, out);
}

std::optional<std::string> read_small_file(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  // The size is checked before any bytes are read, so an oversized or unreadable file is skipped
  // without allocating a buffer for it.
  if (ec || size > kMaxCertificateFile) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(static_cast<std::size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  if (!in && !in.eof()) return std::nullopt;
  // If the file shrank after its size was taken, the read stops at end of file, and the buffer is
  // cut to the bytes actually read.
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

// Every certificate of a file: all PEM blocks, or one DER certificate.
std::vector<std::vector<unsigned char>> certificates_in(
    const std::string& data) {
  std::vector<std::vector<unsigned char>> out;
  // Any PEM marker selects PEM parsing. The data is then never tried as DER, so a file with a
  // marker but no readable block gives no certificates.
  if (data.find("-----BEGIN") != std::string::npos) {
    ossl::BioPtr bio(
        BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    while (bio) {
      ossl::X509Ptr cert(
          PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) break;
      // Each PEM certificate is stored in its DER encoding, so the same certificate read from a
      // PEM file and from a DER file compares equal.
      out.push_back(ossl::encode_certificate(cert.get()));
    }
    ERR_clear_error();  // the end of the data leaves an error behind
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (ossl::decode_certificate({p, data.size()}, true))
    out.emplace_back(p, p + data.size());
  else
    ERR_clear_error();
  return out;
}

std::string name_line(const X509_NAME* name) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0,
                                 XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> first_common_name(const X509_NAME* name) {
  // Searching from -1 gives the first common-name entry. Its value is converted to UTF-8 in a
  // buffer that OpenSSL allocates, which is released here after it is copied.
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return std::nullopt;
  const ASN1_STRING* v =
      X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, v);
  if (n < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

std::vector<std::string> certificate_folders(
    const std::optional<std::string>& xdg_data_home,
    const std::optional<std::string>& home) {
  std::vector<std::string> out;
  // The XDG data folder is used only when it is an absolute path. Otherwise the home-based folder
  // is used, and the system folder is always added last.
  if (xdg_data_home && !xdg_data_home->empty() && (*xdg_data_home)[0] == '/')
    out.push_back(*xdg_data_home + "/de.folvane.Folvane/certificates");
  else if (home && !home->empty())
    out.push_back(*home + "/.local/share/de.folvane.Folvane/certificates");
  out.push_back("/usr/local/share/ca-certificates");
  return out;
}

std::optional<std::string> subject_common_name(
    std::span<const std::uint8_t> certificate_der) {
  ossl::X509Ptr cert = ossl::decode_certificate(certificate_der, false);
  if (!cert) {
    ERR_clear_error();
    return std::nullopt;
  }
  return first_common_name(X509_get_subject_name(cert.get()));
}

std::vector<std::vector<std::uint8_t>> certificates_in_folders(
    const std::vector<std::string>& folders) {
  std::vector<std::vector<std::uint8_t>> out;
  std::set<std::vector<unsigned char>> seen;
  for (const std::string& folder : folders) {
    // A path with an embedded NUL cannot be handed to the operating system, so it is skipped.
    if (folder.find('\0') != std::string::npos) continue;
    std::vector<fs::path> files;
    collect_files(folder, 0, files);
    for (const fs::path& file : files) {
      const auto data = read_small_file(file);
      if (!data) continue;
      for (auto& der : certificates_in(*data))
        if (seen.insert(der).second) out.emplace_back(der.begin(), der.end());
    }
  }
  return out;
}

std::vector<SystemCertificate> list_system_certificates(
    const std::vector<std::string>& folders) {
  std::vector<SystemCertificate> out;
  std::set<std::string> seen;
  for (const std::string& folder : folders) {
    if (folder.find('\0') != std::string::npos) continue;
    std::vector<fs::path> files;
    collect_files(folder, 0, files);
    for (const fs::path& file : files) {
      const auto data = read_small_file(file);
      if (!data) continue;
      for (const auto& der : certificates_in(*data)) {
        unsigned char sha1[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_Digest(der.data(), der.size(), sha1, &len, EVP_sha1(),
                       nullptr) != 1)
          continue;
        SystemCertificate c;
        c.thumbprint = hex::of({sha1, len}, hex::Digits::Upper);
        // The uppercase hex SHA-1 of the DER bytes is the key for dropping repeats.
        if (!seen.insert(c.thumbprint).second) continue;
        ossl::X509Ptr cert = ossl::decode_certificate(der, true);
        // A certificate that does not decode is still listed, with its display name left as
        // default-constructed.
        if (cert) {
          const X509_NAME* subject = X509_get_subject_name(cert.get());
          c.display_name =
              first_common_name(subject).value_or(name_line(subject));
        }
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

}  // namespace folvane::sign
