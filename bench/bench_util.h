#pragma once
// Timing, tables, file states and child processes for the benchmark modes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "index/sqlite/pdf_index.h"

namespace kx::bench {

namespace fs = std::filesystem;

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  double ms() const { return seconds() * 1000.0; }

 private:
  std::chrono::steady_clock::time_point start_;
};

// CPU time of the calling thread; unlike wall time it barely moves when other
// programs share the cores.
double thread_cpu_seconds();

// Nearest-rank percentile (p in 0..100) of unsorted samples; 0 for none.
double percentile(std::vector<double> samples, double p);
double median(std::vector<double> samples);

// A plain text table, columns sized to their widest cell, numbers right-aligned.
class Table {
 public:
  explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void print() const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

void print_command_line(int argc, char** argv);
void print_heading(const std::string& title);

std::string fixed(double v, int decimals);
std::string mib(uint64_t bytes);
std::string grouped(long long n);

struct FileState {
  bool exists = false;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};
FileState file_state(const fs::path& p);
std::string describe(const FileState& s);

// Removes the database and its -wal and -shm companions.
void remove_database(const fs::path& db);
uint64_t database_bytes(const fs::path& db);

// Peak resident set of this process so far, in bytes.
uint64_t self_peak_rss();

struct ChildRun {
  int exit_code = -1;        // -1 when killed by a signal
  double seconds = 0;        // from spawn to reaping, so process start and exit count
  uint64_t peak_rss = 0;     // bytes, from wait4
  // Peaks of the whole process tree (the program and the helpers it starts), sampled:
  // resident memory summed (shared pages counted in each process) and proportional
  // (shared pages divided among the processes that share them).
  uint64_t tree_rss = 0, tree_pss = 0;
  // Anonymous resident memory (the process's own, without mapped files such as the
  // database), sampled: the tree summed, the program alone, the largest other process.
  uint64_t tree_anon = 0, program_anon = 0, helper_anon = 0;
  double cpu_seconds = 0;    // user and system time of the program and every child it reaped
  std::string output_tail;   // last lines of stdout and stderr
};
// Runs the program (argv[0] is its path) with stdout and stderr going to `log`.
ChildRun run_child(const std::vector<std::string>& argv, const fs::path& log);

// The launcher behind run_child: kx-bench re-runs itself with this first argument.
inline constexpr const char* kMeasureChild = "--measure-child";
int measure_child_main(int argc, char** argv);

// The statement that creates the word index `pdf_fts`, exactly as the program
// writes it but with other prefix indexes ("1", "1 2"; empty for none). Taken from
// a scratch database in `work`, so that it follows any change of the real schema.
std::string fts_statement_with_prefix(const fs::path& work, const std::string& prefixes);
// The program's own prefix indexes ("1 2"), empty when it has none.
std::string program_prefix_option(const fs::path& work);

// The command-line program: --cli PATH, else KX_CLI, else the one built beside the benchmarks.
fs::path cli_path(const std::optional<std::string>& override_path);

// Small argument reader: positional arguments, `--name value` options and the
// switches named in `switches` (which take no value).
class Args {
 public:
  Args(int argc, char** argv, int first, const std::vector<std::string>& switches = {});
  const std::vector<std::string>& positional() const { return positional_; }
  std::optional<std::string> value(const std::string& name);
  long number(const std::string& name, long fallback);
  bool flag(const std::string& name);
  // Throws when an option was given that no one asked for.
  void finish() const;

 private:
  std::vector<std::string> positional_;
  std::vector<std::pair<std::string, std::string>> options_;  // a switch has an empty value
  mutable std::vector<std::string> used_;
};

// Options of a full run: OCR off, no limits, no pause.
index::IndexOptions plain_options();

}  // namespace kx::bench
