#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "ocr/ocr.h"
#include "ocr/ocr_gate.h"
#include "pdf/pdf.h"
#include "platform/lock_file.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/temp_dir.h"
#include "util/text.h"

using namespace kx;
using kx::testkit::TempDir;

namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // Copies the value, because the pointer from getenv may not survive a later setenv. The name is
  // kept only as a pointer and must outlive the guard, as a string literal does.
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v) old_ = v;
    had_ = v != nullptr;
  }
  ~EnvGuard() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  // Tells a variable that was unset from one that was set but empty; the first must be removed
  // again, not left as an empty string.
  bool had_;
};

// One byte per file is enough, since discovery goes by the file names; no engine could load this
// data.
void make_tessdata(const std::filesystem::path& dir, std::initializer_list<const char*> langs) {
  std::filesystem::create_directories(dir);
  for (const char* l : langs) testkit::write_file(dir / (std::string(l) + ".traineddata"), "x");
}

}  // namespace

TEST(OcrDiscovery, PortableRuntimeBesideTheExecutableComesFirst) {
  EnvGuard p("PATH"), t("TESSDATA_PREFIX");
  TempDir base, other;
  testkit::write_file(base / "ocr/tesseract/tesseract", "#!");
  make_tessdata(base / "ocr/tesseract/tessdata", {"deu"});
  make_tessdata(other / "tessdata", {"eng"});
  ::setenv("TESSDATA_PREFIX", (other / "tessdata").c_str(), 1);
  auto d = ocr::find_tesseract({base.path(), base / "data"});
  EXPECT_EQ(d.exe, (base / "ocr/tesseract/tesseract").string());
  // TESSDATA_PREFIX names a folder with usable data too, yet the folder beside the program wins.
  EXPECT_EQ(d.tessdata, (base / "ocr/tesseract/tessdata").string());
}

TEST(OcrDiscovery, LanguageDataOrderAndEmptyFolders) {
  EnvGuard p("PATH"), t("TESSDATA_PREFIX");
  TempDir base, prefix;
  ::setenv("PATH", "/nirgends", 1);
  std::filesystem::create_directories(base / "ocr/tessdata");  // exists but holds no language file
  make_tessdata(base / "data/ocr/tessdata", {"deu"});
  make_tessdata(prefix.path(), {"eng"});
  ::setenv("TESSDATA_PREFIX", prefix.path().c_str(), 1);
  auto d = ocr::find_tesseract({base.path(), base / "data"});
  EXPECT_FALSE(d.exe);
  EXPECT_EQ(d.tessdata, (base / "data/ocr/tessdata").string());
  // The service names no data folder: language data a user put there is passed over.
  EXPECT_EQ(ocr::find_tesseract({base.path(), {}}).tessdata, prefix.path().string());

  std::filesystem::remove_all(base / "data");
  EXPECT_EQ(ocr::find_tesseract({base.path(), base / "data"}).tessdata, prefix.path().string());
}

TEST(OcrDiscovery, ConfigurePutsProgramFolderFirstOnlyWhenAbsent) {
  EnvGuard p("PATH"), t("TESSDATA_PREFIX");
  TempDir base;
  testkit::write_file(base / "tesseract/tesseract", "#!");
  make_tessdata(base / "ocr/tessdata", {"deu"});
  const std::string folder = (base / "tesseract").string();

  ::setenv("PATH", "/usr/bin:/bin", 1);
  auto d = ocr::configure_tesseract({base.path(), base / "data"});
  // The program's folder goes in front and the old entries stay behind it in their order.
  EXPECT_EQ(std::string(std::getenv("PATH")), folder + ":/usr/bin:/bin");
  EXPECT_EQ(std::string(std::getenv("TESSDATA_PREFIX")), (base / "ocr/tessdata").string());
  EXPECT_EQ(d.tessdata, (base / "ocr/tessdata").string());

  // Already contained, also as part of a longer entry and in other letter case: unchanged.
  std::string upper = text::casefold(folder);
  // The cast to unsigned char matters: toupper is undefined for the negative values that bytes of
  // non-ASCII letters can have as plain char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string path = "/usr/bin:" + upper + "-alt/bin";
  ::setenv("PATH", path.c_str(), 1);
  ocr::configure_tesseract({base.path(), base / "data"});
  EXPECT_EQ(std::string(std::getenv("PATH")), path);
}

