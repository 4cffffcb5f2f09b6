#pragma once
// What the main window shows, as plain functions: palettes, table cells and
// status texts. The widgets only display these.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "coord/run_lock.h"
#include "index/index_types.h"
#include "platform/service_command.h"

namespace kx::ui {

struct Palette {
  std::string bg, surface, surface_alt, text, muted, border, accent, accent_hover, selection, status_green,
      status_yellow, status_red, status_gray;
};
// "dark" selects the dark palette; every other value the light one.
Palette palette_for(const std::string& theme);

inline constexpr const char* kOfflineText = "#B42318";
inline constexpr const char* kOfflineBackground = "#FDECEC";

// Columns of the result table, in order, with their headings.
inline constexpr std::array<const char*, 6> kColumns = {"status", "date", "file", "page", "path", "hit"};
inline constexpr std::array<const char*, 6> kTitles = {"Status", "Geändert", "Dateiname", "Seite", "Pfad", "Fundstelle"};

// Local "%d.%m.%Y %H:%M" of nanoseconds since the epoch.
std::string format_modified(int64_t modified_ns);
std::array<std::string, 6> row_cells(const index::SearchHit& hit, bool offline);

struct PageView {
  std::string status;      // the status line
  std::string page_label;  // the page bar's label
  bool previous_enabled = false;
  bool next_enabled = false;
};
PageView page_view(const std::string& query, int page, size_t rows, bool has_more, double elapsed_seconds);

std::string stats_text(const index::Stats& s);
std::string favourite_text(const std::string& path, int page_number);
std::string window_title(const std::string& app_title);
std::string footer_text(const std::string& app_title, const std::string& footer);
// The help page lives on the host that serves the updates: "/help/" on that host.
std::string help_page_url(const std::string& update_base_url);

// Parses the date fields: blank means no bound; otherwise "T.M.JJJJ" or an error text.
struct DateField {
  std::optional<index::SearchDate> date;
  std::optional<std::string> error;
};
DateField parse_date_field(const std::string& text, const std::string& which);

// A field of a status record as text ("" when absent) or as a whole number (0 when
// absent or unreadable).
std::string record_text(const nlohmann::ordered_json& record, const char* key);
long long record_count(const nlohmann::ordered_json& record, const char* key);

// The status card at the top of the window: who indexes, in which state the service is.
struct ServiceCard {
  std::string badge;
  std::string style;  // "green", "yellow", "red" or "gray"
  std::string detail;
};
// `full` is the regular refresh (search pause and service version shown, detail cut to
// 160 characters); without it the short form of an immediate refresh (74 characters).
// `team`, when given, is what the team index says; it stands in for the service's and the
// local mode's texts while this machine runs nothing itself.
// `service` is the last answer of the service manager; nothing before the first.
ServiceCard service_card(const nlohmann::ordered_json& record, const std::optional<coord::LockRecord>& lock,
                         const std::string& engine, std::optional<platform::ServiceStatus> service,
                         const std::string& app_version, bool full, const ServiceCard* team = nullptr);

}  // namespace kx::ui
