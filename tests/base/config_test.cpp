#include <gtest/gtest.h>

#include "base/config.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using kx::testkit::TempDir;
using kx::testkit::write_file;

TEST(Config, FileBesideExecutableWinsAndKeepsOtherDefaults) {
  TempDir base, res;
  write_file(base / "app_config.json", R"({"app_title": "Akte", "theme": "dark"})");
  write_file(res / "app_config.json", R"({"footer_text": "aus dem Paket"})");
  auto c = base::load_config(base.path(), res.path());
  EXPECT_EQ(c["app_title"], "Akte");
  EXPECT_EQ(c["footer_text"], base::default_config()["footer_text"]);  // carried file not read
  EXPECT_EQ(c["icon_file"], "logo.ico");
  EXPECT_FALSE(c.contains("theme"));
  EXPECT_EQ(c["splash_duration_seconds"].get<double>(), 5.0);
}

TEST(Config, BrokenOrNonObjectFileFallsBackToCarriedFile) {
  for (const char* broken : {"{nicht json", "[1, 2]", ""}) {
    TempDir base, res;
    write_file(base / "app_config.json", broken);
    write_file(res / "app_config.json", R"({"app_title": "Paket"})");
    EXPECT_EQ(base::load_config(base.path(), res.path())["app_title"], "Paket") << broken;
  }
  TempDir only;
  write_file(only / "app_config.json", "kaputt");
  EXPECT_EQ(base::load_config(only.path(), only.path())["app_title"], "Kestrelynx Pro");
}

TEST(Config, SplashDurationIsANumberOfAtLeastFive) {
  struct Case {
    const char* json;
    double expected;
  } cases[] = {{"2", 5.0}, {"7.5", 7.5}, {"\"abc\"", 5.0}, {"\"8\"", 8.0}, {"[8]", 5.0}, {"null", 5.0}};
  for (const auto& c : cases) {
    TempDir base;
    write_file(base / "app_config.json", std::string(R"({"splash_duration_seconds": )") + c.json + "}");
    EXPECT_DOUBLE_EQ(base::load_config(base.path(), base.path())["splash_duration_seconds"].get<double>(), c.expected)
        << c.json;
  }
}

TEST(Config, UpdateValues) {
  EXPECT_EQ(base::user_agent_for("Kestrelynx Pro"), "Kestrelynx-Pro/2.10.6 (Windows)");
  EXPECT_EQ(base::user_agent_for("A  B"), "A--B/2.10.6 (Windows)");
  EXPECT_EQ(base::manifest_url_for("https://host.example/update/"), "https://host.example/update/update.json");
  EXPECT_EQ(base::manifest_url_for(base::DEFAULT_UPDATE_BASE_URL).rfind("https://", 0), 0u);
}
