#include <gtest/gtest.h>

#include "index/paths.h"
#include "platform/u8path.h"
#include "util/winpath.h"

using namespace kx::index;

TEST(WindowsPaths, KeysFollowWindowsRulesOnEveryPlatform) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"C:\\Daten\\Rechnung.PDF", "c:\\daten\\rechnung.pdf"},
      {"C:/Daten//Archiv/./x.pdf", "c:\\daten\\archiv\\x.pdf"},
      {"C:\\Daten\\Alt\\..\\Neu\\Ä.pdf", "c:\\daten\\neu\\ä.pdf"},
      {"\\\\Server\\Freigabe\\Ordner\\..\\A.pdf", "\\\\server\\freigabe\\a.pdf"},
      {"//Server/Freigabe/B.pdf", "\\\\server\\freigabe\\b.pdf"},
      {"relativ\\Datei.pdf", "d:\\arbeit\\relativ\\datei.pdf"},
      {"\\Wurzel\\x.pdf", "d:\\wurzel\\x.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_path_key(c.path, "D:\\Arbeit"), c.key) << c.path;
  EXPECT_EQ(kx::winpath::windows_normpath("C:\\a\\..\\..\\b"), "C:\\b");
  EXPECT_EQ(kx::winpath::windows_normpath("C:\\"), "C:\\");
}

TEST(LocalPaths, KeysAndRootPrefixes) {
#ifdef _WIN32
  // A path without a drive is on the current folder's drive.
  const std::string drive = absolute_normalized(".").substr(0, 2);
  EXPECT_EQ(absolute_normalized("/daten//archiv/./a/../b.pdf"), drive + "\\daten\\archiv\\b.pdf");
  EXPECT_EQ(absolute_normalized("C:/daten/archiv/"), "C:\\daten\\archiv");
  EXPECT_EQ(root_prefix("C:/daten/archiv/"), "C:\\daten\\archiv\\");
  EXPECT_EQ(root_prefix("C:\\"), "C:\\");
  EXPECT_EQ(absolute_normalized("C:\\"), "C:\\");
  // One file on Windows, whatever the letter case or separator.
  EXPECT_EQ(path_key(kx::platform::u8path("C:/Daten/Ä.pdf")), path_key(kx::platform::u8path("c:\\daten\\ä.PDF")));
#else
  EXPECT_EQ(absolute_normalized("/daten//archiv/./a/../b.pdf"), "/daten/archiv/b.pdf");
  EXPECT_EQ(absolute_normalized("/daten/archiv/"), "/daten/archiv");
  EXPECT_EQ(root_prefix("/daten/archiv/"), "/daten/archiv/");
  EXPECT_EQ(root_prefix("/"), "/");
  // On Linux two names that differ only in case are two files.
  EXPECT_NE(path_key("/daten/A.pdf"), path_key("/daten/a.pdf"));
#endif
}
