/*
 * Supports the benchmark modes with timing, statistics, text output, database files, child runs
 * and argument parsing. A measured run passes through two processes: run_child starts this same
 * executable again as a small launcher, measure_child_main forks the real program there, samples
 * its process tree and writes one line of figures, and run_child reads that line back. Both ends
 * must agree on the order and units of those fields. The schema helpers read the word index
 * statement from a scratch database rather than keeping a copy of it. Args records each name that
 * is looked up, so finish belongs after the last lookup.
 */
#include "bench/bench_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "index/sqlite/pdf_index.h"
#include "util/text.h"

// POSIX leaves this declaration to the program; run_child hands it to posix_spawn so that the
// launcher inherits the environment.
extern char** environ;

namespace kx::bench {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes the samples by value because sorting reorders them. The result is one of the samples, with
// no interpolation: for 1, 2, 3, 4 and p = 50 the rank is ceil(0.5 * 4) = 2, which gives 2 and not
// 2.5.
double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
  // p = 0 gives rank 0, which would index before the first sample; the clamp raises it to 1.
  rank = std::clamp<size_t>(rank, 1, samples.size());
  return samples[rank - 1];
}

double median(std::vector<double> samples) { return percentile(std::move(samples), 50); }

// Makes two passes, first fitting the widths and then printing. The headers fix the number of
// columns: surplus cells in a row are dropped and missing ones print as blanks.
void Table::print() const {
  std::vector<size_t> width(headers_.size(), 0);
  auto fit = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size() && i < width.size(); ++i) width[i] = std::max(width[i], text::length(cells[i]));
  };
  fit(headers_);
  for (const auto& r : rows_) fit(r);
  auto numeric = [](const std::string& s) {
    return !s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '+') &&
           s.find_first_of("abcdefghijklmnopqrstuvwxyzA-Z") == std::string::npos;
  };
  auto line = [&](const std::vector<std::string>& cells, bool header) {
    std::string out = " ";
    for (size_t i = 0; i < width.size(); ++i) {
      std::string c = i < cells.size() ? cells[i] : "";
      // Cannot wrap below zero, because fit has already widened the column to hold this cell.
      size_t pad = width[i] - text::length(c);
      bool right = !header && i > 0 && numeric(c);
      out += "  " + (right ? std::string(pad, ' ') + c : c + std::string(pad, ' '));
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    std::cout << out << "\n";
  };
  line(headers_, true);
  // A printed line is one blank plus two blanks and the width for each column. Widths 5 and 3 give
  // 1 + 7 + 5 = 13, so the rule is two blanks and 11 dashes and ends where the last column ends.
  size_t total = 1;
  for (size_t w : width) total += w + 2;
  std::cout << "  " << std::string(total - 2, '-') << "\n";
  for (const auto& r : rows_) line(r, false);
  std::cout << std::flush;
}

// Echoes the command in shell notation. An empty argument is quoted too, since it would otherwise
// vanish from the line.
void print_command_line(int argc, char** argv) {
  std::string cmd;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    bool quote = a.empty() || a.find_first_of(" \t'\"$&|;<>()*?") != std::string::npos;
    if (quote) {
      std::string q = "'";
      // A single quote cannot stand inside single quotes, so the string is closed, an escaped
      // quote added and the string reopened: it's becomes 'it'\''s'.
      for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      a = q + "'";
    }
    cmd += (i ? " " : "") + a;
  }
  std::cout << "$ " << cmd << "\n" << std::flush;
}

void print_heading(const std::string& title) { std::cout << "\n== " << title << " ==\n" << std::flush; }

std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

std::string mib(uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0)); }

std::string grouped(long long n) { return text::group_thousands(n); }

