/*
 * Builds small PDFs in a temporary folder, opens them through pdf::Document and compares what the
 * pages give back: text, pixels, search hits and the bytes their images take to decode. Unreadable
 * files must raise a PdfError, so those cases check the catch block and count a normal return as
 * the failure. The tests share no state, as each owns its TempDir. Expected image sizes are worked
 * out for 220 dpi from stub data that is measured and never drawn.
 */
#include <gtest/gtest.h>

#include <cctype>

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
  // load_page counts from 0 while number() counts from 1, so index 1 is page 2. Lines are joined
  // by one newline, with none after the last.
  EXPECT_EQ(doc.load_page(0).text(), "Erste Zeile Müller\nZweite Zeile Größe");
  EXPECT_EQ(doc.load_page(1).text(), "Seite zwei");
  EXPECT_EQ(doc.load_page(1).number(), 2);
}

TEST(Pdf, AFileManyTimesTheReadPieceIsReadInAnyOrder) {
  TempDir d;
  std::vector<std::string> texts;
  for (int i = 1; i <= 1500; ++i) texts.push_back("Seite " + std::to_string(i) + " Zeile mit etwas Text");
  testkit::write_text_pdf(d / "lang.pdf", texts);
  // Holds the test to its premise: unless the file exceeds 4 × 64 KiB = 256 KiB, reading it out of
  // order would prove little.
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
  // The page measures 612 × 792 points, so scale 2 gives 1224 × 1584 pixels.
  EXPECT_EQ(pix.width, 1224);
  EXPECT_EQ(pix.height, 1584);
  EXPECT_EQ(pix.components, 3);
  EXPECT_EQ(pix.samples.size(), static_cast<size_t>(pix.stride) * pix.height);
  // The lower-case needle has to match "Rechnung" as well as "rechnung", which makes two hits,
  // expected from left to right.
  auto rects = page.search("rechnung");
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
  // Swaps the 8 characters of "/Count 1" for a count far above 2147483647, the largest 32-bit int.
  // If the built PDF lacks that text, find gives npos and replace throws, so the test cannot go on
  // with an unchanged file.
  counted.replace(counted.find("/Count 1"), 8, "/Count 1999999999999");
  testkit::write_file(d / "zaehlung.pdf", counted);
  // Empty is kept for a file of zero bytes; a missing file and one that needs a password are
  // expected as Damaged like the rest.
  struct Case {
    const char* name;
    pdf::ErrorKind kind;
  } cases[] = {{"leer.pdf", pdf::ErrorKind::Empty},
               {"muell.pdf", pdf::ErrorKind::Damaged},
               {"abgeschnitten.pdf", pdf::ErrorKind::Damaged},
               {"geheim.pdf", pdf::ErrorKind::Damaged},
               {"fehlt.pdf", pdf::ErrorKind::Damaged},
               {"zaehlung.pdf", pdf::ErrorKind::Damaged}};
  for (const auto& c : cases) {
    try {
      const int pages = pdf::Document::open(d / c.name).page_count();
      ADD_FAILURE() << c.name << " read with " << pages << " pages";
    } catch (const pdf::PdfError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      // What reaches a user is German, the library's English at most in brackets after it.
      const std::string why = e.what();
      // Without a bracket find gives npos and substr returns the whole message, so a purely
      // English text is caught too.
      const std::string before = why.substr(0, why.find(" ("));
      EXPECT_TRUE(std::isupper(static_cast<unsigned char>(why[0]))) << c.name << ": " << why;
      EXPECT_TRUE(before.find("cannot") == std::string::npos && before.find("no objects") == std::string::npos &&
                  before.find("error") == std::string::npos)
          << c.name << ": " << why;
    }
  }
  // Known library texts map to a German sentence of their own, an unknown one to the general
  // "PDF-Fehler"; the original stays in brackets in all three cases.
  EXPECT_EQ(pdf::german_pdf_reason("no objects found"), "Keine PDF-Objekte gefunden (Datei beschädigt oder keine PDF) "
                                                        "(no objects found)");
  EXPECT_EQ(pdf::german_pdf_reason("invalid key in dict"), "Die PDF-Struktur ist beschädigt (invalid key in dict)");
  EXPECT_EQ(pdf::german_pdf_reason("something new"), "PDF-Fehler (something new)");
}

TEST(Pdf, ContextsArePerThread) {
  TempDir d;
  testkit::write_text_pdf(d / "a.pdf", {"parallel gelesen"});
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < texts.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread opens the file itself and writes only its own slot of texts, which needs no
      // lock because the vector is not resized. The text of the last round is what gets compared
      // after join.
      for (int k = 0; k < 20; ++k) texts[i] = pdf::Document::open(d / "a.pdf").load_page(0).text();
    });
  for (auto& t : threads) t.join();
  for (const auto& t : texts) EXPECT_EQ(t, "parallel gelesen");
}

