#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "index/paths.h"
#include "platform/u8path.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/temp_dir.h"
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

// Only an existing PDF below an indexed root is handed on; a path onto a foreign place is
// refused before anything looks at it.
TEST(OpenRefusal, OnlyExistingPdfsBelowARoot) {
  kx::testkit::TempDir d;
  const fs::path root = d / "Akten";
  kx::testkit::write_file(root / "Rechnung März.PDF", "%PDF-1.4");
  kx::testkit::write_file(root / "Bericht.pdf.exe", "MZ");
  kx::testkit::write_file(d / "Akten-alt" / "x.pdf", "%PDF-1.4");
  fs::create_directories(root / "Ordner.pdf");
  const std::vector<std::string> roots{kx::platform::u8text(root)};
  const auto in = [&](const fs::path& p) { return kx::platform::u8text(p); };
  const std::string not_pdf = "Diese Fundstelle ist keine PDF-Datei und wird nicht geöffnet.";
  const std::string outside = "Diese Datei liegt außerhalb der indexierten Ordner und wird nicht geöffnet.";
  const std::string missing = "Die gefundene Datei ist am gespeicherten Ort nicht mehr vorhanden.";
  struct Case {
    std::string path;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {in(root / "Rechnung März.PDF"), std::nullopt},
      {in(root / "Unterordner" / ".." / "Rechnung März.PDF"), std::nullopt},
      {in(root / "Bericht.pdf.exe"), not_pdf},
      {in(root / "fehlt.pdf"), missing},
      {in(root / "Ordner.pdf"), missing},
      {in(d / "Akten-alt" / "x.pdf"), outside},  // a neighbour whose name begins like the root
      {in(root / ".." / "Akten-alt" / "x.pdf"), outside},
      {kWindowsPaths ? "\\\\fremd\\freigabe\\x.pdf" : "//fremd/freigabe/x.pdf", outside},
      {"Akten/Rechnung März.PDF", "Für diese Fundstelle ist kein gültiger Dateipfad gespeichert."},
      {"", "Für diese Fundstelle ist kein gültiger Dateipfad gespeichert."},
  };
  for (const auto& c : cases) EXPECT_EQ(open_refusal(c.path, roots), c.refusal) << c.path;
  // The team index holds hits of roots this machine does not know: the file still counts.
  EXPECT_EQ(open_refusal(in(d / "Akten-alt" / "x.pdf"), {}, true), std::nullopt);
  EXPECT_EQ(open_refusal(in(d / "Akten-alt" / "fehlt.pdf"), {}, true), missing);
  EXPECT_EQ(open_refusal(in(d / "Akten-alt" / "x.pdf"), {}), outside);
}
