// Exercises each cross-built library once, the way the program uses it, and fails
// loudly: a prefix that links but misbehaves under Windows (missing ICU data, no
// built-in PDF fonts, TLS not on Schannel, OpenMP runtime missing, libpq without TLS or
// threads) must not pass.
//
//   deps_smoke [TESSDATA_DIR]   with TESSDATA_DIR, also recognises the rendered PDF page

#include <sqlite3.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <xlsxwriter.h>
#include <tesseract/baseapi.h>
#include <leptonica/allheaders.h>
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <mupdf/fitz.h>
#include <omp.h>
#include <libpq-fe.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Counted rather than acted on at once, so a run goes on to the other libraries after a failed
// check; main turns the total into the exit status.
int failures = 0;

void check(bool ok, const std::string& what, const std::string& detail = {}) {
  std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", what.c_str(), detail.empty() ? "" : ": ",
              detail.c_str());
  if (!ok) ++failures;
}

// Two lower-case digits per byte, the form in which the expected digests in crypto() are written.
std::string hex(const unsigned char* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

void sqlite_fts5() {
  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite open", sqlite3_libversion());
  char* err = nullptr;
  const int rc = sqlite3_exec(db,
                              "CREATE VIRTUAL TABLE pages USING fts5(body);"
                              "INSERT INTO pages VALUES ('Grüße aus Köln'), ('nothing here');",
                              nullptr, nullptr, &err);
  check(rc == SQLITE_OK, "sqlite fts5 table", err ? err : "");
  // SQLite allocated the message, so SQLite must free it; after success it is null, which
  // sqlite3_free accepts.
  sqlite3_free(err);
  // unicode61 folds non-ASCII case too: the upper-case query finds the lower-case word.
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM pages WHERE pages MATCH 'KÖLN'", -1, &st, nullptr);
  const bool row = st && sqlite3_step(st) == SQLITE_ROW;
  // -1 marks a query that could not run, as after a failed table creation, apart from one that ran
  // and found 0 rows.
  const int hits = row ? sqlite3_column_int(st, 0) : -1;
  check(hits == 1, "sqlite fts5 match", std::to_string(hits) + " hit(s)");
  // The statement goes first: sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// A one-page PDF with a non-embedded Base-14 font, so drawing it needs MuPDF's built-in
// fonts and FreeType.
std::string one_page_pdf(const std::string& text) {
  // The text goes into a PDF literal string unescaped, so it must not contain backslashes or
  // unbalanced parentheses.
  const std::string content = "BT /F1 36 Tf 20 40 Td (" + text + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] "
      "/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Noted before the object is appended, because the xref table needs the byte position at which
    // "N 0 obj" begins. Entry i belongs to object i + 1.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // The count includes object 0, the head of the free list, so five objects give "0 6".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // An xref entry must be exactly 20 bytes: 10 digits, blank, 5 digits, blank, "n", blank,
    // newline. Readers find entries by multiplying, so the blank before the newline matters.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// One byte per pixel, rows packed without padding, 0 for black. An empty `gray` means that
// rendering failed, and ocr() then skips recognition.
struct Rendered {
  int w = 0, h = 0;
  std::vector<unsigned char> gray;
};

// Opens the generated PDF from memory, looks for the word in its extracted text, then renders the
// page and returns the pixels for ocr() to read.
Rendered mupdf_pdf(const std::string& word) {
  Rendered out;
  // No locking functions are passed, so this context must stay on one thread.
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  check(ctx != nullptr, "mupdf context", FZ_VERSION);
  if (!ctx) return out;
  const std::string pdf = one_page_pdf(word);
  fz_document* doc = nullptr;
  fz_page* page = nullptr;
  fz_stext_page* text = nullptr;
  fz_buffer* buf = nullptr;
  fz_buffer* txt = nullptr;
  fz_stream* stm = nullptr;
  fz_pixmap* pix = nullptr;
  // fz_try is built on setjmp, after which locals changed inside the block may have lost their
  // values. fz_var preserves them, so that the cleanup sees the real pointers.
  fz_var(doc);
  fz_var(page);
  fz_var(text);
  fz_var(buf);
  fz_var(txt);
  fz_var(stm);
  fz_var(pix);
  // Do not return from inside this block: MuPDF's exception stack would not be unwound. An error
  // jumps to the cleanup below, and pointers not yet assigned are still null there.
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    buf = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(pdf.data()),
                                         pdf.size());
    stm = fz_open_buffer(ctx, buf);
    doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
    check(fz_count_pages(ctx, doc) == 1, "mupdf open pdf", "1 page");
    page = fz_load_page(ctx, doc, 0);
    text = fz_new_stext_page_from_page(ctx, page, nullptr);
    txt = fz_new_buffer_from_stext_page(ctx, text);
    // Copied into a string, since the returned pointer refers to memory of `txt`, which is dropped
    // below.
    const std::string got = fz_string_from_buffer(ctx, txt);
    check(got.find(word) != std::string::npos, "mupdf text", got.substr(0, got.find('\n')));
    // 3x so that the OCR check below gets letters of a readable size.
    pix = fz_new_pixmap_from_page(ctx, page, fz_scale(3, 3), fz_device_gray(ctx), 0);
    out.w = fz_pixmap_width(ctx, pix);
    out.h = fz_pixmap_height(ctx, pix);
    const unsigned char* s = fz_pixmap_samples(ctx, pix);
    const int stride = fz_pixmap_stride(ctx, pix);
    // Source rows are `stride` bytes apart and may be longer than the width; the copy closes that
    // gap. Gray without alpha is one byte per pixel, so x can index it directly.
    out.gray.resize(size_t(out.w) * out.h);
    size_t ink = 0;
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x) {
        out.gray[size_t(y) * out.w + x] = s[size_t(y) * stride + x];
        ink += s[size_t(y) * stride + x] < 128;
      }
    // The page of 300 x 100 points becomes about 900 x 300 pixels at 3x. A missing font would
    // leave it blank with 0 dark pixels, while drawn letters of this size go well past 500.
    check(ink > 500, "mupdf render with built-in font", std::to_string(ink) + " dark pixels");
  }
  fz_always(ctx) {
    // Runs after success and failure alike; the drop functions accept null for whatever was never
    // created.
    fz_drop_pixmap(ctx, pix);
    fz_drop_buffer(ctx, txt);
    fz_drop_stext_page(ctx, text);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
    fz_drop_stream(ctx, stm);
    fz_drop_buffer(ctx, buf);
  }
  fz_catch(ctx) {
    check(false, "mupdf", fz_caught_message(ctx));
    // Discards a half-filled page so that ocr() does not try to read it.
    out = {};
  }
  fz_drop_context(ctx);
  return out;
}