TEST(OcrDiscovery, RequestedAndMissingLanguages) {
  // Empty parts, whether from a trailing plus or from blanks between two, are dropped, and the
  // order asked for is kept.
  EXPECT_EQ(ocr::requested_languages("deu+eng+"), (std::vector<std::string>{"deu", "eng"}));
  EXPECT_EQ(ocr::requested_languages(" deu + + eng "), (std::vector<std::string>{"deu", "eng"}));
  TempDir d;
  make_tessdata(d.path(), {"eng", "deu"});
  testkit::write_file(d / "notes.txt", "");
  // Names come back sorted and without their extension, and the text file is ignored.
  EXPECT_EQ(ocr::languages_in(d.path().string()), (std::vector<std::string>{"deu", "eng"}));
  EnvGuard t("TESSDATA_PREFIX");
  // This asks the machine's own language data, not the folder made above, so deu must be installed
  // there and fra must not.
  auto missing = ocr::missing_ocr_languages("deu+fra+Deu", {});
  EXPECT_EQ(missing, (std::vector<std::string>{"fra", "Deu"}));  // exact comparison, letter case included
}

TEST(OcrPageText, ScannedPageIsReadByOcrWithOneEnginePerThread) {
  TempDir d;
  // The flag true makes a page without a text layer, as a scan has; the third page has a text
  // layer that holds only blanks.
  testkit::write_pdf(d / "scan.pdf", {testkit::PageSpec{{"Kündigung des Mietvertrags", "Rechnungsnummer 4711"}, true},
                                      testkit::PageSpec{{"Lieferschein Straße"}, true},
                                      testkit::PageSpec{{"   "}, false}});
  auto doc = pdf::Document::open(d / "scan.pdf");
  auto page = doc.load_page(0);
  EXPECT_EQ(page.text(), "");  // no text layer

  auto off = ocr::extract_text(page, false, "deu+eng", {});
  EXPECT_EQ(off.first, "");
  EXPECT_FALSE(off.second);

  // Only the difference counts, because earlier tests in the same process may already have created
  // engines.
  long before = ocr::engines_created();
  auto [text, by_ocr] = ocr::extract_text(page, true, "deu+eng", {});
  EXPECT_TRUE(by_ocr);
  EXPECT_NE(text.find("Kündigung"), std::string::npos) << text;
  EXPECT_NE(text.find("4711"), std::string::npos) << text;
  EXPECT_EQ(text, text::strip(text));

  auto second = ocr::extract_text(doc.load_page(1), true, "deu+eng", {});
  EXPECT_NE(second.first.find("Lieferschein"), std::string::npos) << second.first;
  // At most one, not exactly one: an engine kept from an earlier test on this thread may serve
  // both pages, and the difference is then 0.
  EXPECT_LE(ocr::engines_created() - before, 1);  // loaded once, kept for the next page

  // A page of blanks counts as empty and is read by OCR (which finds nothing).
  auto blank = ocr::extract_text(doc.load_page(2), true, "deu+eng", {});
  // The flag tells that OCR was used, not that it found text.
  EXPECT_TRUE(blank.second);
  EXPECT_EQ(blank.first, "");
}

