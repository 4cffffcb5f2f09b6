#include <gtest/gtest.h>

#include <fstream>

#include "platform/shared_file.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using kx::testkit::TempDir;
namespace fs = std::filesystem;

TEST(SharedFile, ReadsAndRemovesByWhatItRead) {
  TempDir d;
  const auto file = d / "record.json";
  EXPECT_EQ(platform::read_shared(file).state, platform::SharedState::Missing);
  EXPECT_EQ(platform::remove_shared_if(file, [](const std::string&) { return true; }).read.state,
            platform::SharedState::Missing);

  testkit::write_file(file, "{\"pid\": 1}");
  const auto seen = platform::read_shared(file);
  EXPECT_EQ(seen.state, platform::SharedState::Ok);
  EXPECT_EQ(seen.text, "{\"pid\": 1}");

  auto kept = platform::remove_shared_if(file, [](const std::string& text) { return text.empty(); });
  EXPECT_FALSE(kept.removed);
  EXPECT_EQ(kept.read.text, "{\"pid\": 1}");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(platform::remove_shared_if(file, [](const std::string&) { return true; }).removed);
  EXPECT_FALSE(fs::exists(file));
}

// Between reading a record and removing it, another process may put a new one in its
// place; the new one must survive.
TEST(SharedFile, ARecordThatTookTheNameMeanwhileStays) {
  TempDir d;
  const auto file = d / "search_priority.json";
  testkit::write_file(file, "alt");
  platform::remove_shared_if(file, [&](const std::string& text) {
    EXPECT_EQ(text, "alt");
    fs::rename(file, d / "weg.json");
    testkit::write_file(file, "neu");
    return true;
  });
  EXPECT_EQ(testkit::read_file(file), "neu");
}

// A reader that does not share delete access (any program using the C library) holds
// the name on Windows for as long as it has it open; the removal is told to look again.
TEST(SharedFile, AReaderThatDoesNotShareDeleteMakesTheNameBusy) {
  TempDir d;
  const auto file = d / "indexing.lock";
  testkit::write_file(file, "x");
  platform::SharedRemoval r;
  {
    std::ifstream reader(file, std::ios::binary);
    ASSERT_TRUE(reader);
    r = platform::remove_shared_if(file, [](const std::string&) { return true; });
  }
#ifdef _WIN32
  EXPECT_EQ(r.read.state, platform::SharedState::Busy);
  EXPECT_FALSE(r.removed);
  EXPECT_TRUE(fs::exists(file));
#else
  EXPECT_TRUE(r.removed);
  EXPECT_FALSE(fs::exists(file));
#endif
}
