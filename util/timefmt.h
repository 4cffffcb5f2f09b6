#pragma once
#include <chrono>
#include <ctime>
#include <cstdint>
#include <optional>
#include <string>

namespace kx::timefmt {

// The broken-down local time of a moment.
std::tm local_tm(std::time_t t);

// Local time without zone, whole seconds: 2024-03-05T14:07:09.
std::string local_iso_now();
std::string local_iso(std::chrono::system_clock::time_point tp);

// Local time as a file name takes it: 20240305-140709.
std::string file_stamp_now();

// Local time for log lines: 2024-03-05 14:07:09,123.
std::string log_timestamp();

// Nanoseconds since 1970-01-01 UTC of local midnight of the given day.
int64_t local_midnight_ns(int year, int month, int day);

struct Date { int year, month, day; };
// Parses the German day.month.year form ("5.3.2024", "05.03.2024"); nullopt when invalid.
std::optional<Date> parse_german_date(const std::string& s);

}  // namespace kx::timefmt
