/*
 * Builds PDF files as strings, object by object, and writes them to disk. The builders collect
 * object bodies in a vector, where position plus one is the object number, and hand it to
 * assemble, which fills in the page tree and adds the cross-reference table and trailer. Pages
 * that should look scanned take a detour: a text PDF is built, drawn to pixels through a temporary
 * file, compressed and embedded as a picture, so they carry no text layer. The encrypted variant
 * has MuPDF rewrite a plain file instead.
 */
#include "tests/support/pdf_builder.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "pdf/pdf.h"
#include "platform/u8path.h"
#include "util/text.h"

namespace kx::testkit {

namespace fs = std::filesystem;

namespace {

// Codes 1-6 of the font's encoding name the glyphs that typesetting programs use for
// ligatures and for a soft hyphen, so the text layer holds them as such characters.
unsigned char code_of(char32_t c) {
  switch (c) {
    case 0xFB00: return 1;  // ff
    case 0xFB01: return 2;  // fi
    case 0xFB02: return 3;  // fl
    case 0xFB03: return 4;  // ffi
    case 0xFB04: return 5;  // ffl
    case 0x00AD: return 6;  // soft hyphen
    // Other characters below 256 keep their number, so "ä" (U+00E4) becomes 228; higher ones, such
    // as the euro sign U+20AC, turn into a question mark.
    default: return c < 256 ? static_cast<unsigned char>(c) : '?';
  }
}

std::string pdf_string(const std::string& utf8) {
  std::string out = "(";
  for (char32_t c : text::to_u32(utf8)) {
    unsigned char b = code_of(c);
    // A bare bracket or backslash could end the string early or start an escape.
    if (b == '(' || b == ')' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b < 32 || b > 126) {
      // Three octal digits each time: "ä" becomes \344, the fi ligature \002. A shorter escape
      // would swallow a digit that follows it in the text.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", b);
      out += buf;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out + ")";
}

std::string text_content(const std::vector<std::string>& lines) {
  std::string s;
  int y = 760;
  for (const auto& line : lines) {
    // BT resets the text position, so Td gives a place on the page here, not a step from the
    // previous line.
    s += "BT /F1 14 Tf 56 " + std::to_string(y) + " Td " + pdf_string(line) + " Tj ET\n";
    y -= 22;
  }
  return s;
}

std::string deflate(const std::vector<unsigned char>& data) {
  // The buffer starts at the worst-case size; compress2 then sets len to the bytes really written
  // and the resize cuts off the rest.
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &len, data.data(), static_cast<uLong>(data.size()), 6) != Z_OK)
    throw std::runtime_error("zlib");
  out.resize(len);
  return out;
}

// Pixels as zlib data, 8 bits per component, rows without padding. The component count is not
// kept, so the caller has to pass image_object the one the picture was drawn with.
struct Image {
  int width, height;
  std::string flate;
};

// The first page of a PDF drawn as pixels by MuPDF, ready to embed as a picture.
Image scan_pdf(const std::string& bytes, float dpi, bool rgb) {
  // Process id and address of the argument keep parallel test processes and simultaneous calls on
  // different strings from sharing a file.
  fs::path tmp = fs::temp_directory_path() / ("kx-scan-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(reinterpret_cast<uintptr_t>(&bytes)) + ".pdf");
  write_file(tmp, bytes);
  pdf::Pixmap pix;
  {
    auto doc = pdf::Document::open(tmp);
    // PDF units are 1/72 inch: at 200 dpi a 612 by 792 page becomes 1700 by 2200 pixels.
    pix = doc.load_page(0).render(dpi / 72.0f, !rgb);
  }
  // The block above has closed the document by now; Windows would not delete a file still open.
  fs::remove(tmp);
  // A pixmap row may be longer in memory (stride) than its pixels. Only the pixel bytes are
  // copied, because a PDF image has no room for padding between rows.
  const size_t row = static_cast<size_t>(pix.width) * static_cast<size_t>(pix.components);
  std::vector<unsigned char> rows;
  rows.reserve(row * static_cast<size_t>(pix.height));
  for (int y = 0; y < pix.height; ++y)
    rows.insert(rows.end(), pix.samples.begin() + static_cast<long>(y) * pix.stride,
                pix.samples.begin() + static_cast<long>(y) * pix.stride + static_cast<long>(row));
  return {pix.width, pix.height, deflate(rows)};
}

// The text page drawn as pixels.
Image render_lines(const std::vector<std::string>& lines, float dpi, bool rgb) {
  // The page is built with scanned off, which ends the circle build_pdf, scan_of, render_lines,
  // build_pdf after one round.
  return scan_pdf(build_pdf({PageSpec{lines, false}}), dpi, rgb);
}

Image scan_of(const std::vector<std::string>& lines) { return render_lines(lines, 200.0f, false); }

// The data must already be encoded the way the filter name says. Length counts the data alone,
// without the line break before endstream.
std::string image_object(int width, int height, int components, const std::string& filter, const std::string& data) {
  return "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " + std::to_string(height) +
         " /ColorSpace " + (components == 3 ? "/DeviceRGB" : "/DeviceGray") + " /BitsPerComponent 8 /Filter /" +
         filter + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Objects 1 (catalog) and 2 (page tree, filled in here) onwards as a file.
std::string assemble(std::vector<std::string> objs, const std::string& kids, size_t page_count) {
  // Overwrites the second entry, so callers must leave a placeholder there and put the catalog
  // first.
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_count) + " >>";
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Offsets count bytes from the start of the file. The header takes 15, so object 1 begins at
    // 15.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // The extra entry is object 0, the head of the free list, which the format requires.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char buf[32];
    // Readers find entries by position, so each must be exactly 20 bytes, the space before the
    // line break included.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace

std::string build_pdf(const std::vector<PageSpec>& pages) {
  std::vector<std::string> objs;  // object i+1
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back("");  // pages, filled below
  // The Differences list starts at code 1 and must stay in the order of the numbers code_of
  // returns.
  objs.push_back(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Type /Encoding /BaseEncoding "
      "/WinAnsiEncoding /Differences [1 /ff /fi /fl /ffi /ffl /sfthyphen] >> >>");
  std::string kids;
  for (const auto& page : pages) {
    std::string content, resources = "/Font << /F1 3 0 R >>";
    if (page.scanned) {
      Image img = scan_of(page.lines);
      objs.push_back(image_object(img.width, img.height, 1, "FlateDecode", img.flate));
      // The size right after a push is the number of the object just added. The first scanned page
      // gives image 4, content 5, page 6; a text page gives only content 4 and page 5.
      resources = "/XObject << /Im1 " + std::to_string(objs.size()) + " 0 R >>";
      // An image fills a unit square; the matrix stretches it over the whole page.
      content = "q 612 0 0 792 0 0 cm /Im1 Do Q\n";
    } else {
      content = text_content(page.lines);
    }
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    size_t content_id = objs.size();
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << " + resources +
                   " >> /Contents " + std::to_string(content_id) + " 0 R >>");
    kids += std::to_string(objs.size()) + " 0 R ";
  }
  return assemble(std::move(objs), kids, pages.size());
}

// The form is stored once but drawn on every page as often as asked: 2 pages with 3 draws make a
// reader work through six times form_bytes of text, while the file grows only by short page
// objects.
std::string build_text_bomb_pdf(int pages, int draws, size_t form_bytes) {
  // One form of many short lines of text, stored compressed: a few kilobytes on disk.
  std::string form;
  // Every line set at the same place on the page: all of it is text the page holds.
  const std::string line = "1 0 0 1 20 400 Tm (Kestrelynx Textbombe 0123456789 abcdefghijklmnopqrstuvwxyz) Tj ";
  form.reserve(form_bytes + line.size() + 64);
  form = "BT /F1 4 Tf ";
  while (form.size() < form_bytes) form += line;
  // The loop stops at the first full line that reaches form_bytes, so the unpacked form is
  // slightly larger than asked.
  form += "ET";
  const std::string packed = deflate(std::vector<unsigned char>(form.begin(), form.end()));
  std::vector<std::string> objs{"<< /Type /Catalog /Pages 2 0 R >>", "",
                                "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  objs.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                 "/Filter /FlateDecode /Length " + std::to_string(packed.size()) + " >>\nstream\n" + packed +
                 "\nendstream");
  const size_t form_id = objs.size();
  std::string content;
  for (int i = 0; i < draws; ++i) content += "/Fm1 Do\n";
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    const size_t content_id = objs.size();
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Fm1 " +
                   std::to_string(form_id) + " 0 R >> >> /Contents " + std::to_string(content_id) + " 0 R >>");
    kids += std::to_string(objs.size()) + " 0 R ";
  }
  return assemble(std::move(objs), kids, static_cast<size_t>(pages));
}

// The page and drawn sizes are not set here and stay at the defaults of ImageSpec.
ImageSpec scanned_image(const std::vector<std::string>& lines, float dpi, bool rgb) {
  Image img = render_lines(lines, dpi, rgb);
  return {img.width, img.height, rgb ? 3 : 1, "FlateDecode", std::move(img.flate)};
}

// Positions and sizes are in points, measured from the lower left corner to the baseline. The
// result is drawn at the full page size given, so the text keeps its place in the picture.
ImageSpec scanned_placed_text(float width, float height, const std::vector<PlacedText>& texts, float dpi) {
  std::string content;
  for (const auto& t : texts)
    content += "BT /F1 " + std::to_string(t.size) + " Tf " + std::to_string(t.x) + " " + std::to_string(t.y) +
               " Td " + pdf_string(t.text) + " Tj ET\n";
  const std::string font =
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Type /Encoding /BaseEncoding "
      "/WinAnsiEncoding >> >>";
  char media[64];
  std::snprintf(media, sizeof media, "[0 0 %.2f %.2f]", width, height);
  // The references to objects 3, 4 and 5 are written out, so the order of this list must not
  // change.
  const std::string bytes = assemble(
      {"<< /Type /Catalog /Pages 2 0 R >>", "", font,
       "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
       "<< /Type /Page /Parent 2 0 R /MediaBox " + std::string(media) +
           " /Resources << /Font << /F1 3 0 R >> >> /Contents 4 0 R >>"},
      "5 0 R ", 1);
  Image img = scan_pdf(bytes, dpi, false);
  return {img.width, img.height, 1, "FlateDecode", std::move(img.flate), width, height, width, height};
}

std::string build_image_pdf(const std::vector<ImageSpec>& pages) {
  std::vector<std::string> objs{"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (const auto& page : pages) {
    // Each page adds three objects: image 3, content 4 and page 5, then 6, 7 and 8.
    objs.push_back(image_object(page.width, page.height, page.components, page.filter, page.data));
    const size_t image_id = objs.size();
    char cm[96];
    // The picture starts at the lower left corner and may be smaller than the page: drawn at 306
    // by 396 on 612 by 792, it covers a quarter.
    std::snprintf(cm, sizeof cm, "q %.2f 0 0 %.2f 0 0 cm /Im1 Do Q\n", page.drawn_width, page.drawn_height);
    const std::string content = cm;
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    const size_t content_id = objs.size();
    char media[64];
    std::snprintf(media, sizeof media, "[0 0 %.2f %.2f]", page.page_width, page.page_height);
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox " + std::string(media) +
                   " /Resources << /XObject << /Im1 " + std::to_string(image_id) + " 0 R >> >> /Contents " +
                   std::to_string(content_id) + " 0 R >>");
    kids += std::to_string(objs.size()) + " 0 R ";
  }
  return assemble(std::move(objs), kids, pages.size());
}