// Any failure of stat, not just a missing file, yields the default state with exists false and
// size 0. The time combines both parts: 5 s and 7 ns give 5000000007.
FileState file_state(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {true, static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

std::string describe(const FileState& s) {
  if (!s.exists) return "absent";
  // The fraction is padded to nine digits, so 5000000007 prints as 5.000000007 and not as 5.7.
  return fmt::format("{} bytes, mtime {}.{:09d}", s.size, s.mtime_ns / 1000000000LL, s.mtime_ns % 1000000000LL);
}

// The companions must go with the main file, because SQLite looks for a log or journal by name
// when it opens a database. fs::remove does not throw for a file that is absent.
void remove_database(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path p = db;
    // Appends to the file name itself; the /= operator would add a path separator.
    p += suffix;
    fs::remove(p);
  }
}

// Counts the write-ahead log as well, since committed pages can still be there before a
// checkpoint. An absent file adds 0.
uint64_t database_bytes(const fs::path& db) {
  uint64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    fs::path p = db;
    p += suffix;
    total += file_state(p).size;
  }
  return total;
}

uint64_t self_peak_rss() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<uint64_t>(ru.ru_maxrss) * 1024;  // kilobytes on Linux
}

namespace {

// Keeps the last four lines: with 10 lines the loop starts at index 6. The size test prevents the
// unsigned subtraction from wrapping on short logs, and a log that cannot be opened gives an empty
// string.
std::string tail_of(const fs::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  // The progress line is only drawn on a terminal, so every line is a whole line.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::string out;
  for (size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i) out += "    | " + lines[i] + "\n";
  return out;
}

}  // namespace

// Linux hands a child the larger of its own peak and the peak of the memory it was
// forked from (the parent's at the time of the fork), so a child spawned from this
// process, which holds corpora and databases, would report at least our size. A
// freshly started launcher is small: it starts the program and reports the figures.
ChildRun run_child(const std::vector<std::string>& argv, const fs::path& log) {
  fs::path result = log;
  result += ".measure";
  // A result left from an earlier run would otherwise be read as this run's figures if the
  // launcher failed before writing.
  fs::remove(result);
  // /proc/self/exe stays valid even when the benchmark was rebuilt while running.
  std::vector<std::string> launcher = {"/proc/self/exe", kMeasureChild, result.string(),
                                       log.string(), "--"};
  launcher.insert(launcher.end(), argv.begin(), argv.end());
  // These pointers refer into the strings of `launcher`, which must therefore stay unchanged until
  // the spawn. The list ends with a null pointer, as exec requires.
  std::vector<char*> args;
  for (const auto& a : launcher) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawn returns the error number itself, so rc and not errno is the one to translate.
  if (rc != 0) throw std::runtime_error("cannot start the launcher: " + std::string(std::strerror(rc)));
  int status = 0;
  // A signal can interrupt the wait; it is simply repeated. The launcher's own status is not
  // examined, because a missing or incomplete result line below already shows that it failed.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  ChildRun run;
  std::ifstream in(result);
  uint64_t rss_kb = 0;
  uint64_t tree_rss_kb = 0, tree_pss_kb = 0, tree_anon_kb = 0, program_anon_kb = 0, helper_anon_kb = 0;
  // The order must match the line written at the end of measure_child_main. A program that could
  // not be executed does not throw here; it comes back with exit code 127.
  if (!(in >> run.exit_code >> run.seconds >> rss_kb >> tree_rss_kb >> tree_pss_kb >> tree_anon_kb >>
        program_anon_kb >> helper_anon_kb >> run.cpu_seconds))
    throw std::runtime_error("the launcher failed for " + argv[0]);
  run.peak_rss = rss_kb * 1024;
  run.tree_rss = tree_rss_kb * 1024;
  run.tree_pss = tree_pss_kb * 1024;
  run.tree_anon = tree_anon_kb * 1024;
  run.program_anon = program_anon_kb * 1024;
  run.helper_anon = helper_anon_kb * 1024;
  run.output_tail = tail_of(log);
  return run;
}

