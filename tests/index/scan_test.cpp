#include <gtest/gtest.h>

#include "index/scan.h"
#include "platform/u8path.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using kx::testkit::TempDir;

namespace {
std::vector<std::string> relative(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    const std::u8string rel = std::filesystem::relative(p, root).generic_u8string();  // '/' on every platform
    out.emplace_back(reinterpret_cast<const char*>(rel.data()), rel.size());
  }
  return out;
}
}  // namespace

TEST(Walk, OrderExclusionsAndLinks) {
  TempDir d;
  auto root = d / "Windows";  // a root named like an excluded folder is still walked
  for (const char* f : {"b.PDF", "A.pdf", "c.txt", "leer.pdf", "a/z.pdf", "a/tief/y.pdf", "B/x.pdf",
                        "B/windows/nein.pdf", "a/System Volume Information/nein.pdf", "a/$RECYCLE.BIN/nein.pdf",
                        "Dokumente und Einstellungen/nein.pdf", "Übersicht/ä.pdf"})
    testkit::write_file(root / platform::u8path(f), std::string(f) == "leer.pdf" ? "" : "x");
#ifndef _WIN32
  // The MinGW runtime's std::filesystem can neither make nor recognise links on Windows.
  std::filesystem::create_directory_symlink(root, root / "a" / "schleife");  // a loop
  std::filesystem::create_directory_symlink(d / "Windows/B", root / "verweis");
#endif
  auto got = relative(index::iter_pdf_files(root), root);
  EXPECT_EQ(got, (std::vector<std::string>{"A.pdf", "b.PDF", "leer.pdf", "a/z.pdf", "a/tief/y.pdf", "B/x.pdf",
                                            "Übersicht/ä.pdf"}));
}

TEST(Walk, MissingRootYieldsNothing) {
  TempDir d;
  EXPECT_TRUE(index::iter_pdf_files(d / "gibt-es-nicht").empty());
  testkit::write_file(d / "datei.pdf", "x");
  EXPECT_TRUE(index::iter_pdf_files(d / "datei.pdf").empty());
}

TEST(Walk, CancelEndsAtTheNextNameAndPauseBlocks) {
  TempDir d;
  for (int i = 0; i < 50; ++i) testkit::write_file(d / ("n" + std::to_string(i) + ".txt"), "");
  testkit::write_file(d / "z.pdf", "x");
  Event cancel;
  Event gate(true);
  index::PdfWalker w(d.path(), &cancel, &gate);
  cancel.set();
  EXPECT_FALSE(w.next());
  EXPECT_TRUE(w.cancelled());

  Event no_cancel, closed(false);
  index::PdfWalker paused(d.path(), &no_cancel, &closed);
  std::optional<std::filesystem::path> got;
  std::thread t([&] { got = paused.next(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);  // still waiting at the closed gate
  closed.set();
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->filename(), "z.pdf");
}

TEST(Walk, ExcludedNamesAreCaseFolded) {
  for (const char* n : {"WINDOWS", "Anwendungsdaten", "$Recycle.Bin", "application data", "SYSTEM VOLUME INFORMATION"})
    EXPECT_TRUE(index::is_excluded_folder(n)) << n;
  for (const char* n : {"Windows2", "Daten", "Programme"}) EXPECT_FALSE(index::is_excluded_folder(n)) << n;
}
