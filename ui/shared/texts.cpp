/*
 * Builds the texts, colours and card contents of the window from plain data, without touching a
 * widget. Result rows, page lines, dates and titles each come from a function that depends only on
 * its arguments and fixed program data. The service card is put together in service_card, which
 * reads loosely typed JSON records through record_text and record_count, so a missing field yields
 * an empty text or 0 instead of an exception. Shortening works on code points, as the texts hold
 * umlauts and dots of several bytes.
 */
#include "ui/shared/texts.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/config.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace kx::ui {

// Any name but "dark" gets the light colours. The values fill Palette by position, so both lists
// must follow the order of its members.
Palette palette_for(const std::string& theme) {
  if (theme == "dark")
    return {"#111318", "#1A1D24", "#222631", "#F5F7FA", "#A8B0BF", "#303644", "#4F8CFF",
            "#6AA0FF", "#274A7A", "#56D364", "#F2CC60", "#FF7B72", "#A8B0BF"};
  return {"#F4F6F8", "#FFFFFF", "#F8FAFC", "#172033", "#667085", "#DDE3EA", "#2563EB",
          "#1D4ED8", "#DBEAFE", "#16803A", "#A15C00", "#C62828", "#667085"};
}

std::string format_modified(int64_t modified_ns) {
  // Nanoseconds are cut to whole seconds, then shown in local time; tm counts months from 0 and
  // years from 1900, hence the additions below.
  const std::tm tm = timefmt::local_tm(static_cast<std::time_t>(modified_ns / 1000000000LL));
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min);
}

// The order of the cells is the order of the columns. A page number of 0 or less marks a hit
// without a page and shows "-".
std::array<std::string, 6> row_cells(const index::SearchHit& hit, bool offline) {
  return {offline ? "Offline" : "Online",
          format_modified(hit.modified_ns),
          text::sanitize_utf8(hit.filename),
          hit.page_number > 0 ? std::to_string(hit.page_number) : "-",
          text::sanitize_utf8(hit.path),
          hit.hit};
}

PageView page_view(const std::string& query, int page, size_t rows, bool has_more, double elapsed_seconds) {
  // `page` counts from 0 and a page holds 100 rows: page 2 with 37 rows shows hits 201 to 237 and
  // is labelled "Seite 3". The cast comes before the multiplication so that it is done in 64 bits.
  const long long base = static_cast<long long>(page) * 100;
  const long long first = rows == 0 ? 0 : base + 1;
  const long long last = base + static_cast<long long>(rows);
  PageView v;
  v.status = fmt::format("Treffer {}–{} für „{}“ · {:.2f} s{}", text::group_thousands(first),
                         text::group_thousands(last), query, elapsed_seconds,
                         has_more ? " · weitere Treffer vorhanden" : " · letzte Seite");
  v.page_label = fmt::format("Seite {}  •  Treffer {}–{}{}", page + 1, text::group_thousands(first),
                             text::group_thousands(last), has_more ? "  •  weitere vorhanden" : "  •  Ende");
  v.previous_enabled = page > 0;
  v.next_enabled = has_more;
  return v;
}

std::string stats_text(const index::Stats& s) {
  // An error count that is absent is shown as 0.
  return fmt::format("{} PDFs | {} Seiten | {} Fehler", s.files, s.pages, s.errors.value_or(0));
}

std::string favourite_text(const std::string& path, int page_number) {
  std::string name = path;
  // Both separators count, so Windows and Unix paths alike are cut to the file name; a path
  // without one is kept whole.
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  return text::sanitize_utf8(name) + " – Seite " + std::to_string(page_number);
}

std::string window_title(const std::string& app_title) { return app_title + " " + base::APP_VERSION; }

std::string help_page_url(const std::string& update_base_url) {
  const size_t scheme = update_base_url.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t path = update_base_url.find_first_of("/?#", host);
  return update_base_url.substr(0, path) + "/help/";
}

std::string footer_text(const std::string& app_title, const std::string& footer) {
  return app_title + " " + base::APP_VERSION + "  |  " + footer + "  |";
}

// An empty or blank field is valid and gives neither date nor error. Since a bad entry has no date
// either, the caller must look at `error` to tell them apart.
DateField parse_date_field(const std::string& raw, const std::string& which) {
  DateField f;
  std::string t = text::strip(raw);
  if (t.empty()) return f;
  auto d = timefmt::parse_german_date(raw);
  if (!d) {
    f.error = "Ungültiges Datum im Feld „" + which + "“: „" + raw + "“. Bitte im Format TT.MM.JJJJ eingeben.";
    return f;
  }
  f.date = index::SearchDate{d->year, d->month, d->day};
  return f;
}

