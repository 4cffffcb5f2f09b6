#pragma once
// Builds real PDF files in code for tests and benchmarks: text pages with a text
// layer, scanned pages (an image of the text and no text layer), files without
// pages, password-protected and damaged files.
#include <filesystem>
#include <string>
#include <vector>

namespace kx::testkit {

struct PageSpec {
  // UTF-8; the ligatures ﬀ ﬁ ﬂ ﬃ ﬄ are written as ligature glyphs, other characters
  // outside Latin-1 as '?'
  std::vector<std::string> lines;
  bool scanned = false;            // image only, no text layer
};

// A picture filling a page of its own (a letter page drawn at `drawn_width` ×
// `drawn_height` points from its lower left corner).
struct ImageSpec {
  int width = 0;
  int height = 0;
  int components = 1;  // 1 grey, 3 RGB
  std::string filter;  // "FlateDecode", "DCTDecode"
  std::string data;    // the stream as stored
  float drawn_width = 612;
  float drawn_height = 792;
  float page_width = 612;
  float page_height = 792;
};
// Text set at its place on a page (points from the lower left corner), in Helvetica.
struct PlacedText {
  float x = 0;
  float y = 0;
  std::string text;
  int size = 24;
};
// A page of `width` × `height` points with the texts set on it, scanned at `dpi` in grey:
// the picture fills a page of the same size.
ImageSpec scanned_placed_text(float width, float height, const std::vector<PlacedText>& texts, float dpi);
// The lines typeset on a letter page and scanned at `dpi`, grey or in colour.
ImageSpec scanned_image(const std::vector<std::string>& lines, float dpi, bool rgb);
std::string build_image_pdf(const std::vector<ImageSpec>& pages);

// The bytes of a PDF with the given pages (an empty list gives a PDF without pages).
std::string build_pdf(const std::vector<PageSpec>& pages);
void write_pdf(const std::filesystem::path& file, const std::vector<PageSpec>& pages);
// Shorthand: one text page per entry, each entry one line.
void write_text_pdf(const std::filesystem::path& file, const std::vector<std::string>& page_texts);
// A text bomb: one compressed form of `form_bytes` of text drawn `draws` times on each of
// `pages` pages; a few kilobytes on disk, tens of megabytes of text on every page.
std::string build_text_bomb_pdf(int pages, int draws, size_t form_bytes);
// A PDF that opens only with the password.
void write_encrypted_pdf(const std::filesystem::path& file, const std::string& text, const std::string& password);
void write_file(const std::filesystem::path& file, const std::string& bytes);
// The whole file, or empty text when it cannot be read.
std::string read_file(const std::filesystem::path& file);

}  // namespace kx::testkit
