/*
 * Checks reading PDF files: opening a document, loading its pages, taking their text, rendering,
 * searching and reporting files that can't be read. The files are built in a temporary folder, so
 * the expected text and sizes are known exactly. A document is opened first and pages are loaded
 * from it by an index that starts at 0; failures arrive as a PdfError with a kind.
 */
#include <gtest/gtest.h>

#include <thread>

#include "pdf/pdf.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using kx::testkit::TempDir;

TEST(Pdf, TextComesInReadingOrderWithUmlauts) {
  TempDir d;
  testkit::write_pdf(d / "a.pdf", {testkit::PageSpec{{"Erste Zeile Müller", "Zweite Zeile Größe"}, false},
                                   testkit::PageSpec{{"Seite zwei"}, false}});
  auto doc = pdf::Document::open(d / "a.pdf");
  ASSERT_EQ(doc.page_count(), 2);
  // Lines are joined by a single newline, with none after the last.
  EXPECT_EQ(doc.load_page(0).text(), "Erste Zeile Müller\nZweite Zeile Größe");
  EXPECT_EQ(doc.load_page(1).text(), "Seite zwei");
  // The index counts from 0 but number() from 1, so index 1 is page 2.
  EXPECT_EQ(doc.load_page(1).number(), 2);
}

TEST(Pdf, AFileManyTimesTheReadPieceIsReadInAnyOrder) {
  TempDir d;
  std::vector<std::string> texts;
  // Each text carries its page number, so a page read from the wrong place can't pass for the
  // right one.
  for (int i = 1; i <= 1500; ++i) texts.push_back("Seite " + std::to_string(i) + " Zeile mit etwas Text");
  testkit::write_text_pdf(d / "lang.pdf", texts);
  // Secures the premise of the test: in a file below 256 KiB the jumps would cover too few pieces
  // to prove much.
  ASSERT_GT(std::filesystem::file_size(d / "lang.pdf"), 4u * 64 * 1024);
  auto doc = pdf::Document::open(d / "lang.pdf");
  ASSERT_EQ(doc.page_count(), 1500);
  // Backwards, then in jumps across the file: every read lands outside the piece held.
  for (int i = 1499; i >= 0; i -= 11) EXPECT_EQ(doc.load_page(i).text(), texts[static_cast<size_t>(i)]) << i;
  for (int i : {0, 1499, 1, 1498, 750}) EXPECT_EQ(doc.load_page(i).text(), texts[static_cast<size_t>(i)]) << i;
}

TEST(Pdf, RenderAndSearch) {
  TempDir d;
  testkit::write_text_pdf(d / "a.pdf", {"Rechnung und noch eine rechnung"});
  auto doc = pdf::Document::open(d / "a.pdf");
  auto page = doc.load_page(0);
  auto pix = page.render(2.0f);
  // The page measures 612 by 792 points (US Letter), and the scale of 2 doubles both.
  EXPECT_EQ(pix.width, 1224);
  EXPECT_EQ(pix.height, 1584);
  EXPECT_EQ(pix.components, 3);
  // The buffer is measured by the stride, which may be larger than width times components if rows
  // are padded.
  EXPECT_EQ(pix.samples.size(), static_cast<size_t>(pix.stride) * pix.height);
  auto rects = page.search("rechnung");
  // Searching ignores letter case: the lower-case word also finds the capitalised one at the start
  // of the line.
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_LT(rects[0].x0, rects[1].x0);
  EXPECT_TRUE(page.search("fehlt").empty());
  EXPECT_FALSE(pdf::mupdf_version().empty());
}

TEST(Pdf, BadFilesAreClassified) {
  TempDir d;
  std::string good = testkit::build_pdf({testkit::PageSpec{{"Text"}, false}});
  testkit::write_file(d / "leer.pdf", "");
  testkit::write_file(d / "muell.pdf", "das ist keine PDF-Datei");
  testkit::write_file(d / "abgeschnitten.pdf", good.substr(0, 40));
  testkit::write_encrypted_pdf(d / "geheim.pdf", "Geheim", "passwort");
  // A page count beyond MuPDF's int reads as negative; the file must not pass as one without pages.
  std::string counted = good;
  // The 8 is the length of "/Count 1". If the built file no longer held that text, find would
  // return npos and replace would throw.
  counted.replace(counted.find("/Count 1"), 8, "/Count 1999999999999");
  testkit::write_file(d / "zaehlung.pdf", counted);
  struct Case {
    const char* name;
    pdf::ErrorKind kind;
  } cases[] = {{"leer.pdf", pdf::ErrorKind::Empty},
               {"muell.pdf", pdf::ErrorKind::Damaged},
               {"abgeschnitten.pdf", pdf::ErrorKind::Damaged},
               {"geheim.pdf", pdf::ErrorKind::Damaged},
               {"fehlt.pdf", pdf::ErrorKind::Damaged},
               {"zaehlung.pdf", pdf::ErrorKind::Damaged}};
  // Only the file of zero length is Empty; an encrypted file and one that doesn't exist both count
  // as Damaged. The page count is asked for inside the try, so an error raised by either call is
  // caught.
  for (const auto& c : cases) {
    try {
      const int pages = pdf::Document::open(d / c.name).page_count();
      ADD_FAILURE() << c.name << " read with " << pages << " pages";
    } catch (const pdf::PdfError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
    }
  }
}

TEST(Pdf, ContextsArePerThread) {
  TempDir d;
  testkit::write_text_pdf(d / "a.pdf", {"parallel gelesen"});
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock. The texts are read only after every join.
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < texts.size(); ++i)
    threads.emplace_back([&, i] {
      // Opening the file anew each time makes 80 opens over four threads, which gives them many
      // chances to overlap.
      for (int k = 0; k < 20; ++k) texts[i] = pdf::Document::open(d / "a.pdf").load_page(0).text();
    });
  for (auto& t : threads) t.join();
  for (const auto& t : texts) EXPECT_EQ(t, "parallel gelesen");
}