namespace {

struct Resident {
  uint64_t rss = 0, pss = 0, anon = 0;  // kilobytes
};

// Resident memory of `pid`, all 0 when it is gone.
Resident resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Resident r;
  // Reads the first word of a line, a number if the key is wanted, and discards the rest, such as
  // the unit. Keys are compared whole, so longer names that merely begin alike are not counted.
  for (std::string key; in >> key;) {
    uint64_t kb = 0;
    if (key == "Rss:" && in >> kb) r.rss = kb;
    else if (key == "Pss:" && in >> kb) r.pss = kb;
    else if (key == "Anonymous:" && in >> kb) r.anon = kb;
    std::string rest;
    std::getline(in, rest);
  }
  return r;
}

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;
  for (const auto& e : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The program name stands in parentheses and may itself contain blanks or parentheses, so the
    // last one is the reliable end. From "42 (a) b) S 7" the part after it gives state S and
    // parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid) parent_of.emplace_back(static_cast<pid_t>(std::stol(name)), ppid);
  }
  std::vector<pid_t> tree{root};
  // The list grows while it is walked, so children found here are searched for children of their
  // own. It goes by index because push_back can invalidate iterators.
  for (size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, ppid] : parent_of)
      if (ppid == tree[i]) tree.push_back(pid);
  return tree;
}

}  // namespace