void icu_text() {
  std::string folded;
  icu::UnicodeString::fromUTF8("Straße").foldCase(U_FOLD_CASE_DEFAULT).toUTF8String(folded);
  check(folded == "strasse", "icu case folding", folded);

  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted here.
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  std::string norm;
  if (U_SUCCESS(status))
    nfkc->normalize(icu::UnicodeString::fromUTF8("\xEF\xAC\x81le \xE2\x91\xA0"), status)
        .toUTF8String(norm);  // "ﬁle ①"
  check(U_SUCCESS(status) && norm == "file 1", "icu nfkc", norm + " " + u_errorName(status));

  // The code points are ß, ä and the ligature "fi", whose decomposition is of the compatibility
  // kind.
  check(u_charType(0x00DF) == U_LOWERCASE_LETTER && u_isalpha(0x00E4) &&
            u_getIntPropertyValue(0xFB01, UCHAR_DECOMPOSITION_TYPE) == U_DT_COMPAT,
        "icu character properties");

  // German's standard order is the root one, but its phonebook order (Ä as AE) is a
  // German tailoring: it exists only if the German collation data was kept.
  struct Case {
    const char* locale;
    // Sign of the comparison. In the standard order Ä sorts like A, so the second letters decide
    // and r comes after f: 1. In the phonebook Ä counts as AE, and e comes before f: -1.
    int armel_vs_affe;
  };
  for (const Case& c : {Case{"de", 1}, Case{"de@collation=phonebook", -1}}) {
    // Reset for each locale, as ICU functions do nothing when handed a status that already holds
    // an error.
    status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> coll(icu::Collator::createInstance(icu::Locale(c.locale), status));
    UErrorCode st = U_ZERO_ERROR;
    // Missing data makes ICU fall back to another locale with a mere warning, which U_SUCCESS lets
    // through. Comparing the name of the locale really used exposes that.
    const std::string valid = coll ? coll->getLocale(ULOC_VALID_LOCALE, st).getName() : "";
    const int order = coll ? coll->compare(icu::UnicodeString::fromUTF8("Ärmel"),
                                           icu::UnicodeString::fromUTF8("Affe"))
                           : 0;
    check(U_SUCCESS(status) && valid == c.locale && order == c.armel_vs_affe,
          std::string("icu collation ") + c.locale,
          valid + ", Ärmel vs Affe " + std::to_string(order) + ", " + u_errorName(status));
  }
}

