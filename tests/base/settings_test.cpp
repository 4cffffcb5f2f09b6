#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/settings.h"
#include "platform/process.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using kx::testkit::TempDir;
namespace fs = std::filesystem;
using kx::testkit::write_file;

TEST(Settings, PartialFileKeepsDefaultsAndOrder) {
  TempDir d;
  // The unknown key stands first in the file, so finding it last after the save shows that the
  // order comes from the defaults.
  write_file(d / "settings.json", R"({"zz_unknown": {"a": 1}, "theme": "dark"})");
  auto s = base::load_settings(d / "settings.json");
  EXPECT_EQ(s["theme"], "dark");
  EXPECT_EQ(s["index_batch_limit"], 2500);
  base::save_settings(d / "settings.json", s);
  auto text = testkit::read_file(d / "settings.json");
  auto reread = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : reread.items()) keys.push_back(k);
  ASSERT_EQ(keys.size(), base::desktop_default_settings().size() + 1);
  EXPECT_EQ(keys.front(), "index_folders");
  EXPECT_EQ(keys.back(), "zz_unknown");  // unknown keys survive, after the defaults
  EXPECT_EQ(reread["zz_unknown"]["a"], 1);
  EXPECT_NE(text.find("\n  \"theme\": \"dark\""), std::string::npos);  // indent 2
}

TEST(Settings, UnusableFilesGiveDefaults) {
  TempDir d;
  // Two of these are valid JSON but not objects; they are treated like the unparsable one.
  for (const char* content : {"[1,2,3]", "{kaputt", "\"text\""}) {
    write_file(d / "settings.json", content);
    EXPECT_EQ(base::load_settings(d / "settings.json"), base::desktop_default_settings()) << content;
  }
  EXPECT_EQ(base::load_settings(d / "fehlt.json"), base::desktop_default_settings());
}

TEST(Settings, UmlautsAreWrittenAsTheyAre) {
  TempDir d;
  auto s = base::desktop_default_settings();
  s["index_folders"].push_back("/daten/Bürokram/Größe");
  base::save_settings(d / "settings.json", s);
  auto text = testkit::read_file(d / "settings.json");
  EXPECT_NE(text.find("Bürokram/Größe"), std::string::npos);
  EXPECT_EQ(text.find("\\u"), std::string::npos);
}

TEST(Settings, ServiceReadsWithItsOwnDefaultsAndFailsOnBrokenFile) {
  TempDir d;
  auto missing = base::load_service_settings(d / "settings.json");
  EXPECT_EQ(missing["index_engine"], "gui");  // no settings: the service does not index
  EXPECT_EQ(missing["index_batch_limit"], 500);
  // The same missing file gives 2500 to the desktop and 500 to the service, so the two sets of
  // defaults must stay apart.
  EXPECT_EQ(base::load_settings(d / "settings.json")["index_batch_limit"], 2500);

  write_file(d / "settings.json", R"({"index_engine": "service"})");
  auto s = base::load_service_settings(d / "settings.json");
  EXPECT_EQ(s["index_engine"], "service");
  // The file names only index_engine; the delay is filled in from the service's defaults.
  EXPECT_EQ(s["local_delay_ms"], 5);

  write_file(d / "settings.json", R"({"index_engine": "serv)");  // half-written
  EXPECT_THROW(base::load_service_settings(d / "settings.json"), std::exception);
  write_file(d / "settings.json", "[]");
  EXPECT_THROW(base::load_service_settings(d / "settings.json"), std::exception);
}


TEST(Settings, SaveReplacesInOneStepAndKeepsOldFileOnFailure) {
  TempDir d;
  const auto file = d / "settings.json";
  auto s = base::desktop_default_settings();
  s["theme"] = "dark";
  base::save_settings(file, s);
  EXPECT_EQ(testkit::entry_count(d.path()), 1u);  // no temporary file left behind
  const std::string saved = testkit::read_file(file);

  // The replace step fails for good (another error than a file in use): the old file stays as it was.
  s["theme"] = "light";
  // The hook stands in for the replace itself: it returns an error code and tells through
  // `refused` whether the file was merely in use. With `refused` false the save gives up and has
  // to remove its temporary file.
  platform::set_replace_step([](const std::filesystem::path&, const std::filesystem::path&, bool& refused) {
    refused = false;
    return EIO;
  });
  EXPECT_THROW(base::save_settings(file, s), std::system_error);
  // An empty function brings the normal step back; otherwise the next save would still meet the
  // simulated error.
  platform::set_replace_step({});
  EXPECT_EQ(testkit::read_file(file), saved);
  EXPECT_EQ(base::load_settings(file)["theme"], "dark");
  EXPECT_EQ(testkit::entry_count(d.path()), 1u);

  // A target that cannot be replaced (a folder of that name) fails loudly too.
  std::filesystem::create_directories(d / "blocked.json" / "x");
  EXPECT_THROW(base::save_settings(d / "blocked.json", s), std::exception);
  EXPECT_TRUE(std::filesystem::is_directory(d / "blocked.json" / "x"));
}

