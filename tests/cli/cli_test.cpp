#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/pdf_builder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using kx::testkit::TempDir;

namespace {
testkit::ProcessResult cli(const std::vector<std::string>& args) { return testkit::run_process(KX_CLI_PATH, args); }
}  // namespace

TEST(Cli, IndexThenSearchAsAUserWould) {
  TempDir d;
  auto docs = d / "Dokumente";
  testkit::write_text_pdf(docs / "Rechnungen/Rechnung 2024.pdf", {"Rechnung an Müller GmbH", "Summe 1.234 Euro"});
  testkit::write_pdf(docs / "Scans/scan.pdf", {testkit::PageSpec{{"Kündigung zum Monatsende"}, true}});
  testkit::write_file(docs / "kaputt.pdf", "kaputt");
  const std::string data = (d / "data").string();

  auto first = cli({"--data", data, "index", docs.string(), "--delay-ms", "0"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("geprüft 3 · indexiert 2 · unverändert 0 · Fehler 1 · OCR-Seiten 1"), std::string::npos)
      << first.out;
  EXPECT_TRUE(std::filesystem::exists(d / "data/pdf_index.db"));
  EXPECT_TRUE(std::filesystem::exists(d / "data/logs/pdf_wendmark.log"));

  auto second = cli({"--data", data, "index", docs.string()});
  EXPECT_NE(second.out.find("indexiert 0 · unverändert 2"), std::string::npos) << second.out;

  auto found = cli({"--data", data, "search", "muller", "--json"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  auto j = nlohmann::json::parse(found.out);
  ASSERT_EQ(j["hits"].size(), 1u);
  EXPECT_EQ(j["has_more"], false);
  EXPECT_EQ(j["hits"][0]["filename"], "Rechnung 2024.pdf");
  EXPECT_EQ(j["hits"][0]["page_number"], 1);
  EXPECT_EQ(j["hits"][0]["hit"], "Rechnung an Müller GmbH");  // marks are literal: "muller" is not "Müller"
  EXPECT_EQ(j["hits"][0]["availability"], "online");
  EXPECT_GT(j["hits"][0]["modified_ns"].get<int64_t>(), 0);

  auto scanned = cli({"--data", data, "search", "kündigung", "--folder", (docs / "Scans").string()});
  EXPECT_EQ(scanned.exit_code, 0);
  EXPECT_NE(scanned.out.find("scan.pdf · Seite 1"), std::string::npos) << scanned.out;

  auto none = cli({"--data", data, "search", "gibtsnicht", "--page", "2"});
  EXPECT_NE(none.out.find("Keine Treffer"), std::string::npos);

  auto stats = cli({"--data", data, "stats"});
  EXPECT_NE(stats.out.find("Dateien: 3\nSeiten: 3\nFehler: 1"), std::string::npos) << stats.out;
}

TEST(Cli, UsageErrorsAndFailures) {
  TempDir d;
  const std::string data = (d / "data").string();
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, 2},
      {{"--data", data, "search"}, 2},
      {{"--data", data, "search", "x", "--from", "31.02.2024"}, 2},
      {{"--data", data, "search", "x", "--page", "0"}, 2},
      {{"--data", data, "gibtsnicht"}, 2},
      {{"--data", data, "index", (d / "fehlt").string()}, 1},
      {{"--data", data, "search", "x", "--from", "1.1.2024", "--to", "31.12.2024"}, 0},
  };
  for (const auto& c : cases) {
    auto r = cli(c.args);
    EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.args) << r.err;
    if (c.code != 0) EXPECT_FALSE(r.err.empty());
  }
  // A data folder that is a file: a clear failure, not a crash.
  testkit::write_file(d / "datei", "x");
  auto r = cli({"--data", (d / "datei").string(), "stats"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Fehler"), std::string::npos);
}
