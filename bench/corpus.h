#pragma once
// Synthetic office documents for the benchmarks: German and English invoices,
// delivery notes, offers, reminders, contracts, notices, letters and minutes,
// laid out in the folder trees a small firm keeps (Kunden/<Name>/<Jahr>/...).
// Everything is derived from one seed with our own generator, so a corpus is the
// same byte for byte on every machine and standard library.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kx::bench {

namespace fs = std::filesystem;

// xoshiro256** seeded through splitmix64.
class Rng {
 public:
  explicit Rng(uint64_t seed);
  uint64_t next();
  // Uniform in [0, n); n > 0.
  uint64_t below(uint64_t n);
  // Uniform in [lo, hi], both included.
  int between(int lo, int hi);
  // Uniform in [0, 1).
  double unit();
  bool chance(double p) { return unit() < p; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(below(v.size()))];
  }

 private:
  uint64_t s_[4];
};

struct Document {
  std::vector<std::string> folders;            // relative folder, one name per level
  std::string filename;                        // with ".pdf"
  std::vector<std::vector<std::string>> pages; // lines of each page, at most 32 of up to 70 characters
  bool english = false;
};

class TextGen {
 public:
  explicit TextGen(uint64_t seed);
  // One document of the given number of pages (at least 1).
  Document document(int pages);
  Rng& rng() { return rng_; }

 private:
  Rng rng_;
  long serial_ = 0;  // keeps document numbers, and so file names, unique
};

// Folder names for benchmarks that need a fixed number of distinct top folders.
std::string top_folder_name(int index);

// Where the search benchmarks put document `f` of `files`: under one of `top_folders`
// top folders below `root`, each top folder's files contiguous in writing order, as the
// walk of an indexing run leaves them.
std::string archive_path(const std::string& root, long f, long files, int top_folders, const Document& doc);
// The text of page `p` (from 0): its lines, each ended by a line break.
std::string page_text(const Document& doc, int p);

// A word that occurs on about one page in fifty thousand.
inline constexpr const char* kRareWord = "Zollabfertigungsbescheinigung";

struct CorpusOptions {
  long files = 973;
  int min_pages = 1;
  int max_pages = 60;
  double scanned_share = 0.03;
  uint64_t seed = 1;
};

struct CorpusSummary {
  long files = 0;
  long pages = 0;
  long scanned_pages = 0;
  uint64_t bytes = 0;
};

// Page counts lean towards short documents: with 1-60 the mean is about 25.
int draw_page_count(Rng& rng, int min_pages, int max_pages);

// Writes the corpus below `out` (created if missing). `progress` is called after every file.
CorpusSummary generate_corpus(const fs::path& out, const CorpusOptions& options,
                              void (*progress)(long done, long total) = nullptr);

// Every word (case-folded, letters only, at least 4 letters) the generator can
// write, sampled from many documents; used to judge OCR output.
std::vector<std::string> sample_vocabulary(uint64_t seed, int documents);

}  // namespace kx::bench