void write_file(const fs::path& file, const std::string& bytes) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  // Binary mode matters on Windows, where text mode would lengthen line breaks and shift the
  // offsets in the cross-reference table.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed open leaves the stream in error too, so this check covers it.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_pdf(const fs::path& file, const std::vector<PageSpec>& pages) { write_file(file, build_pdf(pages)); }

void write_text_pdf(const fs::path& file, const std::vector<std::string>& page_texts) {
  std::vector<PageSpec> pages;
  // Each text is one line on its own page; a line break inside it is escaped as \012 and starts no
  // new line.
  for (const auto& t : page_texts) pages.push_back(PageSpec{{t}, false});
  write_pdf(file, pages);
}

void write_encrypted_pdf(const fs::path& file, const std::string& text, const std::string& password) {
  fs::path plain = file;
  plain += ".plain";
  write_text_pdf(plain, {text});
  fz_context* ctx = pdf::thread_context();
  pdf_document* doc = nullptr;
  // MuPDF reports errors by longjmp; without this mark the cleanup could see an old value of doc.
  fz_var(doc);
  volatile bool ok = true;
  fz_try(ctx) {
    doc = pdf_open_document(ctx, platform::u8text(plain).c_str());
    pdf_write_options opts = pdf_default_write_options;
    opts.do_encrypt = PDF_ENCRYPT_AES_128;
    // All permission bits set: only opening the file is restricted.
    opts.permissions = -1;
    fz_strlcpy(opts.upwd_utf8, password.c_str(), sizeof opts.upwd_utf8);
    // The owner password differs from the user password: "abc" gives "abc-owner".
    fz_strlcpy(opts.opwd_utf8, (password + "-owner").c_str(), sizeof opts.opwd_utf8);
    pdf_save_document(ctx, doc, platform::u8text(file).c_str(), &opts);
  }
  // Runs after success and failure alike; doc is still null if opening failed, which MuPDF
  // accepts.
  fz_always(ctx) { pdf_drop_document(ctx, doc); }
  fz_catch(ctx) { ok = false; }
  fs::remove(plain);
  // Thrown only here, after MuPDF's blocks have ended and the plain copy is gone, since a C++
  // exception must not leave an fz_try block.
  if (!ok) throw std::runtime_error("encrypting the fixture failed");
}

}  // namespace kx::testkit
