// The lines of a signature record say one consistent thing, whatever the
// check found: every combination of findings the verifier can produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sign/findings.h"

namespace folvane {
namespace {

using sign::crypto::Findings;
using sign::crypto::LaterRevisions;

bool has(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  });
}

// Every combination the verifier produces: what came later is judged only
// for a value that holds with exactly its gap left out, untrusted later
// signers come only with a change, and a record without a signer
// certificate has no time of its own and the reason why it is not trusted.
std::vector<Findings> producible() {
  std::vector<Findings> out;
  const LaterRevisions laters[] = {
      LaterRevisions::None, LaterRevisions::OnlySignatures,
      LaterRevisions::Changed, LaterRevisions::NotJudged};
  const std::vector<std::vector<std::string>> untrusted = {
      {}, {"Mallory Fremd"}, {""}, {"Mallory Fremd", "Folvane Test TSA"}};
  // Later signers whose certificates are not valid now, beside them.
  const std::vector<std::vector<std::string>> expired = {{}, {"Abgelaufen"}};
  for (bool valid : {false, true})
    for (bool gap : {false, true})
      for (LaterRevisions later : laters) {
        const bool judged = valid && gap;
        if (later == LaterRevisions::NotJudged && judged) continue;
        if ((later == LaterRevisions::OnlySignatures ||
             later == LaterRevisions::Changed) &&
            !judged)
          continue;
        for (const auto& names : untrusted)
          for (const auto& lapsed : expired) {
            if ((!names.empty() || !lapsed.empty()) &&
                later != LaterRevisions::Changed)
              continue;
            for (bool signer : {false, true})
              for (bool in_time : {false, true})
                for (bool trusted : {false, true})
                  for (std::size_t chain : {0, 1, 2, 3})
                    for (bool self_signed : {false, true})
                      for (bool stamp : {false, true}) {
                        if (!signer && (in_time || trusted)) continue;
                        if (signer && chain == 0) continue;
                        if (chain == 0 && self_signed) continue;
                        Findings f;
                        f.signature_valid = valid;
                        f.exact_gap = gap;
                        f.later = later;
                        f.untrusted_later = names;
                        f.expired_later = lapsed;
                        f.has_signer = signer;
                        f.in_time = in_time;
                        if (!signer)
                          f.distrust = "Kein Unterzeichnerzertifikat";
                        else if (!trusted)
                          f.distrust =
                              "Zertifikat nicht vertrauenswürdig: Die Kette "
                              "endet nicht bei einer vertrauenswürdigen Stelle";
                        f.chain_size = chain;
                        f.self_signed_root = self_signed;
                        f.document_timestamp = stamp;
                        out.push_back(f);
                      }
          }
      }
  return out;
}

TEST(SignatureFindings, EveryRecordSaysOneConsistentThing) {
  const std::vector<Findings> all = producible();
  ASSERT_GT(all.size(), 500u);
  for (const Findings& f : all) {
    const std::vector<std::string> m = sign::crypto::messages(f);
    const bool changed = sign::crypto::tampered(f);
    SCOPED_TRACE(::testing::PrintToString(m));
    ASSERT_FALSE(m.empty());
    // The value first, as it is.
    EXPECT_EQ(m[0], f.signature_valid
                        ? "Kryptografische Signatur gültig"
                        : "Kryptografische Signatur UNGÜLTIG — Dokument "
                          "möglicherweise verändert");
    // A changed document is said to be changed, an unchanged one never.
    EXPECT_EQ(has(m, "verändert"), changed);
    EXPECT_EQ(changed, !f.signature_valid || !f.exact_gap ||
                           f.later == LaterRevisions::Changed);
    // "Only signatures added" only for a valid value over an unchanged
    // document, and then always.
    const bool only = has(m, "nur weitere Signaturen angefügt");
    EXPECT_EQ(only, !changed && f.later == LaterRevisions::OnlySignatures);
    if (only) {
      EXPECT_FALSE(has(m, "UNGÜLTIG"));
    }
    // Each untrusted or lapsed later signer is named once, with the change
    // it made.
    std::size_t named = 0;
    for (const std::string& l : m)
      if (l.rfind("Später angefügte Signatur", 0) == 0) ++named;
    EXPECT_EQ(named, f.untrusted_later.size() + f.expired_later.size());
    if (named > 0) {
      EXPECT_TRUE(has(m, "Dokument wurde nach dem Signieren verändert"));
    }
    // The certificate: a time only for one that was found; trusted or the
    // reason why not, never both.
    EXPECT_EQ(has(m, "Zertifikat zeitlich gültig"), f.has_signer && f.in_time);
    EXPECT_EQ(has(m, "Zertifikat abgelaufen"), f.has_signer && !f.in_time);
    EXPECT_EQ(has(m, "Zertifikat vertrauenswürdig"), !f.distrust.has_value());
    if (f.distrust) {
      EXPECT_TRUE(has(m, *f.distrust));
    }
    // A time stamp confirms the document's state only where the value holds
    // over a document unchanged since, from an authority that is trusted
    // and valid: never beside a line that says otherwise.
    std::size_t stamp_lines = 0;
    for (const std::string& l : m)
      if (l.rfind("Dokument-Zeitstempel", 0) == 0) ++stamp_lines;
    EXPECT_EQ(stamp_lines, f.document_timestamp ? 1u : 0u);
    const bool sound = !changed && !f.distrust && f.has_signer && f.in_time;
    EXPECT_EQ(has(m, "bestätigt den Stand des Dokuments zur Zeit"),
              f.document_timestamp && sound);
    if (has(m, "bestätigt den Stand")) {
      EXPECT_FALSE(has(m, "nicht vertrauenswürdig"));
      EXPECT_FALSE(has(m, "abgelaufen"));
    }
    // No line twice.
    EXPECT_EQ(std::set<std::string>(m.begin(), m.end()).size(), m.size());
  }
}

}  // namespace
}  // namespace folvane
