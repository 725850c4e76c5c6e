#define PCRE2_CODE_UNIT_WIDTH 8
#include "link_check.h"

#include <pcre2.h>

#include <memory>

namespace folvane::shell {
namespace {

// Word characters are Unicode-aware (UCP), as a user typing an address with
// umlauts expects. The pattern is anchored at the start only; the final
// ".+" asks for at least one character after the word character.
constexpr const char* kAllowed =
    R"(^(?:(?:mailto:\w+)|(?:tel:\w+)|(?:https?://\w+)).+)";
// A character that turns the direction of the text around it: the address
// a user reads is then not the one opened ("https://x/\u202Egpj.exe" reads
// ".../exe.jpg"). The page shows and sends them percent-encoded.
constexpr const char* kBidiControl = R"(\p{Bidi_Control})";

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

Code compile(const char* pattern) {
  int err = 0;
  PCRE2_SIZE off = 0;
  return Code(pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
      PCRE2_UTF | PCRE2_UCP | PCRE2_DOTALL, &err, &off, nullptr));
}

// 1: a match, 0: none, -1: no answer (invalid UTF-8, a limit, no memory).
int match(const Code& code, std::string_view text) {
  if (!code) return -1;
  // The match itself validates the subject's UTF-8.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code.get(), nullptr),
      &pcre2_match_data_free);
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)>
      mctx(pcre2_match_context_create(nullptr), &pcre2_match_context_free);
  if (!md || !mctx) return -1;
  pcre2_set_match_limit(mctx.get(), 100000);
  pcre2_set_depth_limit(mctx.get(), 1000);
  const int rc =
      pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()),
                  text.size(), 0, 0, md.get(), mctx.get());
  if (rc > 0) return 1;
  return rc == PCRE2_ERROR_NOMATCH ? 0 : -1;
}

}  // namespace

bool external_link_allowed(std::string_view url) {
  static const Code allowed = compile(kAllowed);
  static const Code bidi = compile(kBidiControl);
  return match(allowed, url) == 1 && match(bidi, url) == 0;
}

}  // namespace folvane::shell
