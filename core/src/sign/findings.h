// What the check of one signature found, and the German lines of its record
// that say it. The lines follow from the findings alone, so that a record
// never says two things that contradict each other: an invalid signature
// is not said to have had only signatures added after it, an invalid or
// overtaken document time stamp confirms no state of the document, and
// neither does one whose authority is not trusted or whose certificate is
// not valid now.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace folvane::sign::crypto {

// What came after the bytes a signature covers.
enum class LaterRevisions {
  None,            // it covers the whole file
  OnlySignatures,  // only signatures added, each valid and trusted
  Changed,         // anything else
  NotJudged,       // not looked at: the signature does not hold, or its
                   // ranges leave out more than its value
};

struct Findings {
  bool signature_valid = false;  // the value signs the covered bytes
  bool exact_gap = false;  // the ranges start the file and leave out exactly
                           // the value
  LaterRevisions later = LaterRevisions::None;
  // Signers (common names; empty when none) of later signatures that hold
  // but whose chains end at no trust anchor, or whose certificates are not
  // valid now, so that what they add counts as a change (a later signature
  // vouches for what it adds only where it would show as sound itself).
  // Only with LaterRevisions::Changed.
  std::vector<std::string> untrusted_later;
  std::vector<std::string> expired_later;
  bool has_signer = false;              // a signer certificate was found
  bool in_time = false;                 // now lies within its validity period
  std::optional<std::string> distrust;  // why its chain is not trusted
  std::size_t chain_size = 0;
  bool self_signed_root = false;    // the chain's last entry
  bool document_timestamp = false;  // an RFC 3161 document time stamp
};

// Whether the document may differ from what the signature covers.
bool tampered(const Findings& f);

// The record's message lines, in order: the value, what came after it, the
// certificate's time and trust, the chain, and what a time stamp confirms.
std::vector<std::string> messages(const Findings& f);

}  // namespace folvane::sign::crypto
