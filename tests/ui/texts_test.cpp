/*
 * Checks the functions that turn search hits, dates, index figures and service state into the
 * German texts and colours of the window. No window or index is opened: each test passes plain
 * values in and compares the strings and flags that come back, so the tests share no state and can
 * run in any order. The page bar and the status card are driven by tables with one row per
 * situation. Expected texts include separators and spacing, so a change of wording has to be made
 * here too.
 */
#include <gtest/gtest.h>

#include "ui/shared/texts.h"
#include "util/timefmt.h"

using namespace kx;
using namespace kx::ui;

TEST(UiTexts, PageBarAndStatusLine) {
  struct Case {
    // Counted from zero, with a hundred hits to a page: page 2 with 50 rows runs from 2 × 100 + 1
    // = 201 to 250, and its label says page 3. No rows gives 0–0, not 1–0.
    int page;
    size_t rows;
    // Passed in, not derived from the row count: a full page of 100 rows without further hits
    // still reads as the last one and leaves the next button disabled.
    bool more;
    const char* status_start;
    const char* label;
    bool prev, next;
  } cases[] = {
      {0, 100, true, "Treffer 1–100 für „rech“ · 0.35 s · weitere Treffer vorhanden", "Seite 1  •  Treffer 1–100  •  weitere vorhanden", false, true},
      {2, 50, false, "Treffer 201–250 für „rech“ · 0.35 s · letzte Seite", "Seite 3  •  Treffer 201–250  •  Ende", true, false},
      {0, 100, false, "Treffer 1–100 für „rech“ · 0.35 s · letzte Seite", "Seite 1  •  Treffer 1–100  •  Ende", false, false},
      {0, 0, false, "Treffer 0–0 für „rech“ · 0.35 s · letzte Seite", "Seite 1  •  Treffer 0–0  •  Ende", false, false},
      {12, 34, false, "Treffer 1,201–1,234 für „rech“", "Seite 13  •  Treffer 1,201–1,234  •  Ende", true, false},
  };
  for (const auto& c : cases) {
    PageView v = page_view("rech", c.page, c.rows, c.more, 0.3456);
    // Only the start is compared, which lets the row for page 12 stop before the duration; the
    // other rows expect 0.3456 rounded to 0.35.
    EXPECT_EQ(v.status.rfind(c.status_start, 0), 0u) << v.status;
    EXPECT_EQ(v.page_label, c.label);
    EXPECT_EQ(v.previous_enabled, c.prev);
    EXPECT_EQ(v.next_enabled, c.next);
  }
}

TEST(UiTexts, Cells) {
  // Local midnight plus 13 hours and 5 minutes in nanoseconds, so the expected 13:05 does not
  // depend on the machine's time zone.
  index::SearchHit h{"/d/Größe.pdf", "Größe.pdf", timefmt::local_midnight_ns(2024, 2, 1) + 3600LL * 1000000000LL * 13 + 60LL * 1000000000LL * 5, 0, "[x]", "online"};
  // The flag decides the first cell: it reads Offline although the hit itself carries "online".
  auto cells = row_cells(h, true);
  EXPECT_EQ(cells[0], "Offline");
  EXPECT_EQ(cells[1], "01.02.2024 13:05");
  EXPECT_EQ(cells[3], "-");

}

TEST(UiTexts, PalettesAndSmallTexts) {
  EXPECT_EQ(palette_for("dark").bg, "#111318");
  EXPECT_EQ(palette_for("light").bg, "#F4F6F8");
  // A theme name that is not known still yields a usable palette.
  EXPECT_EQ(palette_for("violett").accent, "#2563EB");
  // A missing error count is shown as 0.
  EXPECT_EQ(stats_text({3, 12, std::nullopt}), "3 PDFs | 12 Seiten | 0 Fehler");
  EXPECT_EQ(favourite_text("/d/a/Vertrag.pdf", 7), "Vertrag.pdf – Seite 7");
  // A field of blanks means no limit: neither a date nor an error comes back.
  EXPECT_EQ(parse_date_field("  ", "Von").date.has_value(), false);
  EXPECT_FALSE(parse_date_field("  ", "Von").error);
  EXPECT_EQ(parse_date_field("1.2.2024", "Von").date->month, 2);
  EXPECT_TRUE(parse_date_field("31.02.2024", "Bis").error);
  EXPECT_TRUE(parse_date_field(" 1.2.2024", "Bis").error);  // the text as it stands
  EXPECT_EQ(help_page_url("https://updates.kestrelynx.de/update/"), "https://updates.kestrelynx.de/help/");
  // Host and port are kept while the whole path is replaced, not just its last part.
  EXPECT_EQ(help_page_url("https://127.0.0.1:8443/pfad/update/"), "https://127.0.0.1:8443/help/");
}

