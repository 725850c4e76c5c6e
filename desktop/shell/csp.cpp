/*
 * Builds content security policy text. sha256_source turns script content into a hash source.
 * policy_with_script_hashes splits a policy on ';', trims each directive and drops empty ones,
 * then appends the hash sources to script-src or creates a script-src from the default-src
 * sources. Directive names are matched through directive_name, which lower-cases the first word,
 * so "Script-Src 'self'" counts as script-src.
 */
#include "csp.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace folvane::shell {
namespace {

std::string trim(std::string_view s) {
  const auto not_space = [](char c) {
    return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f';
  };
  auto b = std::find_if(s.begin(), s.end(), not_space);
  auto e = std::find_if(s.rbegin(), s.rend(), not_space).base();
  // Input that is only whitespace leaves b at or past e, which gives an empty string.
  return b < e ? std::string(b, e) : std::string();
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string directive_name(const std::string& d) {
  const auto sp = d.find_first_of(" \t");
  return lower_ascii(d.substr(0, sp));
}

}  // namespace

std::string sha256_source(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(),
                 nullptr) != 1 ||
      len != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string policy_with_script_hashes(std::string_view policy,
                                      const std::vector<std::string>& hashes) {
  std::vector<std::string> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto d = trim(policy.substr(start, end - start));
    if (!d.empty()) directives.push_back(std::move(d));
    start = end + 1;
  }
  // Without hashes the policy is only normalised: "a ;; b " becomes "a; b".
  if (hashes.empty()) {
    std::string out;
    for (const auto& d : directives) out += (out.empty() ? "" : "; ") + d;
    return out;
  }
  std::string extra;
  for (const auto& h : hashes) extra += " " + h;

  auto script = std::find_if(
      directives.begin(), directives.end(),
      [](const std::string& d) { return directive_name(d) == "script-src"; });
  // Only the first script-src directive receives the hashes.
  if (script != directives.end()) {
    *script += extra;
  } else {
    std::string sources;
    // When several default-src directives carry sources, the last one wins. Example: "default-src
    // 'self'; img-src *" with hash H gives "default-src 'self'; img-src *; script-src 'self' H".
    for (const auto& d : directives) {
      if (directive_name(d) == "default-src") {
        const auto sp = d.find_first_of(" \t");
        if (sp != std::string::npos) sources = trim(d.substr(sp));
      }
    }
    directives.push_back("script-src" + (sources.empty() ? "" : " " + sources) +
                         extra);
  }
  std::string out;
  for (const auto& d : directives) out += (out.empty() ? "" : "; ") + d;
  return out;
}

}  // namespace folvane::shell
