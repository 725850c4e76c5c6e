/*
 * Checks a signing configuration, optionally draws a visible stamp through the engine, and records
 * the resulting bytes' SHA-256 with the current UTC time. sign_document validates, stamps through
 * apply_visual_stamp (which validates again), hashes the stamped bytes and fills the result.
 * verify_document_hash recomputes the hash for comparison, and civil_from_unix turns Unix seconds
 * into a calendar timestamp.
 */
#include "folvane/sign/sign.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "folvane/base/error.h"
#include "folvane/base/hex.h"
#include "folvane/engine/engine.h"
#include "folvane/sign/crypto.h"

namespace folvane::sign {

void validate_config(const SignConfig& config) {
  // A visible signature needs a field to be drawn in; an invisible one may have none.
  if (config.visible && !config.signature_field)
    throw FolvaneError::signature(
        "Sichtbare Signatur benötigt ein Signaturfeld");
  if (config.signature_field) {
    const SignatureField& f = *config.signature_field;
    // Written so that NaN fails too.
    if (!(f.width > 0) || !(f.height > 0))
      throw FolvaneError::signature(
          "Signaturfeld muss positive Abmessungen haben");
    if (!(f.x >= 0) || !(f.y >= 0))
      throw FolvaneError::signature(
          "Signaturfeld-Koordinaten dürfen nicht negativ sein");
  }
  // The extension of the last path component (trailing separators ignored);
  // a name whose only dot is its first character has none.
  std::string path = config.cert_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string name = std::filesystem::path(path).filename().string();
  if (name == "/") name.clear();
  std::string ext;
  const std::size_t dot = name.rfind('.');
  if (name != ".." && dot != std::string::npos && dot != 0)
    ext = name.substr(dot + 1);
  if (ext != "p12" && ext != "pfx")
    throw FolvaneError::signature(
        "Zertifikat muss .p12 oder .pfx sein, ist: ." + ext);
}

std::vector<std::uint8_t> apply_visual_stamp(
    const PdfEngine& engine, std::span<const std::uint8_t> document,
    const SignConfig& config) {
  validate_config(config);
  if (!config.visible)
    return std::vector<std::uint8_t>(document.begin(), document.end());
  const SignatureField& f = *config.signature_field;
  // The reason, or "Signiert" when none is set, is the text the engine draws.
  return engine.add_signature_stamp(document, f.page,
                                    config.reason.value_or("Signiert"), f.x,
                                    f.y, f.width, f.height);
}

StampedDocument sign_document(const PdfEngine& engine,
                              std::span<const std::uint8_t> document,
                              const SignConfig& config) {
  validate_config(config);
  StampedDocument out;
  out.bytes = apply_visual_stamp(engine, document, config);
  // The hash covers the stamped bytes, so verifying later needs the stamped output, not the input.
  out.result.hash = compute_sha256_hex(out.bytes);
  out.result.timestamp = civil_from_unix(unix_now());
  out.result.reason = config.reason;
  return out;
}

std::string compute_sha256_hex(std::span<const std::uint8_t> bytes) {
  return hex::of(crypto::sha256(bytes));
}

bool verify_document_hash(std::span<const std::uint8_t> bytes,
                          const std::string& expected) {
  // An exact string comparison, so expected must use the same digit case that hex::of produces.
  return compute_sha256_hex(bytes) == expected;
}

std::string civil_from_unix(std::uint64_t s) {
  const unsigned second = static_cast<unsigned>(s % 60);
  const unsigned minute = static_cast<unsigned>((s / 60) % 60);
  const unsigned hour = static_cast<unsigned>((s / 3600) % 24);
  std::uint64_t days = s / 86400;
  const auto leap = [](std::uint64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  };
  // Whole years are subtracted from 1970 onwards, then months. Example: 31,536,000 s is 365 days;
  // 1970 is not a leap year, so the result is 1971-01-01T00:00:00Z.
  std::uint64_t year = 1970;
  for (;;) {
    const std::uint64_t len = leap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  static const unsigned kMonths[] = {31, 28, 31, 30, 31, 30,
                                     31, 31, 30, 31, 30, 31};
  unsigned month = 0;
  for (; month < 12; ++month) {
    // February gains a day in leap years.
    const unsigned len = kMonths[month] + (month == 1 && leap(year) ? 1 : 0);
    if (days < len) break;
    days -= len;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04llu-%02u-%02lluT%02u:%02u:%02uZ",
                static_cast<unsigned long long>(year), month + 1,
                static_cast<unsigned long long>(days + 1), hour, minute,
                second);
  return buf;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // A clock set before 1970 gives 0, which formats as 1970-01-01T00:00:00Z.
  return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

}  // namespace folvane::sign
