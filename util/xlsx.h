#pragma once
// A spreadsheet export without any formatting: one worksheet named "Sheet", every cell a text.
#include <filesystem>
#include <string>
#include <vector>

namespace kx::xlsx {

// Writes `rows` (row 1 first; cells in columns A, B, C, ...) as text cells, never formulas, into a
// new workbook at `file`, replacing an existing file. The file appears complete or not at all
// (write to a temporary file beside it, then rename). Throws std::runtime_error on failure.
//
// Texts are UTF-8 and are made safe rather than rejected: invalid bytes become U+FFFD, characters
// XML cannot carry are dropped, and a text longer than a cell can hold (32767 UTF-16 units) is cut;
// a text with many "_xHHHH_" look-alikes is cut a little earlier, as each costs six more characters.
// Empty texts leave their cell empty. More rows or columns than a worksheet has
// (1048576 x 16384) is an error.
void write_workbook(const std::filesystem::path& file, const std::vector<std::vector<std::string>>& rows);

}  // namespace kx::xlsx