TEST(UiTexts, StatusCard) {
  using J = nlohmann::ordered_json;
  const std::optional<coord::LockRecord> none;
  const coord::LockRecord gui{"GUI", 1, "pc", "2026-12-15T10:00:00"};
  using S = platform::ServiceStatus;
  const S stopped = S::Stopped;
  struct Case {
    // The run's status record. Missing keys are allowed: without a current file the card falls
    // back to a general text, and missing counters show as 0.
    J record;
    std::optional<coord::LockRecord> lock;
    std::string engine;
    std::optional<S> state;
    // True for the regular refresh, false for the immediate one, which ignores the pause and the
    // service version in the record.
    bool full;
    std::string badge, style, detail;
  } cases[] = {
      // A held lock wins over every engine setting.
      {J{{"current_file", "Ordner 1/2: NEU: a.pdf"}, {"checked", 12}, {"changed", 3}}, gui, "service", stopped, true,
       "● GUI indexiert", "yellow", "Ordner 1/2: NEU: a.pdf  ·  12 geprüft / 3 geändert"},
      {J::object(), coord::LockRecord{}, "gui", stopped, true, "● Indexierung indexiert", "yellow",
       "Ordner werden geprüft  ·  0 geprüft / 0 geändert"},
      {J::object(), none, "service", S::NotInstalled, true, "● Dienst gestoppt", "red",
       "In Einstellungen aktivieren oder starten"},
      {J{{"last_finished_at", "2026-12-15T09:30:00"}}, none, "service", S::Running, true, "● Dienst läuft",
       "green", "Letzter Lauf: 2026-12-15 09:30:00"},
      {J::object(), none, "service", S::Running, true, "● Dienst läuft", "green",
       "Bereit für Hintergrundindexierung"},
      {J::object(), none, "service", S::Starting, true, "● Dienst wird gestartet", "yellow",
       "In Einstellungen aktivieren oder starten"},
      {J::object(), none, "service", S::Stopping, true, "● Dienst wird gestoppt", "yellow",
       "In Einstellungen aktivieren oder starten"},
      {J::object(), none, "service", S::Unknown, true,
       "● Dienststatus fehlerhaft", "red", "In Einstellungen aktivieren oder starten"},
      {J::object(), none, "gui", S::Running, true, "● Lokaler GUI-Modus", "gray",
       "Manuelle oder automatische GUI-Indexierung"},
      // The regular refresh adds the search pause and the service version ...
      {J{{"state", "paused_search"}, {"service_version", "2.10.6"}}, none, "service", S::Running, true,
       "● Dienst pausiert für Suche", "yellow", "Indexierung pausiert · Suche hat Vorrang · Dienst v2.10.6"},
      {J{{"service_version", "2.9.0"}, {"service_pid", 4242}, {"service_exe", "C:/alt/kx.exe"}}, none, "service",
       S::NotInstalled, true, "⚠ Dienst 2.9.0 · App 2.10.6", "red",
       "Falsche Dienstversion · PID 4242 · C:/alt/kx.exe"},
      // ... the immediate one does not.
      {J{{"state", "paused_search"}, {"service_version", "2.9.0"}}, none, "gui", stopped, false,
       "● Lokaler GUI-Modus", "gray", "Manuelle oder automatische GUI-Indexierung"},
  };
  for (const auto& c : cases) {
    ui::ServiceCard card = ui::service_card(c.record, c.lock, c.engine, c.state, "2.10.6", c.full);
    // The rows have no names, so a failure prints the record to show which one it was.
    EXPECT_EQ(card.badge, c.badge) << c.record.dump();
    EXPECT_EQ(card.style, c.style) << c.record.dump();
    EXPECT_EQ(card.detail, c.detail) << c.record.dump();
  }

  // Details are cut by characters, not bytes: 160 for the regular refresh, 74 at once.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "ä";
  J r{{"current_file", text}};
  // Each ä takes two bytes in UTF-8, so 160 characters are 320 bytes here and 74 are 148 below.
  // The counters that normally follow the file name fall past the cut.
  EXPECT_EQ(ui::service_card(r, gui, "gui", stopped, "2.10.6", true).detail, std::string(text.begin(), text.begin() + 320));
  EXPECT_EQ(ui::service_card(r, gui, "gui", stopped, "2.10.6", false).detail, std::string(text.begin(), text.begin() + 148));
}