TEST(OcrPageText, MissingLanguageFileFailsWithMessage) {
  TempDir d;
  testkit::write_pdf(d / "scan.pdf", {testkit::PageSpec{{"Text"}, true}});
  auto doc = pdf::Document::open(d / "scan.pdf");
  // One missing language fails the whole request, even though deu alone could have been read.
  EXPECT_THROW(ocr::extract_text(doc.load_page(0), true, "deu+xyz", {}), std::runtime_error);

  // A language names installed data, never a file elsewhere, however good the file.
  const auto [tessdata, installed] = ocr::installed_ocr_languages({});
  ASSERT_TRUE(tessdata);
  // A copy of working data, so that a refusal can't be put down to a damaged file.
  std::filesystem::copy_file(std::filesystem::path(*tessdata) / "deu.traineddata", d / "fremd.traineddata");
  const std::filesystem::path below_root = std::filesystem::path(*tessdata).relative_path();
  std::string up;
  // One step up for each folder of the path: /usr/share/tessdata has three parts and gives
  // "../../../", which ends at the root. From there the relative path leads down to the copy.
  for (auto it = below_root.begin(); it != below_root.end(); ++it) up += "../";
  const std::string outside = up + (d / "fremd").relative_path().string();
  try {
    ocr::extract_text(doc.load_page(0), true, outside, {});
    ADD_FAILURE() << "language data outside the language folder was loaded: " << outside;
  } catch (const std::runtime_error& e) {
    // The message must be the one for missing languages, which shows that the name was turned down
    // as not installed.
    EXPECT_NE(std::string(e.what()).find("fehlen"), std::string::npos) << e.what();
  }
}

TEST(OcrPageText, APageWhoseImageTakesMoreToDecodeThanTheEngineIsDrawnWithoutIt) {
  TempDir d;
  // A colour scan at 430 dpi: drawn at 220 dpi it is decoded whole, 49.5 MiB.
  testkit::ImageSpec large = testkit::scanned_image({"Grundbuchauszug Flurstück 815"}, 430.0f, true);
  testkit::ImageSpec small = testkit::scanned_image({"Mahnung Kundennummer 2024"}, 200.0f, false);
  testkit::write_file(d / "scans.pdf", testkit::build_image_pdf({small, large, small}));
  auto doc = pdf::Document::open(d / "scans.pdf");
  ASSERT_GT(doc.load_page(1).image_decode_bytes(220.0f / 72.0f), size_t{48} << 20);

  const long before = ocr::engines_created();
  auto first = ocr::extract_text(doc.load_page(0), true, "deu+eng", {});
  EXPECT_NE(first.first.find("Kundennummer"), std::string::npos) << first.first;
  EXPECT_EQ(ocr::engines_created() - before, 1);
  // The engine goes before the large image is decoded and comes back to read it.
  auto second = ocr::extract_text(doc.load_page(1), true, "deu+eng", {});
  EXPECT_TRUE(second.second);
  EXPECT_NE(second.first.find("Grundbuchauszug"), std::string::npos) << second.first;
  EXPECT_NE(second.first.find("815"), std::string::npos) << second.first;
  EXPECT_EQ(ocr::engines_created() - before, 2);
  // Kept again for the pages after it.
  auto third = ocr::extract_text(doc.load_page(2), true, "deu+eng", {});
  EXPECT_NE(third.first.find("Mahnung"), std::string::npos) << third.first;
  EXPECT_EQ(ocr::engines_created() - before, 2);
}

TEST(OcrPageText, APageLargerThanA3IsReadInOverlappingPiecesOfA3) {
  struct Case {
    const char* what;
    pdf::PixelBox page;
    size_t pieces;
  };
  const std::vector<Case> cases = {
      {"A4", {0, 0, 1819, 2573}, 1},
      {"A3", {0, 0, 2573, 3638}, 1},
      {"A3 landscape, not from the origin", {5, 7, 3643, 2580}, 1},
      {"A2", {0, 0, 3638, 5145}, 4},
      {"A0 landscape", {0, 0, 10290, 7276}, 9},
  };
  for (const auto& c : cases) {
    const auto pieces = ocr::ocr_pieces(c.page);
    ASSERT_EQ(pieces.size(), c.pieces) << c.what;
    long long most = 0;
    for (const auto& p : pieces) {
      most = std::max(most, static_cast<long long>(p.width()) * p.height());
      EXPECT_TRUE(p.x0 >= c.page.x0 && p.y0 >= c.page.y0 && p.x1 <= c.page.x1 && p.y1 <= c.page.y1) << c.what;
    }
    EXPECT_LE(most, 2600LL * 3640) << c.what;
    if (c.pieces == 1) {
      EXPECT_EQ(pieces.front(), c.page) << c.what;
      continue;
    }
    // Every pixel is in a piece, and pieces side by side share an inch.
    for (int y = c.page.y0; y < c.page.y1; y += 97)
      for (int x = c.page.x0; x < c.page.x1; x += 89) {
        bool in = false;
        for (const auto& p : pieces) in = in || (x >= p.x0 && x < p.x1 && y >= p.y0 && y < p.y1);
        ASSERT_TRUE(in) << c.what << " " << x << "," << y;
      }
    EXPECT_EQ(pieces[0].x1 - pieces[1].x0, ocr::kOcrPieceOverlap) << c.what;
  }

  // A scanned plan of A2: words in each piece and one across a border are all read.
  TempDir d;
  const float a2_w = 1191, a2_h = 1684;  // points
  // The first piece ends at 2600 pixels (851 points), the second begins at 779.
  testkit::write_file(d / "plan.pdf", testkit::build_image_pdf({testkit::scanned_placed_text(
                                          a2_w, a2_h,
                                          {{60, 1600, "Lageplan Nordost"},
                                           {800, 1200, "Flurkarte"},
                                           {900, 80, "Maßstab 500"},
                                           {60, 80, "Gemarkung Lindenau"}},
                                          150.0f)}));
  auto doc = pdf::Document::open(d / "plan.pdf");
  auto [text, by_ocr] = ocr::extract_text(doc.load_page(0), true, "deu+eng", {});
  EXPECT_TRUE(by_ocr);
  for (const char* word : {"Lageplan", "Nordost", "Flurkarte", "Maßstab", "500", "Gemarkung", "Lindenau"})
    EXPECT_NE(text.find(word), std::string::npos) << word << " in:\n" << text;
}

