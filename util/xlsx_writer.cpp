#include <xlsxwriter.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/process.h"
#include "platform/u8path.h"
#include "util/text.h"
#include "util/xlsx.h"

namespace kx::xlsx {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxRows = LXW_ROW_MAX;
constexpr size_t kMaxColumns = LXW_COL_MAX;
// Spreadsheet programs measure a cell in UTF-16 units and call a longer text a damaged file.
constexpr size_t kMaxCellUnits = 32767;
// The writer refuses a text of more code points than that, counted before its own escaping.
constexpr size_t kMaxWriterChars = 32767;

bool allowed_in_xml(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         c >= 0x10000;
}

bool is_hex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Spreadsheet programs read "_xHHHH_" inside a text as an escaped character, so a snippet that
// happens to contain one would change on opening unless its underscore is escaped the same way.
// The writer escapes a CR as "_x000D_" itself, so "_xHHHH" before a CR forms the same pattern.
bool starts_char_escape(std::u32string_view s, size_t i) {
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || (s[i + 6] != '_' && s[i + 6] != '\r')) return false;
  return is_hex(s[i + 2]) && is_hex(s[i + 3]) && is_hex(s[i + 4]) && is_hex(s[i + 5]);
}

// The text handed to the writer for one cell; empty when nothing of it can be kept.
std::string cell_text(std::string_view raw) {
  std::u32string clean;
  for (char32_t c : text::to_u32(raw))
    if (allowed_in_xml(c)) clean.push_back(c);
  static constexpr std::u32string_view kEscapedUnderscore = U"_x005F_";
  std::u32string out;
  size_t units = 0;
  size_t chars = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    const char32_t c = clean[i];
    const bool escape = starts_char_escape(clean, i);
    const size_t width = c >= 0x10000 ? 2 : 1;
    const size_t written = escape ? kEscapedUnderscore.size() : 1;
    if (units + width > kMaxCellUnits || chars + written > kMaxWriterChars) break;
    units += width;
    chars += written;
    if (escape)
      out += kEscapedUnderscore;
    else
      out.push_back(c);
  }
  return text::to_utf8(out);
}

void check_size(const std::vector<std::vector<std::string>>& rows) {
  if (rows.size() > kMaxRows)
    throw std::runtime_error("Zu viele Zeilen für ein Arbeitsblatt: " + std::to_string(rows.size()));
  for (size_t r = 0; r < rows.size(); ++r)
    if (rows[r].size() > kMaxColumns)
      throw std::runtime_error("Zu viele Spalten in Zeile " + std::to_string(r + 1) + ": " +
                               std::to_string(rows[r].size()));
}

// The writer takes UTF-8 file names; string() would go through the ANSI code page on Windows.
std::string utf8_name(const fs::path& p) {
  const std::u8string u = p.u8string();
  return {u.begin(), u.end()};
}

struct WorkbookCloser {
  // Only reached when filling the sheet failed: the half-made file is thrown away by the caller.
  void operator()(lxw_workbook* book) const { workbook_close(book); }
};

void fill_and_save(const std::string& target, const std::vector<std::vector<std::string>>& rows) {
  std::unique_ptr<lxw_workbook, WorkbookCloser> book(workbook_new(target.c_str()));
  if (!book) throw std::runtime_error("Arbeitsmappe kann nicht angelegt werden");
  lxw_worksheet* sheet = workbook_add_worksheet(book.get(), "Sheet");
  if (!sheet) throw std::runtime_error("Arbeitsblatt kann nicht angelegt werden");
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) {
      const std::string t = cell_text(rows[r][c]);
      if (t.empty()) continue;
      // Always a string cell, never a formula: snippets come from the PDFs and are not to run.
      const lxw_error err = worksheet_write_string(sheet, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c),
                                                   t.c_str(), nullptr);
      if (err != LXW_NO_ERROR) throw std::runtime_error(std::string("Zelle nicht schreibbar: ") + lxw_strerror(err));
    }
  }
  const lxw_error err = workbook_close(book.release());
  if (err != LXW_NO_ERROR) throw std::runtime_error(std::string("Arbeitsmappe nicht speicherbar: ") + lxw_strerror(err));
}

}  // namespace

void write_workbook(const fs::path& file, const std::vector<std::vector<std::string>>& rows) {
  check_size(rows);
  // Process id and counter keep concurrent exports, in other processes or other threads, apart.
  static std::atomic<unsigned> counter{0};
  fs::path tmp = file;
  tmp += "." + std::to_string(platform::current_pid()) + "." + std::to_string(counter++) + ".tmp";
  auto discard = [&tmp] {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  };
  try {
    fill_and_save(utf8_name(tmp), rows);
  } catch (...) {
    discard();
    throw;
  }
  // Windows refuses the replace while another program has the target open.
  bool refused = false;
  if (const int err = platform::replace_file_retrying(tmp, file, refused)) {
    discard();
    throw std::system_error(platform::os_error(err), "Datei kann nicht ersetzt werden: " + platform::u8text(file));
  }
}

}  // namespace kx::xlsx
