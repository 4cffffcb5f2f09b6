#include "ui/shared/export.h"

#include <string_view>

#include "base/settings.h"
#include "util/xlsx.h"

namespace kx::ui {

std::string csv_text(const TableRows& rows) {
  std::string out = "\xEF\xBB\xBF";
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += ';';
      const std::string& f = row[i];
      // Snippets and names come from the PDFs: a cell that a spreadsheet would run as a
      // formula is written as text. A lone "-" (a row without pages) stays as it is.
      static constexpr std::string_view kFormulaStart("=+-@\t\r\n\0", 8);
      const char* guard =
          !f.empty() && (f.size() > 1 || f[0] != '-') && kFormulaStart.find(f[0]) != std::string_view::npos ? "'" : "";
      // Quoted when it holds a separator of either kind, a quote or a line break.
      if (f.find_first_of(";,\"\r\n") == std::string::npos) {
        out += guard;
        out += f;
        continue;
      }
      out += '"';
      out += guard;
      for (char c : f) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += "\r\n";
  }
  return out;
}

void write_table(const std::filesystem::path& file, const TableRows& rows, const std::string& format) {
  if (format == "csv")
    base::write_file_atomically(file, csv_text(rows));
  else
    xlsx::write_workbook(file, rows);
}

}  // namespace kx::ui
