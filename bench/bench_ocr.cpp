// ocr CORPUS_DIR: what a scanned page costs, rendering against recognition, and
// whether each thread loads its engine once.
#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <unordered_set>

#include "bench/bench_util.h"
#include "bench/corpus.h"
#include "bench/modes.h"
#include "index/scan.h"
#include "ocr/ocr.h"
#include "pdf/pdf.h"
#include "util/text.h"

namespace kx::bench {

namespace {

// A page to recognise, named by file and zero-based index so that any thread can open it for
// itself; the table prints the index plus one.
struct ScannedPage {
  fs::path file;
  int index = 0;
};

// Every page without a text layer, then `wanted` of them spread evenly over the
// corpus, so that German and English documents both come up.
std::vector<ScannedPage> find_scanned_pages(const fs::path& corpus, size_t wanted) {
  // Collects all candidates before choosing, so the text of the whole corpus is read once, outside
  // any timing.
  std::vector<ScannedPage> all;
  for (const auto& p : index::iter_pdf_files(corpus)) {
    // A file that raises PdfError is passed over without a message; pages found in it before the
    // error stay in the list.
    try {
      pdf::Document doc = pdf::Document::open(p);
      const int n = doc.page_count();
      for (int i = 0; i < n; ++i)
        if (doc.load_page(i).text().empty()) all.push_back({p, i});
    } catch (const pdf::PdfError&) {
    }
  }
  // Past this point there are more pages than wanted, so the step below is greater than one and no
  // page is picked twice.
  if (all.size() <= wanted) return all;
  std::vector<ScannedPage> out;
  // Multiplying before dividing keeps the spread even in whole numbers: for 30 pages and 12
  // wanted, k = 0, 1, 2 and 11 give the indexes 0, 2, 5 and 27.
  for (size_t k = 0; k < wanted; ++k) out.push_back(all[k * all.size() / wanted]);
  return out;
}

// Share of the recognised words (4 letters or more) that the generator can write.
double vocabulary_hits(const std::string& ocr_text, const std::unordered_set<std::string>& vocab, long& words) {
  // `words` is a second result and is set anew on each call. For "Die Rechnung 2024 liegt", "Die"
  // is too short and the digits only separate, so `words` is 2; if only "Rechnung" is known, the
  // share is 0.5.
  long found = 0;
  words = 0;
  std::u32string word;
  // Ends the current word, counting it only if long enough. Clearing it even when it is too short
  // keeps its letters out of the next word.
  auto flush = [&] {
    if (word.size() >= 4) {
      ++words;
      if (vocab.count(text::casefold(text::to_utf8(word)))) ++found;
    }
    word.clear();
  };
  // Goes by code points, not bytes, so an umlaut counts as one letter and does not split a word.
  for (char32_t c : text::to_u32(ocr_text)) {
    if (u_isalpha(static_cast<UChar32>(c))) word.push_back(c);
    else flush();
  }
  // Counts a word that runs up to the end of the text, where no separator follows to end it.
  flush();
  return words ? static_cast<double>(found) / static_cast<double>(words) : 0.0;
}

}  // namespace

// Measures the pages on this thread first, then on new threads, and compares the engine counter
// around each stage. Returns 1 when there is no tessdata or no page to recognise; otherwise 0,
// even if the engine check prints "NO".
int ocr_mode(int argc, char** argv) {
  Args args(argc, argv, 2);
  // The lower bound is applied before the cast, since a negative number would turn into a huge
  // size_t.
  const size_t wanted = static_cast<size_t>(std::max(1L, args.number("--pages", 12)));
  const long threads = std::max(1L, args.number("--threads", 2));
  const std::string lang = args.value("--lang").value_or("deu+eng");
  args.finish();
  if (args.positional().size() != 1) throw std::invalid_argument("ocr needs CORPUS_DIR");
  const fs::path corpus = fs::absolute(args.positional()[0]);

  print_command_line(argc, argv);
  const char* omp_limit = std::getenv("OMP_THREAD_LIMIT");
  std::cout << "OMP_THREAD_LIMIT=" << (omp_limit ? omp_limit : "(unset)") << "\n";
  ocr::Discovery d = ocr::find_tesseract({});
  std::cout << fmt::format("tessdata: {}, languages {}, {} dpi\n", d.tessdata.value_or("NOT FOUND"), lang,
                           ocr::kOcrDpi);
  if (!d.tessdata) return 1;
  const std::vector<ScannedPage> pages = find_scanned_pages(corpus, wanted);
  if (pages.empty()) {
    std::cout << "no page without text found in " << corpus.string() << "\n";
    return 1;
  }
  const auto vocab_list = sample_vocabulary(7, 4000);
  const std::unordered_set<std::string> vocab(vocab_list.begin(), vocab_list.end());

  print_heading(fmt::format("{} scanned pages, one thread", pages.size()));
  // Must be read before the first extract_text call of this function, or the engine loaded by it
  // would be missing from the difference.
  const long engines_before = ocr::engines_created();
  Table t({"#", "file", "page", "render ms", "extract_text ms", "ratio", "chars", "words", "known words"});
  std::vector<double> render_ms, ocr_ms;
  double first_ocr_ms = 0, first_again_ms = 0;
  int pix_w = 0, pix_h = 0;
  Stopwatch total;
  for (size_t k = 0; k < pages.size(); ++k) {
    pdf::Document doc = pdf::Document::open(pages[k].file);
    pdf::Page page = doc.load_page(pages[k].index);
    Stopwatch rs;
    // PDF units are 1/72 inch, so dpi / 72 is the scale; 144 dpi would be 2.0. extract_text is
    // given the page and not this pixmap, so the two times are measured independently.
    pdf::Pixmap pix = page.render(static_cast<float>(ocr::kOcrDpi) / 72.0f, true);
    const double r = rs.ms();
    Stopwatch os;
    auto [txt, by_ocr] = ocr::extract_text(page, true, lang, {});
    const double o = os.ms();
    ocr_ms.push_back(o);
    if (k == 0) {
      // The same page once more: the difference is what loading the engine costs.
      first_ocr_ms = o;
      Stopwatch again;
      (void)ocr::extract_text(page, true, lang, {});
      first_again_ms = again.ms();
    }
    render_ms.push_back(r);
    long words = 0;
    double known = vocabulary_hits(txt, vocab, words);
    std::string name = pages[k].file.filename().string();
    // Cut by characters so that no UTF-8 sequence is split: 33 of them plus the ellipsis make 34.
    if (text::length(name) > 34) name = text::to_utf8(text::to_u32(name).substr(0, 33)) + "…";
    t.row({std::to_string(k + 1), name, std::to_string(pages[k].index + 1), fixed(r, 1), fixed(o, 1),
           fixed(o / r, 1) + "x", std::to_string(txt.size()), std::to_string(words),
           fixed(100.0 * known, 1) + " %" + (by_ocr ? "" : " (no OCR!)")});
    // Overwritten for each page, so the size printed below is that of the last one.
    pix_w = pix.width;
    pix_h = pix.height;
  }
  // The repeat of page 1 ran while `total` was counting and is taken out, so that each page counts
  // once in the rate.
  const double one_thread_s = total.seconds() - first_again_ms / 1000.0;
  const long engines_after = ocr::engines_created();
  t.print();
  std::cout << fmt::format("  gray pixmap at {} dpi: {} x {} pixels\n", ocr::kOcrDpi, pix_w, pix_h);

  print_heading(fmt::format("the same pages on {} new threads", threads));
  const long engines_before_mt = ocr::engines_created();
  Stopwatch mt;
  {
    std::vector<std::thread> pool;
    // `w` is captured by copy because the loop changes it while the threads already run; the rest
    // is shared by reference and only read.
    for (long w = 0; w < threads; ++w)
      pool.emplace_back([&, w] {
        // Each worker takes every `threads`-th page from its own start, so no lock or shared
        // counter is needed: with 2 threads and 5 pages, one takes 0, 2, 4 and the other 1, 3.
        // Each opens its own document, so no PDF object crosses threads.
        for (size_t k = static_cast<size_t>(w); k < pages.size(); k += static_cast<size_t>(threads)) {
          pdf::Document doc = pdf::Document::open(pages[k].file);
          pdf::Page page = doc.load_page(pages[k].index);
          (void)ocr::extract_text(page, true, lang, {});
        }
      });
    // All workers must be joined before `pool` goes out of scope, as destroying a running
    // std::thread ends the program; the time is read only after that.
    for (auto& th : pool) th.join();
  }
  const double mt_s = mt.seconds();
  const long engines_after_mt = ocr::engines_created();

  print_heading("summary");
  Table s({"figure", "value"});
  s.row({"render at 220 dpi, median ms", fixed(median(render_ms), 1)});
  s.row({"extract_text, median ms", fixed(median(ocr_ms), 0)});
  s.row({"extract_text, p95 ms", fixed(percentile(ocr_ms, 95), 0)});
  s.row({"extract_text / render (medians)", fixed(median(ocr_ms) / median(render_ms), 1) + "x"});
  s.row({"page 1 with engine load / again, ms", fmt::format("{:.0f} / {:.0f}", first_ocr_ms, first_again_ms)});
  // The first call minus its repeat on the same page: 1500 ms and then 900 ms would give about 600
  // ms for loading.
  s.row({"engine load, approx. ms", fixed(first_ocr_ms - first_again_ms, 0)});
  s.row({"pages/s, one thread", fixed(static_cast<double>(pages.size()) / one_thread_s, 2)});
  s.row({fmt::format("pages/s, {} threads", threads), fixed(static_cast<double>(pages.size()) / mt_s, 2)});
  s.row({"engines created, one thread (before -> after)",
         fmt::format("{} -> {} (+{})", engines_before, engines_after, engines_after - engines_before)});
  s.row({fmt::format("engines created, {} threads (before -> after)", threads),
         fmt::format("{} -> {} (+{})", engines_before_mt, engines_after_mt, engines_after_mt - engines_before_mt)});
  s.print();
  // The first stage may add just one engine for all its pages. In the second, a worker without a
  // page never needs one, so 8 threads on 5 pages must add 5, not 8.
  const bool once_per_thread = engines_after - engines_before == 1 &&
                               engines_after_mt - engines_before_mt == std::min<long>(threads, static_cast<long>(pages.size()));
  std::cout << fmt::format("  engine loaded once per thread: {}\n", once_per_thread ? "yes" : "NO");
  return 0;
}

}  // namespace kx::bench
