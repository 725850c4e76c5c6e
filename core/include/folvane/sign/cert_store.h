// The certificates the user or the administrator placed on this machine, in
// place of a system keychain: certificate files in known folders, listed with
// a display name and their SHA-1 fingerprint.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace folvane::sign {

// One listed certificate. issuer, serial and the validity texts stay empty:
// the record only names the certificate and tells it apart.
struct SystemCertificate {
  std::string
      display_name;  // the subject's common name, else its one-line form
  std::string issuer;
  std::string serial;
  std::string thumbprint;  // SHA-1 of the DER bytes, 40 upper-case hex digits
  std::string valid_from;
  std::string valid_to;
};

// The folders searched, in this order: the application's data folder
// (<XDG_DATA_HOME or HOME/.local/share>/de.folvane.Folvane/certificates, left
// out when neither is known) and the administrator's
// /usr/local/share/ca-certificates. Takes the two environment values.
std::vector<std::string> certificate_folders(
    const std::optional<std::string>& xdg_data_home,
    const std::optional<std::string>& home);

// Every certificate in files ending in .crt, .pem, .cer or .der (any case)
// inside the folders and their subfolders (symbolic links to folders are not
// followed), PEM files with all their certificates, DER files with one.
// Folders in the given order, files by name; a certificate found twice is
// listed once. Unreadable folders and files, and files that hold no
// certificate, are passed over. Never fails.
std::vector<SystemCertificate> list_system_certificates(
    const std::vector<std::string>& folders);

// The DER bytes of every certificate in the folders, found as
// list_system_certificates finds them (each once). Never fails.
std::vector<std::vector<std::uint8_t>> certificates_in_folders(
    const std::vector<std::string>& folders);

// The first common name of a DER certificate's subject, whatever string type
// holds it, as UTF-8; none for a certificate without one or that does not
// decode.
std::optional<std::string> subject_common_name(
    std::span<const std::uint8_t> certificate_der);

}  // namespace folvane::sign
