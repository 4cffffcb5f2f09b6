/*
 * Implements the store interface of the index run on ordered maps, with no database behind it. A
 * file is written as begin(), write_file_row(), add_pages() and commit(), where add_pages() needs
 * the id that write_file_row() returned. File rows, deferred paths, scan states and the id counter
 * sit together in one State, so begin() can copy it whole and rollback() can put it back. The
 * listings by prefix share one test, under(), and state() shows the result to a caller.
 */
#pragma once
// A third place to keep the index, in memory and in this header only: what a new backend
// must write for the run, and proof that the run asks nothing beyond the store.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/paths.h"
#include "index/store.h"

namespace kx::testkit {

class MemoryStore : public index::RunStore {
 public:
  struct Row {
    std::string path;
    int64_t modified_ns = 0, size_bytes = 0, page_count = 0;
    std::optional<std::string> error;
    std::vector<std::pair<int, std::string>> pages;
  };
  struct Deferred {
    int64_t id = 0;
    std::string noted_at;
  };
  struct State {
    std::map<int64_t, Row> files;
    std::map<std::string, Deferred> deferred;
    std::map<std::string, index::ScanState> scan;  // by the root's key
    // Shared by files and deferred paths. It starts at 1 because write_file_row() uses 0 for "no
    // id yet".
    int64_t next_id = 1;
  };

  const State& state() const { return s_; }

  std::vector<index::KnownFile> known_files(const std::string& prefix) override {
    std::vector<index::KnownFile> out;
    for (const auto& [id, r] : s_.files)
      if (under(r.path, prefix)) out.push_back({id, r.path, r.modified_ns, r.size_bytes, r.error, std::nullopt});
    return out;
  }
  std::vector<std::string> deferred_paths(const std::string& prefix) override {
    std::vector<std::string> out;
    for (const auto& [path, d] : s_.deferred)
      if (under(path, prefix)) out.push_back(path);
    return out;
  }
  void note_deferred(const std::string& path, const std::string&, const std::string& now) override {
    // Noting a path again replaces its entry, with a new id and time.
    s_.deferred[path] = {s_.next_id++, now};
  }
  void forget_deferred(const std::string& path) override { s_.deferred.erase(path); }

  // Copies the whole state. A second begin() before commit() would move the point that rollback()
  // returns to.
  void begin() override { before_ = s_; }
  int64_t write_file_row(const index::FileRow& row, const std::optional<index::KnownFile>& known) override {
    int64_t id = 0;
    for (const auto& [i, r] : s_.files)
      if (r.path == row.path) id = i;
    // A row with the same path wins; the known id comes next, so a file whose path is now spelled
    // differently keeps its id.
    if (!id && known) id = known->id;
    if (!id) id = s_.next_id++;
    // Replaces the whole row, which drops the old pages and clears an earlier error. Without this,
    // add_pages() would append the new pages to the old ones.
    s_.files[id] = Row{row.path, row.modified_ns, row.size_bytes, row.page_count, std::nullopt, {}};
    return id;
  }
  void add_pages(int64_t file_id, const index::FileRow&,
                 const std::vector<std::pair<int, std::string>>& pages) override {
    // at() throws for an id without a row. Pages are appended in the order given, so several calls
    // for one file add up.
    auto& p = s_.files.at(file_id).pages;
    p.insert(p.end(), pages.begin(), pages.end());
  }
  void commit() override { before_.reset(); }
  void rollback() noexcept override {
    // The id counter goes back too, so ids handed out since begin() are used again.
    if (before_) s_ = std::move(*before_);
    before_.reset();
  }

  void record_failure(const index::FailedFile& f) override {
    for (auto& [id, r] : s_.files)
      if (r.path == f.path) {
        // Only the error changes here: the pages and page count of the last good read stay.
        r.error = f.error;
        if (f.keep_status) r.modified_ns = f.modified_ns, r.size_bytes = f.size_bytes;
        return;
      }
    // Without keep_status a new failure row gets time 0 and size 0.
    Row r{f.path, f.keep_status ? f.modified_ns : 0, f.keep_status ? f.size_bytes : 0, 0, f.error, {}};
    s_.files[s_.next_id++] = std::move(r);
  }

  std::vector<index::StoredRow> files_under(const std::string& prefix) override {
    std::vector<index::StoredRow> out;
    for (const auto& [id, r] : s_.files)
      if (under(r.path, prefix)) out.emplace_back(id, r.path);
    return out;
  }
  std::vector<index::StoredRow> deferred_under(const std::string& prefix) override {
    std::vector<index::StoredRow> out;
    for (const auto& [path, d] : s_.deferred)
      if (under(path, prefix)) out.emplace_back(d.id, path);
    return out;
  }
  void remove(const std::vector<index::StoredRow>& files, const std::vector<index::StoredRow>& deferred) override {
    for (const auto& [id, path] : files) s_.files.erase(id);
    // Deferred entries are keyed by path, so their id plays no part here.
    for (const auto& [id, path] : deferred) s_.deferred.erase(path);
  }

  std::optional<index::ScanState> scan_state(const std::string& root) override {
    auto it = s_.scan.find(index::key_of_normalized(root));
    if (it == s_.scan.end()) return std::nullopt;
    return it->second;
  }
  void save_scan_state(const index::ScanState& next, const std::optional<index::ScanState>& before) override {
    if (before && *before == next) return;
    s_.scan[index::key_of_normalized(next.root)] = next;
  }

 private:
  // The rule of root prefixes: ASCII letters fold on Windows, bytes compare elsewhere.
  static bool under(const std::string& path, const std::string& prefix) {
    // Keeps the comparison below from reading past the end of a shorter path. An empty prefix
    // matches every path, and "/d" also matches "/d2/x.pdf" unless the prefix ends in a separator.
    if (path.size() < prefix.size()) return false;
    if constexpr (!index::kWindowsPaths) return path.compare(0, prefix.size(), prefix) == 0;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::equal(prefix.begin(), prefix.end(), path.begin(), [&](char a, char b) { return fold(a) == fold(b); });
  }

  State s_;
  std::optional<State> before_;
};

}  // namespace kx::testkit
