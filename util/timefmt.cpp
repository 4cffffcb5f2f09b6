/*
 * Formats moments as local-time text and turns calendar dates into checked values or nanosecond
 * counts. The formatters all take their fields from local_tm, so the time zone of the process
 * decides the result. local_midnight_ns checks no ranges: mktime would carry 30 February over into
 * March, whereas parse_german_date rejects it.
 */
#include "util/timefmt.h"

#include <cctype>
#include <ctime>
#include <fmt/format.h>

namespace kx::timefmt {

std::tm local_tm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::string local_iso(std::chrono::system_clock::time_point tp) {
  std::tm tm = local_tm(std::chrono::system_clock::to_time_t(tp));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string local_iso_now() { return local_iso(std::chrono::system_clock::now()); }

std::string file_stamp_now() {
  const std::tm tm = local_tm(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::string log_timestamp() {
  auto now = std::chrono::system_clock::now();
  // Taken from the same clock reading as the seconds, so both describe one moment.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm = local_tm(std::chrono::system_clock::to_time_t(now));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

int64_t local_midnight_ns(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // Lets mktime work out whether summer time applies; 0 would put summer dates an hour off.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return static_cast<int64_t>(t) * 1000000000LL;
}

std::optional<Date> parse_german_date(const std::string& s) {
  int d = 0, m = 0, y = 0;
  char tail = 0;
  // The text as it stands: no blanks or signs around the numbers.
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return std::nullopt;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return std::nullopt;
  // The trailing %c detects leftovers: "5.3.2024" converts three fields, "5.3.2024." four.
  if (std::sscanf(s.c_str(), "%d.%d.%d%c", &d, &m, &y, &tail) != 3) return std::nullopt;
  // The month must be checked before it indexes days.
  if (y < 1900 || y > 9999 || m < 1 || m > 12 || d < 1) return std::nullopt;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year, 1900 is not, so 29.2.1900 fails.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max_day = days[m - 1] + (m == 2 && leap ? 1 : 0);
  if (d > max_day) return std::nullopt;
  return Date{y, m, d};
}

}  // namespace kx::timefmt