// Missing and null both give an empty text. Strings come without quotes, other values as JSON.
std::string record_text(const nlohmann::ordered_json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Numbers lose their fraction, 3.9 becoming 3, and a string counts by its leading digits, "12 x"
// giving 12. Text without a number or out of range throws in stoll and ends as 0.
long long record_count(const nlohmann::ordered_json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return 0;
  try {
    if (it->is_number()) return static_cast<long long>(it->get<double>());
    if (it->is_string()) return std::stoll(it->get<std::string>());
  } catch (...) {
  }
  return 0;
}

namespace {

// Counts code points, not bytes, so a cut never splits an umlaut or a "·" and the result stays
// valid UTF-8.
std::string cut(const std::string& s, size_t n) {
  std::u32string u = text::to_u32(s);
  if (u.size() > n) u.resize(n);
  return text::to_utf8(u);
}

// Works on both ends only: " · Dienst v1" becomes "Dienst v1", while separators inside the text
// stay.
std::string strip_blanks_and_dots(const std::string& s) {
  std::u32string u = text::to_u32(s);
  auto edge = [](char32_t c) { return c == U' ' || c == U'·'; };
  size_t b = 0, e = u.size();
  while (b < e && edge(u[b])) ++b;
  while (e > b && edge(u[e - 1])) --e;
  return text::to_utf8(u.substr(b, e - b));
}

}  // namespace

// Picks the card by rank: a held lock first, then the team index, the service, and last the local
// mode. With `full`, the record may still replace that card by a pause or a version conflict.
ServiceCard service_card(const nlohmann::ordered_json& record, const std::optional<coord::LockRecord>& lock,
                         const std::string& engine, std::optional<platform::ServiceStatus> service,
                         const std::string& app_version, bool full, const ServiceCard* team) {
  using S = platform::ServiceStatus;
  // An empty optional equals none of the states, so an unasked service is not running and falls
  // through to "gestoppt" in the service branch below.
  const bool running = service == S::Running;
  ServiceCard card;
  if (lock) {
    std::string activity = record_text(record, "current_file");
    if (activity.empty()) activity = "Ordner werden geprüft";
    card = {"● " + (lock->owner.empty() ? std::string("Indexierung") : lock->owner) + " indexiert", "yellow",
            activity + "  ·  " + std::to_string(record_count(record, "checked")) + " geprüft / " +
                std::to_string(record_count(record, "changed")) + " geändert"};
  } else if (team) {
    // The team card comes ready made from the caller; a null pointer means the team index is not
    // to be shown.
    card = *team;
  } else if (engine == "service") {
    if (service == S::Starting)
      card = {"● Dienst wird gestartet", "yellow", ""};
    else if (service == S::Stopping)
      card = {"● Dienst wird gestoppt", "yellow", ""};
    else if (running)
      card = {"● Dienst läuft", "green", ""};
    else if (service == S::Unknown)
      card = {"● Dienststatus fehlerhaft", "red", ""};
    else
      card = {"● Dienst gestoppt", "red", ""};
    // Takes the time of the last run from the record; only without one does the hint depend on
    // whether the service runs.
    std::string finished = record_text(record, "last_finished_at");
    if (!finished.empty()) {
      std::replace(finished.begin(), finished.end(), 'T', ' ');
      card.detail = "Letzter Lauf: " + finished;
    } else {
      card.detail = running ? "Bereit für Hintergrundindexierung" : "In Einstellungen aktivieren oder starten";
    }
  } else {
    card = {"● Lokaler GUI-Modus", "gray", "Manuelle oder automatische GUI-Indexierung"};
  }
  // The short card ends here, so it never shows a pause or a version conflict.
  if (!full) {
    card.detail = cut(card.detail, 74);
    return card;
  }
  if (record_text(record, "state") == "paused_search")
    card = {"● Dienst pausiert für Suche", "yellow", "Indexierung pausiert · Suche hat Vorrang"};
  const std::string service_version = record_text(record, "service_version");
  // Checked after the pause so that a version conflict overrides it. A record without a version
  // says nothing about the service and changes nothing.
  if (!service_version.empty() && service_version != app_version) {
    card = {"⚠ Dienst " + service_version + " · App " + app_version, "red",
            "Falsche Dienstversion · PID " + record_text(record, "service_pid") + " · " +
                record_text(record, "service_exe")};
  } else if (!service_version.empty()) {
    // The strip matters when the detail was empty: the joined text would otherwise begin with a
    // lone separator.
    card.detail = strip_blanks_and_dots(card.detail + " · Dienst v" + service_version);
  }
  card.detail = cut(card.detail, 160);
  return card;
}

}  // namespace kx::ui