TEST(OcrPageText, AHeavyPageWaitsForTheOtherHelpersEnginesAndAHelperYieldsItsOwn) {
  TempDir d;
  testkit::ImageSpec large = testkit::scanned_image({"Grundbuchauszug Flurstück 815"}, 430.0f, true);
  testkit::ImageSpec small = testkit::scanned_image({"Mahnung Kundennummer 2024"}, 200.0f, false);
  testkit::write_file(d / "scans.pdf", testkit::build_image_pdf({small, large}));
  const auto gate_path = d / "gate.lock";
  platform::LockFile made(gate_path, true);
  // This process is one helper of the run; `other` stands for the second.
  ocr::use_gate(std::make_unique<ocr::OcrGate>(gate_path));
  struct NoGateAfter {
    ~NoGateAfter() {
      ocr::release_engine();
      ocr::use_gate(nullptr);
    }
  } no_gate_after;
  ocr::OcrGate other(gate_path, std::chrono::milliseconds(100));
  ASSERT_TRUE(other.engine_in());

  auto doc = pdf::Document::open(d / "scans.pdf");
  // The other helper sees the page waiting, and the page cannot be read before the
  // other engine has gone. (The engine belongs to the thread that reads, as in a helper.)
  auto other_side = std::async(std::launch::async, [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!other.heavy_elsewhere() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const bool still_waiting = other.heavy_elsewhere();
    other.engine_out();
    return still_waiting;
  });
  const auto [text, by_ocr] = ocr::extract_text(doc.load_page(1), true, "deu+eng", {});
  EXPECT_TRUE(other_side.get()) << "read beside the other engine";
  EXPECT_TRUE(by_ocr);
  EXPECT_NE(text.find("Grundbuchauszug"), std::string::npos) << text;
  // The engine loaded for the page stays, counted in: a heavy page elsewhere waits for it.
  EXPECT_FALSE(other.heavy_elsewhere());
  EXPECT_FALSE(other.heavy_begin());
  other.heavy_end();

  // Wanted elsewhere, the engine goes at this helper's next page.
  ocr::OcrGate waiting(gate_path, std::chrono::seconds(20));
  auto turn = std::async(std::launch::async, [&] { return waiting.heavy_begin(); });
  while (!other.heavy_elsewhere()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(turn.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  const long engines = ocr::engines_created();
  ocr::yield_to_heavy_page();
  EXPECT_TRUE(turn.get());
  waiting.heavy_end();
  // The next scanned page loads an engine again.
  EXPECT_NE(ocr::extract_text(doc.load_page(0), true, "deu+eng", {}).first.find("Mahnung"), std::string::npos);
  EXPECT_EQ(ocr::engines_created() - engines, 1);
}