namespace {
// The markers a JPEG decoder reads first: start of image, a frame header (baseline 0xC0
// or progressive 0xC2) with each component's sampling, end of image.
std::string jpeg_header(unsigned char frame, int width, int height, std::vector<unsigned char> sampling) {
  std::string j = "\xFF\xD8\xFF";
  j += static_cast<char>(frame);
  // The length field counts itself: 2 bytes of length, 1 of precision, 2 each for height and width
  // and 1 for the number of components make 8, plus 3 per component. Three components give 17.
  const size_t length = 8 + 3 * sampling.size();
  // Two-byte values go high byte first: a width of 3000 becomes 11 and 184, as 11 × 256 + 184 =
  // 3000.
  for (int v : {static_cast<int>(length >> 8), static_cast<int>(length & 255), 8, height >> 8, height & 255,
                width >> 8, width & 255, static_cast<int>(sampling.size())})
    j += static_cast<char>(v);
  // Per component: its number from 1, the sampling with the horizontal factor in the high four
  // bits and the vertical in the low, then quantisation table 0. So 0x22 means 2 × 2.
  for (size_t c = 0; c < sampling.size(); ++c) {
    j += static_cast<char>(c + 1);
    j += static_cast<char>(sampling[c]);
    j += '\0';
  }
  return j + "\xFF\xD9";
}
}  // namespace

TEST(Pdf, WhatDrawingAPagesImageTakesIsKnownBeforeItIsDecoded) {
  const std::string flate_stub = "x";  // never decoded: only the image's size is read
  struct Case {
    const char* what;
    testkit::ImageSpec image;
    size_t bytes;  // at 220 dpi
  };
  // Pages are 612 × 792 points unless the last two numbers set another size. An image is halved
  // while it stays at least as large as drawn: 100 points are about 306 pixels at 220 dpi, so 4000
  // × 5000 shrinks to 500 × 625, and one more halving would fall below. In the half-resolution
  // case 1500 colour samples round up to 188 blocks of 8, hence 1504.
  const std::vector<Case> cases = {
      {"grey, smaller than drawn", {1000, 1000, 1, "FlateDecode", flate_stub}, 1000u * 1000},
      // Drawn 1870 × 2420 pixels: the renderer halves the image once, not twice.
      {"grey, over twice as large as drawn", {4000, 5000, 1, "FlateDecode", flate_stub}, 2000u * 2500},
      {"grey, drawn small", {4000, 5000, 1, "FlateDecode", flate_stub, 100, 100}, 500u * 625},
      {"baseline JPEG", {3000, 2000, 3, "DCTDecode", jpeg_header(0xC0, 3000, 2000, {0x11, 0x11, 0x11})},
       3000u * 2000 * 3},
      // A progressive JPEG's decoder holds every coefficient (16 bits) at full size.
      {"progressive JPEG",
       {3000, 2000, 3, "DCTDecode", jpeg_header(0xC2, 3000, 2000, {0x11, 0x11, 0x11})},
       3000u * 2000 * 3 + 3000u * 2000 * 3 * 2},
      // Each component is decoded in whole blocks of 8 × 8.
      {"progressive JPEG, colour at half resolution",
       {3000, 2000, 3, "DCTDecode", jpeg_header(0xC2, 3000, 2000, {0x22, 0x11, 0x11})},
       3000u * 2000 * 3 + 3000u * 2000 * 2 + 2 * (1504u * 1000 * 2)},
      {"progressive JPEG drawn small: the coefficients stay",
       {3000, 2000, 3, "DCTDecode", jpeg_header(0xC2, 3000, 2000, {0x11, 0x11, 0x11}), 100, 100},
       750u * 500 * 3 + 3000u * 2000 * 3 * 2},
      {"not a JPEG at all", {3000, 2000, 3, "DCTDecode", "kein JPEG"}, 3000u * 2000 * 3},
  };
  std::vector<testkit::ImageSpec> pages;
  for (const auto& c : cases) pages.push_back(c.image);
  TempDir d;
  testkit::write_file(d / "bilder.pdf", testkit::build_image_pdf(pages));
  auto doc = pdf::Document::open(d / "bilder.pdf");
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(doc.load_page(static_cast<int>(i)).image_decode_bytes(220.0f / 72.0f), cases[i].bytes) << cases[i].what;

  testkit::write_text_pdf(d / "text.pdf", {"Nur Text"});
  EXPECT_EQ(pdf::Document::open(d / "text.pdf").load_page(0).image_decode_bytes(220.0f / 72.0f), 0u);
}

// A page holding more text than any page (a small form drawn over and over) is given up
// while it is read, before its text would take gigabytes.
TEST(Pdf, APageWithFarMoreTextThanAnyPageIsGivenUp) {
  TempDir d;
  testkit::write_file(d / "bombe.pdf", testkit::build_text_bomb_pdf(1, 50, 1100 * 1024));
  try {
    const std::string text = pdf::Document::open(d / "bombe.pdf").load_page(0).text();
    ADD_FAILURE() << "read " << text.size() << " bytes";
  } catch (const pdf::PdfError& e) {
    EXPECT_STREQ(e.what(), pdf::kTooMuchPageText);
  }
  // A page just under the bound is read.
  testkit::write_file(d / "dicht.pdf", testkit::build_text_bomb_pdf(1, 1, 200 * 1024));
  EXPECT_GT(pdf::Document::open(d / "dicht.pdf").load_page(0).text().size(), 100u * 1024u);
}
