#define PCRE2_CODE_UNIT_WIDTH 8
#include "link_check.h"

#include <pcre2.h>

#include <memory>

namespace folvane::shell {
namespace {

// Word characters are Unicode-aware (UCP), as a user typing an address with
// umlauts expects. The pattern is anchored at the start only; the final
// ".+" asks for at least one character after the word character.
constexpr const char* kPattern =
    R"(^(?:(?:mailto:\w+)|(?:tel:\w+)|(?:https?://\w+)).+)";

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

pcre2_code* compiled() {
  static std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int err = 0;
    PCRE2_SIZE off = 0;
    return std::unique_ptr<pcre2_code, CodeDeleter>(pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
        PCRE2_UTF | PCRE2_UCP | PCRE2_DOTALL, &err, &off, nullptr));
  }();
  return code.get();
}

}  // namespace

bool external_link_allowed(std::string_view url) {
  pcre2_code* code = compiled();
  if (code == nullptr) return false;
  // The match itself validates the subject's UTF-8: invalid text is refused.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code, nullptr),
      &pcre2_match_data_free);
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)>
      mctx(pcre2_match_context_create(nullptr), &pcre2_match_context_free);
  if (!md || !mctx) return false;
  pcre2_set_match_limit(mctx.get(), 100000);
  pcre2_set_depth_limit(mctx.get(), 1000);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(url.data()),
                             url.size(), 0, 0, md.get(), mctx.get());
  return rc > 0;
}

}  // namespace folvane::shell
