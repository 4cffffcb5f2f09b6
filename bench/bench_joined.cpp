// joined-words DATABASE: what storing the words split at line ends changes in the hits.
// Every word of the index is searched twice, as a word beginning: in the index as the
// program writes it, and in a copy whose pages lack the joined words. Nothing may be
// lost, and every extra hit must come from a joined word.
#include <fmt/format.h>

#include <iostream>
#include <set>

#include "bench/bench_util.h"
#include "bench/modes.h"
#include "index/sqlite/fts_query.h"
#include "index/sqlite/pdf_index.h"
#include "util/page_text.h"

namespace kx::bench {

namespace {

std::set<int64_t> rows_matching(db::Connection& c, const std::string& table, const std::string& term) {
  auto st = c.prepare("SELECT rowid FROM " + table + "(?)");
  st.bind(1, index::fts_quote(term) + "*");
  std::set<int64_t> out;
  while (st.step()) out.insert(st.int64(0));
  return out;
}

}  // namespace

int joined_words_mode(int argc, char** argv) {
  Args args(argc, argv, 2);
  args.finish();
  if (args.positional().size() != 1) throw std::invalid_argument("joined-words needs DATABASE");
  const fs::path db = args.positional()[0];
  print_command_line(argc, argv);

  Stopwatch sw;
  db::Connection c(db.string());
  // Two in-memory word indexes beside the real one: the pages without the joined words,
  // and the joined words alone (to tell where an extra hit comes from).
  c.exec("ATTACH ':memory:' AS cmp");
  c.exec("CREATE VIRTUAL TABLE cmp.visible USING fts5(filename, path, content, tokenize='unicode61 remove_diacritics 2')");
  c.exec("CREATE VIRTUAL TABLE cmp.joined USING fts5(content, tokenize='unicode61 remove_diacritics 2')");
  long pages = 0, pages_with_joined = 0, joined_words = 0;
  {
    auto read = c.prepare("SELECT rowid, filename, path, content FROM main.pdf_fts");
    auto ins = c.prepare("INSERT INTO cmp.visible(rowid, filename, path, content) VALUES(?, ?, ?, ?)");
    auto ins_joined = c.prepare("INSERT INTO cmp.joined(rowid, content) VALUES(?, ?)");
    while (read.step()) {
      ++pages;
      const std::string content = read.text(3);
      const std::string_view visible = text::visible_page_text(content);
      ins.bind(1, read.int64(0)).bind(2, read.text(1)).bind(3, read.text(2)).bind(4, visible);
      ins.run();
      ins.reset();
      if (visible.size() < content.size()) {
        ++pages_with_joined;
        const std::string words = content.substr(visible.size() + text::kJoinedWordsMarker.size());
        joined_words += 1 + static_cast<long>(std::count(words.begin(), words.end(), ' '));
        ins_joined.bind(1, read.int64(0)).bind(2, words);
        ins_joined.run();
        ins_joined.reset();
      }
    }
  }
  std::vector<std::string> terms;
  {
    c.exec("CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, 'pdf_fts', 'row')");
    auto st = c.prepare("SELECT term FROM temp.vocab");
    while (st.step()) terms.push_back(st.text(0));
  }
  long plain_hits = 0, lost = 0, extra = 0, unexplained = 0, terms_changed = 0;
  for (const auto& term : terms) {
    const auto with = rows_matching(c, "main.pdf_fts", term);
    const auto without = rows_matching(c, "cmp.visible", term);
    const auto from_joined = rows_matching(c, "cmp.joined", term);
    plain_hits += static_cast<long>(without.size());
    bool changed = false;
    for (int64_t r : without)
      if (!with.count(r)) ++lost, changed = true;
    for (int64_t r : with)
      if (!without.count(r)) {
        ++extra;
        changed = true;
        if (!from_joined.count(r)) ++unexplained;
      }
    if (changed) ++terms_changed;
  }
  print_heading("hits of every word of the index as a word beginning, with and without the joined words");
  Table t({"pages", "with joined words", "joined words", "words searched", "hits without", "lost", "extra",
           "extra not from a joined word", "words with other hits", "seconds"});
  t.row({grouped(pages), grouped(pages_with_joined), grouped(joined_words), grouped(static_cast<long>(terms.size())),
         grouped(plain_hits), grouped(lost), grouped(extra), grouped(unexplained), grouped(terms_changed),
         fixed(sw.seconds(), 1)});
  t.print();
  return lost == 0 && unexplained == 0 ? 0 : 1;
}

}  // namespace kx::bench
