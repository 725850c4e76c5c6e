// RFC 3161 time stamps: a TimeStampReq for the SHA-256 of a signature value,
// sent by HTTP POST, the token taken from the reply after its message imprint
// was compared with the request, and spliced into a CMS SignedData as the
// unsigned attribute id-aa-timeStampToken.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace folvane::sign::timestamp {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

struct TsaSettings {
  std::string url;  // http or https
  // Limit of the whole request in seconds; connecting has its own 30 s.
  std::uint64_t timeout_secs = 15;
};

struct TimestampReply {
  Bytes token;  // the TimeStampToken ContentInfo, complete DER
  std::string tsa_url;
};

// Replies larger than this are refused.
inline constexpr std::size_t kMaxReplySize = 1 << 20;

// The 59-byte TimeStampReq for the SHA-256 of `data`.
Bytes build_request(View data);

// Reads a TimeStampResp: checks its status, takes the token and checks that
// the token's message imprint is SHA-256 over `data`. Throws
// FolvaneError::Signature.
Bytes token_from_response(View response, View data);

// Requests a time stamp for `data` (the signature value).
TimestampReply request_timestamp(View data, const TsaSettings& settings);

// The CMS value with the token added to its (only) SignerInfo as unsigned
// attribute.
Bytes embed_timestamp_in_cms(View cms, const TimestampReply& reply);

}  // namespace folvane::sign::timestamp