// Compares SHA-256 and PBKDF2 results with known answers for fixed inputs; random bytes have no
// known answer and are only tested for being different.
void crypto() {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest("abc", 3, md, &n, EVP_sha256(), nullptr);
  check(hex(md, n) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "libcrypto sha256");
  unsigned char key[32];
  // One iteration keeps the check quick; a real password would need far more.
  PKCS5_PBKDF2_HMAC("password", 8, reinterpret_cast<const unsigned char*>("salt"), 4, 1,
                    EVP_sha256(), sizeof key, key);
  check(hex(key, sizeof key) ==
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b",
        "libcrypto pbkdf2");
  // Both start as zeros, so a generator that reports success without writing anything leaves them
  // equal and fails.
  unsigned char a[16] = {}, b[16] = {};
  check(RAND_bytes(a, sizeof a) == 1 && RAND_bytes(b, sizeof b) == 1 &&
            hex(a, sizeof a) != hex(b, sizeof b),
        "libcrypto random");
}

void xlsx() {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / "kx-deps-smoke.xlsx";
  // A workbook left by an earlier run could otherwise satisfy the checks below.
  std::filesystem::remove(path);
  lxw_workbook* wb = workbook_new(path.string().c_str());
  lxw_worksheet* ws = wb ? workbook_add_worksheet(wb, "Treffer") : nullptr;
  if (ws) worksheet_write_string(ws, 0, 0, "Straße", nullptr);
  // workbook_close writes the file and also frees the book, so `wb` is not usable afterwards.
  // Without a book, an error code stands in so that the check fails.
  const lxw_error rc = wb ? workbook_close(wb) : LXW_ERROR_CREATING_XLSX_FILE;
  std::ifstream in(path, std::ios::binary);
  // An xlsx file is a ZIP archive and starts with "PK"; the zeros remain if the file cannot be
  // read.
  char magic[2] = {};
  in.read(magic, 2);
  // Windows would refuse to remove the file below while this stream holds it open.
  in.close();
  const auto size = std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
  check(rc == LXW_NO_ERROR && magic[0] == 'P' && magic[1] == 'K' && size > 1000, "xlsxwriter",
        path.string() + ", " + std::to_string(size) + " bytes, " + lxw_strerror(rc));
  std::filesystem::remove(path);
}

