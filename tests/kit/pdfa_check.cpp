/*
 * Checks exported PDF/A files with external tools and the exporter's own verifier, reporting each
 * problem as a gtest failure. pdffonts and pdfa_facts each write the file into a temporary folder,
 * run a tool on it and parse its text or JSON output. expect_pdfa combines those results with the
 * strict qpdf check and pdfa::detail::violations, and exported_pdfa runs it on a fresh conversion.
 */
#include "kit/pdfa_check.h"

#include <gtest/gtest.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <qpdf/QPDF.hh>
#include <sstream>

#include "kit/check.h"
#include "objects/pdfa_internal.h"

namespace folvane::testkit {

std::vector<FontRow> pdffonts(const Bytes& pdf) {
  TempDir dir;
  auto f = dir.write("f.pdf", pdf);
  auto r = run("pdffonts '" + f.string() + "' 2>/dev/null");
  std::vector<FontRow> rows;
  std::istringstream in(r.output);
  std::string line;
  // Read from the right: a name longer than its column pushes the others
  // along. The object column is "[none]" for a direct font, else number
  // and generation.
  bool table = false;
  // Lines are skipped until the dashed rule under the column headings; every later line is a font
  // row.
  while (std::getline(in, line)) {
    if (!table) {
      table = line.rfind("---", 0) == 0;
      continue;
    }
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    // A row with an object number ends in two words (number and generation), one with "[none]" in
    // one. For "Helvetica Type 1 WinAnsi no no no 5 0", the emb column is w[4] = "no".
    const std::size_t from_end = !w.empty() && w.back() == "[none]" ? 4 : 5;
    // Rows too short to hold a name and the columns from the right are skipped.
    if (w.size() < from_end + 2) continue;
    rows.push_back({w.front(), w[w.size() - from_end] == "yes"});
  }
  return rows;
}

PdfaFacts pdfa_facts(const Bytes& pdf) {
  TempDir dir;
  auto f = dir.write("a.pdf", pdf);
  // Debian's interpreter, whatever else the PATH holds.
  auto r = run("/usr/bin/python3 '" FOLVANE_KIT_DIR "/pdfa_check.py' '" +
               f.string() + "' 2>&1");
  PdfaFacts facts;
  nlohmann::json j;
  try {
    // Output that is not JSON, e.g. a Python traceback from the 2>&1 redirect, becomes a test
    // failure with that output, and the facts are returned empty.
    j = nlohmann::json::parse(r.output);
  } catch (const std::exception&) {
    ADD_FAILURE() << "pdfa_check.py: " << r.output;
    return facts;
  }
  facts.part = j["identification"][0].get<std::string>();
  facts.conformance = j["identification"][1].get<std::string>();
  facts.disagreements = j["disagreements"].get<std::vector<std::string>>();
  facts.interpolated = j["interpolated"].get<std::vector<std::string>>();
  facts.buttons = j["buttons"].get<std::vector<std::string>>();
  facts.signatures = j["signatures"].get<std::vector<std::string>>();
  return facts;
}

void expect_pdfa(const Bytes& pdf, const std::string& label) {
  SCOPED_TRACE("PDF/A " + label);
  // Every check uses EXPECT rather than ASSERT, so one failing check does not hide the others.
  expect_strict_check(pdf);
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("pdfa", reinterpret_cast<const char*>(pdf.data()),
                      pdf.size());
  EXPECT_EQ(pdfa::detail::violations(q, false, pdf),
            std::vector<std::string>{});
  for (const FontRow& row : pdffonts(pdf))
    EXPECT_TRUE(row.embedded) << row.name << " nicht eingebettet";
  const PdfaFacts facts = pdfa_facts(pdf);
  EXPECT_EQ(facts.part, "2");
  EXPECT_EQ(facts.conformance, "B");
  EXPECT_EQ(facts.disagreements, std::vector<std::string>{});
  EXPECT_EQ(facts.interpolated, std::vector<std::string>{});
  EXPECT_EQ(facts.buttons, std::vector<std::string>{});
  EXPECT_EQ(facts.signatures, std::vector<std::string>{});
}

Bytes exported_pdfa(std::span<const std::uint8_t> pdf,
                    const std::optional<std::string>& title,
                    pdfa::Report* report) {
  Bytes out = pdfa::convert_to_pdfa(pdf, title, report);
  // The label defaults to "Dokument" when there is no title.
  expect_pdfa(out, title.value_or("Dokument"));
  return out;
}

}  // namespace folvane::testkit
