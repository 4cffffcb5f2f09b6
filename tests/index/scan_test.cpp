#include <gtest/gtest.h>

#include "index/paths.h"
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

TEST(Walk, OrderOfPlacesFilesBeforeFoldersCaseFoldedThenExact) {
  struct Case {
    index::WalkSteps a, b;
    int sign;
  } cases[] = {
      {{"z.pdf"}, {"a", "a.pdf"}, -1},         // a folder's own files before its subfolders
      {{"a", "tief", "y.pdf"}, {"B", "x.pdf"}, -1},
      {{"A.pdf"}, {"b.pdf"}, -1},              // letter case does not count first
      {{"B.pdf"}, {"b.pdf"}, -1},              // but breaks the tie, so the order is total
      {{"Übersicht", "a.pdf"}, {"zeta", "a.pdf"}, 1},
      {{"a", "x.pdf"}, {"a", "x.pdf"}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((index::walk_order(c.a, c.b) > 0) - (index::walk_order(c.a, c.b) < 0), c.sign)
        << ::testing::PrintToString(c.a) << " " << ::testing::PrintToString(c.b);
    EXPECT_EQ((index::walk_order(c.b, c.a) > 0) - (index::walk_order(c.b, c.a) < 0), -c.sign);
  }
  const std::string prefix = index::root_prefix(std::filesystem::path("/daten"));
  EXPECT_EQ(index::walk_steps(index::absolute_normalized("/daten/a/b.pdf"), prefix), (index::WalkSteps{"a", "b.pdf"}));
  EXPECT_FALSE(index::walk_steps(index::absolute_normalized("/daten2/b.pdf"), prefix));
}

// From every place of the tree, and from places that are gone, a pass goes on with the
// next file in walk order and comes round to the place itself, each file once.
TEST(Walk, PassGoesOnAfterAPlaceAndWrapsRound) {
  TempDir d;
  auto root = d / "r";
  for (const char* f : {"b.pdf", "A.pdf", "a/z.pdf", "a/tief/y.pdf", "a/tief/Y2.pdf", "B/x.pdf", "c/d/e/w.pdf"})
    testkit::write_file(root / f, "x");
  const auto all = index::iter_pdf_files(root);
  const std::string prefix = index::root_prefix(root);
  auto steps = [&](const std::filesystem::path& p) { return *index::walk_steps(index::absolute_normalized(p), prefix); };
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(index::walk_order(steps(all[i - 1]), steps(all[i])), 0);

  auto pass = [&](const index::WalkSteps& after) {
    index::CycleWalk w(root, nullptr, nullptr, after);
    std::vector<std::filesystem::path> out;
    while (auto p = w.next()) out.push_back(*p);
    return out;
  };
  for (size_t k = 0; k < all.size(); ++k) {
    std::vector<std::filesystem::path> expected(all.begin() + static_cast<std::ptrdiff_t>(k) + 1, all.end());
    expected.insert(expected.end(), all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    EXPECT_EQ(pass(steps(all[k])), expected) << all[k];
  }
  // Gone: a file between two others, and a whole folder on the way to the place.
  EXPECT_EQ(pass({"a", "tief", "x.pdf"})[0], root / "a/tief/y.pdf");
  EXPECT_EQ(pass({"a", "weg", "q.pdf"})[0], root / "B/x.pdf");
  EXPECT_EQ(pass({"zz", "q.pdf"})[0], root / "A.pdf");  // past the end: from the start

  // Reading ahead does not lose the file read.
  index::CycleWalk w(root, nullptr, nullptr, steps(all[2]));
  EXPECT_TRUE(w.more());
  EXPECT_EQ(*w.next(), all[3]);
  EXPECT_FALSE(w.wrapped());
}