// Checks the Tesseract version and a Leptonica allocation in any case; recognition needs language
// data and a rendered page as well.
void ocr(const Rendered& page, const char* tessdata, const std::string& word) {
  tesseract::TessBaseAPI api;
  const std::string version = api.Version();
  // Matches at the start only: "5.3.0" passes, "4.5.1" does not.
  check(version.rfind("5.", 0) == 0, "tesseract api", version);
  // pixCreate rejects a size of 0, so a failed rendering still gets a 1 x 1 image to test the
  // allocation with.
  Pix* pix = pixCreate(page.w > 0 ? page.w : 1, page.h > 0 ? page.h : 1, 8);
  check(pix != nullptr, "leptonica pix", getLeptonicaVersion());
  if (!tessdata || page.gray.empty() || !pix) {
    pixDestroy(&pix);
    return;
  }
  // Set one by one because Leptonica packs pixels into 32-bit words, whose byte order in memory
  // depends on the machine; a plain row copy would scramble them.
  for (int y = 0; y < page.h; ++y)
    for (int x = 0; x < page.w; ++x) pixSetPixel(pix, x, y, page.gray[size_t(y) * page.w + x]);
  if (api.Init(tessdata, "eng") != 0) {
    check(false, "tesseract init", tessdata);
  } else {
    api.SetImage(pix);
    // The caller owns the returned text and must release it with delete[], hence the array form.
    std::unique_ptr<char[]> got(api.GetUTF8Text());
    const std::string text = got ? got.get() : "";
    check(text.find(word) != std::string::npos, "tesseract recognise",
          text.substr(0, text.find('\n')));
    api.End();
  }
  pixDestroy(&pix);
}

void http_client() {
  check(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "curl init");
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  const std::string ssl = v->ssl_version ? v->ssl_version : "";
  std::string protocols;
  bool https = false, other = false;
  // The list ends with a null pointer; curl gives no count.
  for (const char* const* p = v->protocols; *p; ++p) {
    protocols += std::string(*p) + " ";
    const std::string proto = *p;
    https |= proto == "https";
    // HTTP and HTTPS are the only protocols wanted, so a build that also brings, say, ftp fails
    // the check below.
    other |= proto != "http" && proto != "https";
  }
  check(ssl.find("Schannel") != std::string::npos && https && !other, "curl schannel",
        std::string(v->version) + ", " + ssl + ", " + protocols);
  CURL* h = curl_easy_init();
  check(h != nullptr, "curl easy handle");
  curl_easy_cleanup(h);
  curl_global_cleanup();
}

void postgres_client() {
  // The number is major version times 10000 plus minor: 150000 is 15.0.
  check(PQlibVersion() >= 150000, "libpq version", std::to_string(PQlibVersion()));
  check(PQisthreadsafe() == 1, "libpq thread-safe");
  // With a null connection, libpq 15 and later names the TLS library it was built with, so no
  // server is needed.
  const char* tls = PQsslAttribute(nullptr, "library");
  check(tls && std::string(tls) == "OpenSSL", "libpq tls", tls ? tls : "none");
  // Nothing listens on port 1: the attempt must come back as an error through
  // libpq's own socket start-up, not hang or crash.
  PGconn* c = PQconnectdb("host=127.0.0.1 port=1 connect_timeout=5 sslmode=prefer");
  // A failed attempt still returns an object carrying the error. Looking for the address in its
  // message shows that the failure came from contacting this host.
  check(c && PQstatus(c) == CONNECTION_BAD && std::string(PQerrorMessage(c)).find("127.0.0.1") != std::string::npos,
        "libpq refused connection", c ? PQerrorMessage(c) : "no connection object");
  // Needed after a failed connection too, as the object stays allocated until then.
  PQfinish(c);
}

void openmp() {
  // Each thread adds to a private copy, and the copies are summed at the end. The result must be
  // 1000 * 1001 / 2 = 500500 however the loop is divided.
  long sum = 0;
#pragma omp parallel for reduction(+ : sum)
  for (int i = 1; i <= 1000; ++i) sum += i;
  check(sum == 500500, "openmp", std::to_string(omp_get_max_threads()) + " threads");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string word = "Kestrel";
  sqlite_fts5();
  // Must come before ocr(), which reads this page and looks for the same word.
  const Rendered page = mupdf_pdf(word);
  icu_text();
  crypto();
  xlsx();
  // Without an argument the recognition step is left out and does not count as a failure.
  ocr(page, argc > 1 ? argv[1] : nullptr, word);
  http_client();
  postgres_client();
  openmp();
  std::printf("%s: %d failure(s)\n", failures ? "FAILED" : "OK", failures);
  return failures ? 1 : 0;
}