TEST(Settings, SaveWaitsWhileAnotherProcessHasTheFileOpen) {
  TempDir d;
  const auto file = d / "settings.json";
  auto s = base::desktop_default_settings();
  base::save_settings(file, s);
  const std::string saved = testkit::read_file(file);

  // Held open for a moment (as Windows refuses the replace then): the save goes through.
  int attempts = 0;
  // Refuses the first two calls and does the real replace on the third, hence three attempts
  // below.
  platform::set_replace_step([&](const std::filesystem::path& from, const std::filesystem::path& to, bool& refused) {
    if (++attempts < 3) {
      refused = true;
      return 32;
    }
    return platform::replace_file(from, to, refused);
  });
  s["theme"] = "dark";
  EXPECT_NO_THROW(base::save_settings(file, s));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(base::load_settings(file)["theme"], "dark");

  // Held open for good: the save fails after six tries and the old file stays.
  attempts = 0;
  platform::set_replace_step([&](const std::filesystem::path&, const std::filesystem::path&, bool& refused) {
    ++attempts;
    refused = true;
    return 32;
  });
  s["theme"] = "light";
  EXPECT_THROW(base::save_settings(file, s), std::system_error);
  // The hook refers to the local `attempts`, so it must be gone before this test returns.
  platform::set_replace_step({});
  EXPECT_EQ(attempts, 6);
  EXPECT_EQ(base::load_settings(file)["theme"], "dark");
  EXPECT_EQ(testkit::entry_count(d.path()), 1u);
}

TEST(Settings, TypedReadsConvertOrFail) {
  auto s = base::desktop_default_settings();
  s["index_scan_limit"] = "700";
  // Integer reads cut off the fraction, so 3.9 becomes 3; the string "700" set above is converted
  // as well.
  s["local_delay_ms"] = 3.9;
  EXPECT_EQ(base::setting_int(s, "index_scan_limit"), 700);
  EXPECT_EQ(base::setting_int(s, "local_delay_ms"), 3);
  s["index_batch_limit"] = "viele";
  EXPECT_THROW(base::setting_int(s, "index_batch_limit"), std::exception);
  EXPECT_THROW(base::setting_int(s, "gibt_es_nicht"), std::exception);

  // A run's limits never wrap where `long` has 32 bits.
  s["index_batch_limit"] = 4294967295LL;
  s["network_delay_ms"] = 12;
  const base::RunSettings run = base::run_settings(s, true);
  EXPECT_EQ(run.batch_limit, 2147483647L);
  EXPECT_EQ(run.scan_limit, 700);
  EXPECT_EQ(run.delay_ms, 12);
  // The flag picks the delay: true takes network_delay_ms, 12, and false takes local_delay_ms, 3.9
  // cut to 3.
  EXPECT_EQ(base::run_settings(s, false).delay_ms, 3);
  // Nor where the number leaves the 64-bit range.
  struct Case {
    base::Settings value;
    // The lowest value is written as -2147483647L - 1 in the table because 2147483648 does not fit
    // a 32-bit long.
    long want;
  } cases[] = {{18446744073709551615ULL, 2147483647L}, {1e300, 2147483647L}, {-1e300, -2147483647L - 1}};
  for (const auto& c : cases) {
    s["index_batch_limit"] = c.value;
    EXPECT_EQ(base::run_settings(s, true).batch_limit, c.want) << c.value.dump();
  }
}

// A settings file with a typo is kept as a copy before anything writes over it, once for
// the same text, and the note names the copy.
TEST(Settings, AnUnreadableFileIsKeptBeforeAnythingWritesIt) {
  kx::testkit::TempDir d;
  const fs::path file = d / "settings.json";
  const std::string typo = "{\"index_folders\": [\"C:\\\\Akten\"] \"theme\": \"dark\"}";  // a comma missing
  kx::testkit::write_file(file, typo);
  const auto s = base::load_settings(file);
  EXPECT_EQ(s["theme"], "light");  // the defaults meanwhile
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(d.path()))
    if (e.path().filename().string().rfind("settings.json.defekt-", 0) == 0) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(kx::testkit::read_file(copies[0]), typo);
  EXPECT_TRUE(std::regex_match(copies[0].filename().string(), std::regex(R"(settings\.json\.defekt-\d{8}-\d{6})")));

  base::load_settings(file);  // read again: no second copy
  const std::string notice = base::settings_notice(file);
  EXPECT_NE(notice.find("„" + copies[0].filename().string() + "“ gesichert"), std::string::npos) << notice;
  // Where the parser stopped, in German: at the end of the word the missing comma should
  // have come before.
  EXPECT_NE(notice.find("ist nicht lesbar (Fehler in Zeile 1, Zeichen 39)"), std::string::npos) << notice;
  base::save_settings(file, base::desktop_default_settings());
  size_t after = 0;
  for (const auto& e : fs::directory_iterator(d.path()))
    after += e.path().filename().string().rfind("settings.json.defekt-", 0) == 0;
  EXPECT_EQ(after, 1u);
  EXPECT_EQ(kx::testkit::read_file(copies[0]), typo);
  EXPECT_TRUE(base::settings_notice(file).empty());  // the new file reads

  // Saving over a damaged file that was never read keeps it too.
  kx::testkit::write_file(file, "[1, 2");
  base::save_settings(file, base::desktop_default_settings());
  after = 0;
  for (const auto& e : fs::directory_iterator(d.path()))
    after += e.path().filename().string().rfind("settings.json.defekt-", 0) == 0;
  EXPECT_EQ(after, 2u);
}
