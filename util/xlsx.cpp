#include "util/xlsx.h"

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/process.h"
#include "util/text.h"

namespace kx::xlsx {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxRows = 1048576;
constexpr size_t kMaxColumns = 16384;
// Spreadsheet programs measure a cell in UTF-16 units and call a longer text a damaged file.
constexpr size_t kMaxCellUnits = 32767;
// ZIP without its 64-bit extension stores sizes and offsets in 32 bits; an archive stays below that
// in total, which also keeps every zlib length within its 32-bit counters.
constexpr size_t kMaxArchiveBytes = 0xF0000000u;

constexpr char kXmlHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

constexpr char kContentTypes[] =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\""
    " ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\""
    " ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
    "</Types>";

constexpr char kPackageRels[] =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\""
    " Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\""
    " Target=\"xl/workbook.xml\"/>"
    "</Relationships>";

constexpr char kWorkbook[] =
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\""
    " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<sheets><sheet name=\"Sheet\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
    "</workbook>";

constexpr char kWorkbookRels[] =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\""
    " Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\""
    " Target=\"worksheets/sheet1.xml\"/>"
    "</Relationships>";

bool allowed_in_xml(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         c >= 0x10000;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Spreadsheet programs read "_xHHHH_" inside a text as an escaped character, so a snippet that
// happens to contain one would change on opening unless its underscore is escaped the same way.
bool starts_char_escape(std::string_view s, size_t i) {
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return false;
  return is_hex(s[i + 2]) && is_hex(s[i + 3]) && is_hex(s[i + 4]) && is_hex(s[i + 5]);
}

// The escaped <t> content for one cell; empty when nothing of the text can be kept.
std::string cell_text(std::string_view raw) {
  std::u32string kept;
  size_t units = 0;
  for (char32_t c : text::to_u32(raw)) {
    if (!allowed_in_xml(c)) continue;
    const size_t width = c >= 0x10000 ? 2 : 1;
    if (units + width > kMaxCellUnits) break;
    units += width;
    kept.push_back(c);
  }
  const std::string utf8 = text::to_utf8(kept);
  std::string out;
  out.reserve(utf8.size() + utf8.size() / 8);
  for (size_t i = 0; i < utf8.size(); ++i) {
    switch (utf8[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Every XML reader turns a literal CR into LF; a character reference survives.
      case '\r': out += "&#13;"; break;
      case '_': out += starts_char_escape(utf8, i) ? "_x005F_" : "_"; break;
      default: out += utf8[i];
    }
  }
  return out;
}

std::string column_name(size_t index) {
  std::string name;
  for (size_t n = index + 1; n > 0; n = (n - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  return name;
}

std::string sheet_xml(const std::vector<std::vector<std::string>>& rows) {
  if (rows.size() > kMaxRows)
    throw std::runtime_error("Zu viele Zeilen für ein Arbeitsblatt: " + std::to_string(rows.size()));
  std::string xml = kXmlHead;
  xml += "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  std::string cells;
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    if (row.size() > kMaxColumns)
      throw std::runtime_error("Zu viele Spalten in Zeile " + std::to_string(r + 1) + ": " +
                               std::to_string(row.size()));
    const std::string number = std::to_string(r + 1);
    cells.clear();
    for (size_t c = 0; c < row.size(); ++c) {
      const std::string t = cell_text(row[c]);
      if (t.empty()) continue;
      // Without "preserve" a reader may drop the blanks at either end of the text.
      cells += "<c r=\"" + column_name(c) + number + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">";
      cells += t;
      cells += "</t></is></c>";
    }
    if (!cells.empty()) xml += "<row r=\"" + number + "\">" + cells + "</row>";
    if (xml.size() > kMaxArchiveBytes) throw std::runtime_error("Arbeitsmappe zu groß");
  }
  xml += "</sheetData></worksheet>";
  return xml;
}

void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string deflate_raw(const std::string& data) {
  z_stream zs{};
  // Negative window bits: a bare deflate stream, which is what a ZIP entry holds.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("Komprimierung nicht möglich");
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("Komprimierung nicht möglich");
  return out;
}

class ZipWriter {
 public:
  void add(const std::string& name, const std::string& data) {
    if (data.size() > kMaxArchiveBytes) throw std::runtime_error("Arbeitsmappe zu groß");
    Entry e{name, 0, 0, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(out_.size())};
    e.crc = static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const std::string packed = deflate_raw(data);
    e.packed_size = static_cast<uint32_t>(packed.size());
    put32(out_, 0x04034b50);
    put_common(e);
    put16(out_, static_cast<uint32_t>(name.size()));
    put16(out_, 0);  // extra field length
    out_ += name;
    out_ += packed;
    if (out_.size() > kMaxArchiveBytes) throw std::runtime_error("Arbeitsmappe zu groß");
    entries_.push_back(std::move(e));
  }

  std::string finish() {
    const auto directory_offset = static_cast<uint32_t>(out_.size());
    for (const auto& e : entries_) {
      put32(out_, 0x02014b50);
      put16(out_, 20);  // made by: version 2.0, DOS attributes
      put_common(e);
      put16(out_, static_cast<uint32_t>(e.name.size()));
      put16(out_, 0);  // extra field length
      put16(out_, 0);  // comment length
      put16(out_, 0);  // disk number
      put16(out_, 0);  // internal attributes
      put32(out_, 0);  // external attributes
      put32(out_, e.offset);
      out_ += e.name;
    }
    const auto directory_size = static_cast<uint32_t>(out_.size() - directory_offset);
    put32(out_, 0x06054b50);
    put16(out_, 0);  // this disk
    put16(out_, 0);  // disk holding the directory
    put16(out_, static_cast<uint32_t>(entries_.size()));
    put16(out_, static_cast<uint32_t>(entries_.size()));
    put32(out_, directory_size);
    put32(out_, directory_offset);
    put16(out_, 0);  // comment length
    return std::move(out_);
  }

 private:
  struct Entry {
    std::string name;
    uint32_t crc;
    uint32_t packed_size;
    uint32_t size;
    uint32_t offset;
  };

  // 1980-01-01 00:00, the earliest DOS time: the parts have no meaningful time of their own, and
  // the same rows then always give the same bytes.
  static constexpr uint32_t kDosTime = 0;
  static constexpr uint32_t kDosDate = (0 << 9) | (1 << 5) | 1;

  // The fields a local header and its directory record share, from "version needed" on.
  void put_common(const Entry& e) {
    put16(out_, 20);  // version needed: deflate
    put16(out_, 0);   // flags: sizes are known up front, names are ASCII
    put16(out_, 8);   // deflate
    put16(out_, kDosTime);
    put16(out_, kDosDate);
    put32(out_, e.crc);
    put32(out_, e.packed_size);
    put32(out_, e.size);
  }

  std::string out_;
  std::vector<Entry> entries_;
};

void write_atomically(const fs::path& file, const std::string& bytes) {
  // Process id and counter keep concurrent exports, in other processes or other threads, apart.
  static std::atomic<unsigned> counter{0};
  fs::path tmp = file;
  tmp += std::to_string(platform::current_pid()).insert(0, 1, '.') + '.' + std::to_string(counter++) + ".tmp";
  auto discard = [&tmp] {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  };
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Datei kann nicht geschrieben werden: " + tmp.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      discard();
      throw std::runtime_error("Datei kann nicht geschrieben werden: " + tmp.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    discard();
    throw std::runtime_error("Datei kann nicht ersetzt werden: " + file.string() + " (" + ec.message() + ")");
  }
}

}  // namespace

void write_workbook(const fs::path& file, const std::vector<std::vector<std::string>>& rows) {
  const std::string head = kXmlHead;
  ZipWriter zip;
  zip.add("[Content_Types].xml", head + kContentTypes);
  zip.add("_rels/.rels", head + kPackageRels);
  zip.add("xl/workbook.xml", head + kWorkbook);
  zip.add("xl/_rels/workbook.xml.rels", head + kWorkbookRels);
  zip.add("xl/worksheets/sheet1.xml", sheet_xml(rows));
  write_atomically(file, zip.finish());
}

}  // namespace kx::xlsx
