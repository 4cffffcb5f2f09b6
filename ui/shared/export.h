#pragma once
// The rows the result table shows, written to a file the user chose.
#include <filesystem>
#include <string>
#include <vector>

namespace kx::ui {

using TableRows = std::vector<std::vector<std::string>>;

// Semicolon-separated, UTF-8 with byte order mark, CR LF line ends; a field is quoted
// only when it holds a semicolon, a quote or a line break.
std::string csv_text(const TableRows& rows);

// Writes `rows` as CSV ("csv") or as a workbook (anything else), replacing `file` in
// one step. Throws on failure.
void write_table(const std::filesystem::path& file, const TableRows& rows, const std::string& format);

}  // namespace kx::ui