int measure_child_main(int argc, char** argv) {
  // kx-bench --measure-child RESULT LOG -- PROGRAM ARGS...
  if (argc < 6 || std::string(argv[4]) != "--") return 2;
  const char* result = argv[2];
  const char* log = argv[3];
  char** program = argv + 5;
  // Started before the fork so that process creation counts towards the time.
  Stopwatch sw;
  // The fork comes before the sampler thread starts, so the child is copied from a process in
  // which this function has not yet added a thread.
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    int out = ::open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    // _exit ends the child at once, without flushing buffers or running exit handlers inherited
    // from the launcher. 127 is the shell's customary code for a command that cannot be run.
    if (out < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execv(program[0], program);
    _exit(127);
  }
  std::atomic<bool> ended{false};
  // Written by the sampler alone while it runs and read here only after join, so they need no
  // lock; just `ended` is shared at the same time and is atomic.
  uint64_t tree_rss = 0, tree_pss = 0, tree_anon = 0, program_anon = 0, helper_anon = 0;
  // Samples roughly every 20 ms, so a shorter peak can be missed. Each maximum is kept separately,
  // which means that the peaks of tree_rss and tree_pss may come from different moments.
  std::thread sampler([&] {
    while (!ended) {
      Resident sum;
      for (pid_t p : process_tree(pid)) {
        const Resident r = resident_kb(p);
        sum.rss += r.rss;
        sum.pss += r.pss;
        sum.anon += r.anon;
        if (p == pid) program_anon = std::max(program_anon, r.anon);
        else helper_anon = std::max(helper_anon, r.anon);
      }
      tree_rss = std::max(tree_rss, sum.rss);
      tree_pss = std::max(tree_pss, sum.pss);
      tree_anon = std::max(tree_anon, sum.anon);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int status = 0;
  rusage ru{};
  // wait4 reaps the program and returns its resource usage in the same step, which a later waitpid
  // could not supply.
  while (wait4(pid, &status, 0, &ru) < 0)
    if (errno != EINTR) return 1;
  // Taken before the join, so that the sampler's last pause is not charged to the program.
  const double seconds = sw.seconds();
  ended = true;
  sampler.join();
  std::ofstream(result) << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << " " << fmt::format("{:.6f}", seconds)
                        << " " << ru.ru_maxrss << " " << tree_rss << " " << tree_pss << " " << tree_anon << " "
                        << program_anon << " " << helper_anon << " "
                        << fmt::format("{:.3f}", static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                                                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6)
                        << "\n";
  return 0;
}

namespace {

// Lets PdfIndex create a scratch database and reads the stored statement from it; the result is
// empty if there is no such table.
std::string program_fts_statement(const fs::path& work) {
  const fs::path probe = work / "schema-probe.db";
  remove_database(probe);
  std::string sql;
  {
    // The inner block closes the statement, the connection and the index before the files are
    // removed.
    index::PdfIndex idx(probe);
    auto c = idx.connect();
    auto st = c.prepare("SELECT sql FROM sqlite_master WHERE name = 'pdf_fts'");
    if (st.step()) sql = st.text(0);
  }
  remove_database(probe);
  return sql;
}

// Matches the option with its leading comma, so that removing it leaves a valid list. Group 1
// holds the value: 1 2 from , prefix='1 2'. The expression is compiled once, at first use.
const std::regex& prefix_option() {
  static const std::regex re(R"(,\s*prefix\s*=\s*'([^']*)')", std::regex::icase);
  return re;
}

}  // namespace

std::string fts_statement_with_prefix(const fs::path& work, const std::string& prefixes) {
  const std::string sql = program_fts_statement(work);
  const std::string replacement = prefixes.empty() ? "" : ", prefix='" + prefixes + "'";
  std::string changed = std::regex_replace(sql, prefix_option(), replacement);
  // An unchanged statement is acceptable only if it already contains the requested option.
  // Otherwise nothing was there to replace, and a benchmark would compare the same index with
  // itself.
  if (changed == sql && !prefixes.empty() && sql.find(replacement) == std::string::npos)
    throw std::runtime_error("the word index has no prefix option to replace: " + sql);
  if (changed == sql && prefixes.empty()) throw std::runtime_error("the word index has no prefix option: " + sql);
  return changed;
}

std::string program_prefix_option(const fs::path& work) {
  const std::string sql = program_fts_statement(work);
  std::smatch m;
  if (std::regex_search(sql, m, prefix_option())) return m[1].str();
  return "";
}

fs::path cli_path(const std::optional<std::string>& override_path) {
  if (override_path) return *override_path;
  // An empty KX_CLI counts as unset.
  if (const char* env = std::getenv("KX_CLI"); env && *env) return env;
#ifdef KX_CLI_PATH
  return KX_CLI_PATH;
#else
  throw std::runtime_error("path of kestrelynx-cli unknown: pass --cli PATH");
#endif
}

// Parsing begins at `first`. Names keep their dashes, and an argument with a single dash is
// positional.
Args::Args(int argc, char** argv, int first, const std::vector<std::string>& switches) {
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      positional_.push_back(a);
      continue;
    }
    // Splits at the first equals sign, so --a=b=c gives the value b=c.
    if (auto eq = a.find('='); eq != std::string::npos) {
      options_.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    } else if (std::find(switches.begin(), switches.end(), a) != switches.end()) {
      options_.emplace_back(a, "");
    } else {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      options_.emplace_back(a, argv[++i]);
    }
  }
}

// Notes the name even when the option is absent, which is what finish relies on. If an option is
// repeated, the last one wins.
std::optional<std::string> Args::value(const std::string& name) {
  used_.push_back(name);
  std::optional<std::string> v;
  for (const auto& [n, val] : options_)
    if (n == name) v = val;
  return v;
}

long Args::number(const std::string& name, long fallback) {
  auto v = value(name);
  if (!v) return fallback;
  // Accepts grouped digits: 10,000 and 10_000 both become 10000. Trailing characters are caught by
  // comparing `used` with the length, and text without a leading number makes stol throw.
  std::string digits;
  for (char c : *v)
    if (c != ',' && c != '_' && c != '.') digits += c;
  size_t used = 0;
  long n = std::stol(digits, &used);
  if (used != digits.size()) throw std::invalid_argument(name + " wants a whole number, not " + *v);
  return n;
}

bool Args::flag(const std::string& name) { return value(name).has_value(); }

void Args::finish() const {
  for (const auto& [n, v] : options_)
    if (std::find(used_.begin(), used_.end(), n) == used_.end()) throw std::invalid_argument("unknown option " + n);
}

index::IndexOptions plain_options() {
  index::IndexOptions opt;
  opt.ocr = false;
  opt.batch_limit = 0;
  opt.scan_limit = 0;
  opt.delay_ms = 0;
  return opt;
}

}  // namespace kx::bench
