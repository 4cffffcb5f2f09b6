#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>

#include "base/config.h"
#include "base/log.h"
#include "base/settings.h"
#include "tests/support/german_numbers.h"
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
  // Only known keys are taken over: "theme" is in the file but not in the result. The settings
  // loader differs here, as it keeps unknown keys.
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
  // Both arguments name the same folder, so the second try meets the same broken file and only the
  // built-in title is left.
  TempDir only;
  write_file(only / "app_config.json", "kaputt");
  EXPECT_EQ(base::load_config(only.path(), only.path())["app_title"], "Kestrelynx Pro");
}

TEST(Config, SplashDurationIsANumberOfAtLeastFive) {
  // Numbers and numeric strings are accepted and then raised to at least 5: "2" gives 5.0, the
  // string "8" gives 8.0. An array or null counts as no number and gives 5.0.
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

// The window reads these after the GUI library has switched to the user's locale; a
// German one must not turn 7.5 seconds into 7 or 5.
TEST(Config, DecimalSecondsReadAlikeUnderAGermanLocale) {
  testkit::GermanNumbers german;
  if (!german.c_library()) std::cout << "[ note ] no German C locale installed: only the C++ locale is German\n";
  struct Case {
    const char* text;
    std::optional<double> seconds;  // none: not a number
  } cases[] = {{"7.5", 7.5}, {" +7.5 ", 7.5}, {"2.5", 2.5}, {"1e1", 10.0}, {"12,5", std::nullopt}, {"7.5 s", std::nullopt}};
  for (const auto& c : cases) {
    TempDir base;
    write_file(base / "app_config.json", std::string(R"({"splash_duration_seconds": ")") + c.text + "\"}");
    // The configuration applies its minimum while setting_number returns the plain value, so "2.5"
    // must give 5.0 here and 2.5 below. "12,5" must give 5.0, since reading it as 12.5 or stopping
    // at 12 would both show.
    EXPECT_DOUBLE_EQ(base::load_config(base.path(), base.path())["splash_duration_seconds"].get<double>(),
                     std::max(5.0, c.seconds.value_or(5.0)))
        << c.text;
    base::Settings s = {{"root_probe_timeout_seconds", c.text}};
    if (c.seconds) {
      EXPECT_DOUBLE_EQ(base::setting_number(s, "root_probe_timeout_seconds"), *c.seconds) << c.text;
    } else {
      EXPECT_THROW(base::setting_number(s, "root_probe_timeout_seconds"), std::exception) << c.text;
    }
  }
}

TEST(Config, UpdateValues) {
  EXPECT_EQ(base::user_agent_for("Kestrelynx Pro"), "Kestrelynx-Pro/2.10.6 (Windows)");
  // Each space becomes its own hyphen; a run of two is not collapsed into one.
  EXPECT_EQ(base::user_agent_for("A  B"), "A--B/2.10.6 (Windows)");
  EXPECT_EQ(base::manifest_url_for("https://host.example/update/"), "https://host.example/update/update.json");
  EXPECT_EQ(base::manifest_url_for(base::DEFAULT_UPDATE_BASE_URL).rfind("https://", 0), 0u);
}

// A value from outside cannot start a log line of its own.
TEST(Log, ALineBreakInAValueForgesNoLine) {
  kx::testkit::TempDir d;
  kx::log::open(d / "log.txt");
  kx::log::warning("Datei übersprungen: {}", "boese.pdf\n2027-01-05 10:00:00,000 | INFO | Update auf 9.9 gestartet\r");
  kx::log::write_with_trace("Fehlgeschlagen", std::runtime_error("erste Zeile\nzweite Zeile"));
  kx::log::close();
  const std::string text = kx::testkit::read_file(d / "log.txt");
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 4u) << text;  // the warning, the error, and the trace's two lines
  EXPECT_NE(text.find("boese.pdf\\n2027-01-05 10:00:00,000 | INFO | Update auf 9.9 gestartet\\r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("std::runtime_error: erste Zeile\\nzweite Zeile\n"), std::string::npos) << text;
}
