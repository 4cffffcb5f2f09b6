/*
 * Brings an inconsistent word index back into use. A first health query decides whether there is
 * anything to do, a repair follows only on a bad result, and a second query has to confirm it.
 * Texts go to the caller's callback, while the status file receives the start and the outcome of a
 * repair.
 */
#include "run/search_index.h"

#include "base/log.h"
#include "coord/runtime_status.h"
#include "util/text.h"

namespace kx::run {

void search_index_check(index::Backend& index, const std::function<void(const std::string&)>& show,
                        const std::filesystem::path& status_file) {
  auto say = [&](const std::string& s) {
    if (show) show(s);
  };
  say("Suchindex: wird geprüft …");
  try {
    index::Health h = index.health();
    // A healthy index returns here without a write to the status file.
    if (h.healthy) {
      say("Suchindex: ● bereit · " + text::group_thousands(h.fts_rows) + " Seiten");
      return;
    }
    log::warning("FTS5-Wortindex inkonsistent: {}", h.to_json().dump());
    say("Suchindex: Reparatur erforderlich · wird repariert …");
    coord::write_runtime_status(status_file, {{"search_index", "repairing"}});
    long long copied = index.repair([&](long long done, long long total) {
      // The second condition thins out the progress, the first lets the final count through: of
      // 60,000 pages, 25,000, 50,000 and 60,000 are shown.
      if (done == total || done % 25000 == 0)
        say("Suchindex: Reparatur … " + text::group_thousands(done) + " / " + text::group_thousands(total) + " Seiten");
    });
    index::Health after = index.health();
    // Thrown so that a repair without effect is logged, recorded and shown by the same handler as
    // one that failed outright.
    if (!after.healthy)
      throw std::runtime_error("Suchindex nach Reparatur weiterhin inkonsistent: " + after.to_json().dump());
    log::info("FTS5-Wortindex erfolgreich aus vorhandenem Seitentext repariert: {} Seiten", copied);
    coord::write_runtime_status(status_file, {{"search_index", "ready"}, {"search_index_pages", copied}});
    say("Suchindex: ● bereit · " + text::group_thousands(copied) + " Seiten");
  } catch (const std::exception& e) {
    log::write_with_trace("FTS5-Suchindex konnte nicht geprüft/repariert werden", e);
    coord::write_runtime_status(status_file, {{"search_index", "error"}, {"search_index_error", e.what()}});
    say(std::string("Suchindex: ✖ Reparatur fehlgeschlagen – ") + e.what());
  }
}

}  // namespace kx::run
