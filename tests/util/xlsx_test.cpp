/*
 * Writes workbooks into a temporary folder and checks what arrives. For content, the file goes to
 * a Python script that unpacks it without the writer's help and prints JSON, which read_back turns
 * into pairs of cell reference and text for comparison with a literal list. For failures, the
 * tests compare the raw bytes of the target and the names in the folder before and after. Tests
 * whose whole point is the content skip themselves on Windows, while the failure tests run there
 * too.
 */
#include "util/xlsx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/u8path.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// An independent reader: follows the package relationships the way a spreadsheet program does,
// with the namespaces spelled out so that a wrong one fails to resolve, checks every CRC, looks
// shared strings up in their own part, and undoes the "_xHHHH_" character escapes a spreadsheet
// program undoes.
constexpr char kReader[] = R"PY(
import json, posixpath, re, sys, zipfile
import xml.etree.ElementTree as ET
PKG = '{http://schemas.openxmlformats.org/package/2006/relationships}Relationship'
CT = '{http://schemas.openxmlformats.org/package/2006/content-types}Override'
MAIN = '{http://schemas.openxmlformats.org/spreadsheetml/2006/main}'
REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
SPACE = '{http://www.w3.org/XML/1998/namespace}space'
z = zipfile.ZipFile(sys.argv[1])
out = {'bad_entry': z.testzip(), 'unpreserved': []}

def related(source, kind, rid=None, required=True):
    folder, name = posixpath.split(source)
    rels = ET.fromstring(z.read(posixpath.join(folder, '_rels', name + '.rels')))
    for r in rels.iter(PKG):
        if r.get('Type') == REL + '/' + kind and rid in (None, r.get('Id')):
            return posixpath.normpath(posixpath.join(folder, r.get('Target')))
    if required: sys.exit('no %s relationship from %r' % (kind, source))

def unescape(t):
    return re.sub('_x([0-9A-Fa-f]{4})_', lambda m: chr(int(m.group(1), 16)), t)

# The text of a string item: one <t>, or the <t> of each rich-text run.
def item_text(item):
    parts = []
    for t in item.iter(MAIN + 't'):
        text = t.text or ''
        # Without "preserve" a reader may drop the blanks at either end of the text.
        if text != text.strip() and t.get(SPACE) != 'preserve': out['unpreserved'].append(text)
        parts.append(unescape(text))
    return ''.join(parts)

types = ET.fromstring(z.read('[Content_Types].xml'))
book_part = related('', 'officeDocument')
book = ET.fromstring(z.read(book_part))
sheets = book.findall(MAIN + 'sheets/' + MAIN + 'sheet')
sheet_part = related(book_part, 'worksheet', sheets[0].get('{%s}id' % REL))
strings_part = related(book_part, 'sharedStrings', required=False)
shared = [item_text(si) for si in ET.fromstring(z.read(strings_part)).iter(MAIN + 'si')] if strings_part else []
out['sheets'] = [s.get('name') for s in sheets]
out['types'] = {o.get('PartName')[1:]: o.get('ContentType') for o in types.iter(CT)}
out['parts'] = [book_part, sheet_part]

def order(ref):
    letters = re.match('[A-Z]+', ref).group(0)
    return (len(letters), letters), ref[len(letters):]

cells, last_row = [], 0
for row in ET.fromstring(z.read(sheet_part)).iter(MAIN + 'row'):
    number = int(row.get('r'))
    if number <= last_row: sys.exit('row %d out of order' % number)
    last_row, last_column = number, None
    for c in row.iter(MAIN + 'c'):
        column, row_part = order(c.get('r'))
        if row_part != row.get('r'): sys.exit('cell %s in row %s' % (c.get('r'), number))
        if last_column is not None and column <= last_column: sys.exit('cell %s out of order' % c.get('r'))
        last_column = column
        kind = c.get('t')
        if kind == 's': text = shared[int(c.find(MAIN + 'v').text)]
        elif kind == 'inlineStr': text = item_text(c.find(MAIN + 'is'))
        else: text = c.findtext(MAIN + 'v')
        cells.append([c.get('r'), kind, c.find(MAIN + 'f') is not None, text])
out['cells'] = cells
print(json.dumps(out))
)PY";

using Cells = std::vector<std::pair<std::string, std::string>>;

// Failure tests use this fixture directly, as comparing bytes and folder names needs no Python. A
// new test that calls read_back belongs on XlsxWorkbook, or must guard the call for Windows as the
// first failure test does.
class XlsxFiles : public ::testing::Test {
 protected:
  // The cells (reference, text) as the reader sees them, after checking the package around them.
  Cells read_back(const fs::path& file) {
    // With -c, Python puts the first argument after the script into sys.argv[1], which is where
    // the script looks for the workbook.
    auto r = testkit::run_process("/usr/bin/env", {"python3", "-c", kReader, platform::u8text(file)});
    // The script exits with a message on a missing relationship or on rows and cells out of order.
    // There is no JSON to parse then, and an ASSERT cannot leave a function that returns a value,
    // so this throws.
    if (r.exit_code != 0) throw std::runtime_error("reader failed: " + r.err);
    auto j = nlohmann::json::parse(r.out);
    // testzip gives None when the checksums hold, otherwise the name of the first bad entry.
    EXPECT_TRUE(j["bad_entry"].is_null()) << j["bad_entry"];
    EXPECT_EQ(j["sheets"], nlohmann::json::array({"Sheet"}));
    // The script lists the workbook part first and the sheet part second.
    EXPECT_EQ(j["types"][j["parts"][0].get<std::string>()],
              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml");
    EXPECT_EQ(j["types"][j["parts"][1].get<std::string>()],
              "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml");
    // Texts with blanks at either end that lack xml:space="preserve" are collected here, as a
    // reader may drop those blanks.
    EXPECT_EQ(j["unpreserved"], nlohmann::json::array());
    Cells cells;
    for (const auto& c : j["cells"]) {
      // A text cell, shared or inline; a number or formula cell would let a spreadsheet
      // reinterpret or run what came from a PDF.
      EXPECT_TRUE(c[1] == "s" || c[1] == "inlineStr") << c[0] << " " << c[1];
      EXPECT_EQ(c[2], false) << c[0] << " holds a formula";
      // A cell without a value comes as null, on which get would throw; empty text lets the
      // comparison report it instead.
      cells.emplace_back(c[0], c[3].is_string() ? c[3].get<std::string>() : "");
    }
    return cells;
  }

  // The order of the names is whatever the file system gives, so a caller expecting several must
  // sort them.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(platform::u8text(e.path().filename()));
    return names;
  }

  // Binary mode matters on Windows, where text mode would change line ends and hide a difference.
  static std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
  testkit::TempDir dir;
};

// Tests that stand on the independent reader.
class XlsxWorkbook : public XlsxFiles {
 protected:
  // A skip in SetUp keeps the test body from running, so read_back is not reached on Windows.
  void SetUp() override {
#ifdef _WIN32
    // The reader is a Python program of the Linux build machine; Wine starts such a
    // program without waiting for it, so it would read after the test has ended.
    GTEST_SKIP() << "the independent reader runs on Linux only";
#endif
  }
};

TEST_F(XlsxWorkbook, TrickyTextsReachTheReaderUnchangedOrSafelyCleaned) {
  // Thirty columns carry the row past Z, so its references run from A7 to AD7.
  std::vector<std::string> wide, wide_refs;
  for (int i = 0; i < 30; ++i) wide.push_back("Spalte " + std::to_string(i + 1));
  for (char c = 'A'; c <= 'Z'; ++c) wide_refs.emplace_back(1, c);
  for (const char* ref : {"AA", "AB", "AC", "AD"}) wide_refs.emplace_back(ref);

  // Row numbers follow the position in this list: the empty third row yields no cells, yet the
  // next one is still row 4. Text that already looks like _x0041_ must be escaped by the writer,
  // or the reader would turn it into A. In _x0041\rB the danger is the join: if the carriage
  // return is written as _x000D_, the result _x0041_x000D_B starts with a complete escape that was
  // not in the text.
  const std::vector<std::vector<std::string>> rows = {
      {"Datei", "Seite", "Fundstelle"},
      {"Größe_Übersicht.pdf", "12", "Maß; \"Zitat\" & <tag> … • [1] ]]> 'x'"},
      {},
      {" führend", "a\x01" "b\x1f" "c\x0b", "hinten  "},
      {"", "nur B"},
      {"Zeile 1\r\nZeile 2\tTab", "kaputt \xff\xc3", "_x0041_ bleibt _x00", "\xEF\xBF\xBE\x02",
       "\xF0\x9F\x98\x80 fünf"},
      wide,
      // A spreadsheet would run or reinterpret these as formulas or numbers if they were not text.
      {"=1+1", "@SUMME(A1:A2)", "+49 30 1234", "-5", "_x0041\rB", "a\rb"},
  };
  xlsx::write_workbook(dir / "export.xlsx", rows);

  Cells expected = {
      {"A1", "Datei"},
      {"B1", "Seite"},
      {"C1", "Fundstelle"},
      {"A2", "Größe_Übersicht.pdf"},
      {"B2", "12"},
      {"C2", "Maß; \"Zitat\" & <tag> … • [1] ]]> 'x'"},
      {"A4", " führend"},
      {"B4", "abc"},
      {"C4", "hinten  "},
      {"B5", "nur B"},
      {"A6", "Zeile 1\r\nZeile 2\tTab"},
      {"B6", "kaputt \uFFFD\uFFFD"},
      {"C6", "_x0041_ bleibt _x00"},
      // D6 held nothing XML can carry, so it stays empty like A5.
      {"E6", "\xF0\x9F\x98\x80 fünf"},
  };
  for (size_t i = 0; i < wide.size(); ++i) expected.emplace_back(wide_refs[i] + "7", wide[i]);
  const Cells formula_like = {{"A8", "=1+1"}, {"B8", "@SUMME(A1:A2)"}, {"C8", "+49 30 1234"},
                              {"D8", "-5"},   {"E8", "_x0041\rB"},      {"F8", "a\rb"}};
  // The reader returns cells in sheet order and the vectors are compared as they stand, so row 8
  // must come after row 7.
  expected.insert(expected.end(), formula_like.begin(), formula_like.end());
  EXPECT_EQ(read_back(dir / "export.xlsx"), expected);
}

TEST_F(XlsxWorkbook, ColumnNamesAcrossLetterBoundaries) {
  std::vector<std::string> row;
  // Each cell holds its own column number, so the text alone tells where the cell should have
  // landed. 16384 is the last column of the format.
  for (int i = 1; i <= 16384; ++i) row.push_back(std::to_string(i));
  xlsx::write_workbook(dir / "wide.xlsx", {row});

  std::map<std::string, std::string> ref_of;
  for (const auto& [ref, text] : read_back(dir / "wide.xlsx")) ref_of[text] = ref;
  // A lost cell would make the map smaller; without this check, operator[] below would quietly
  // insert an empty reference.
  ASSERT_EQ(ref_of.size(), 16384u);
  // The letters count in base 26 without a zero. ZZ is 26 * 26 + 26 = 702, so 703 needs a third
  // letter, and XFD is 24 * 676 + 6 * 26 + 4 = 16384.
  const std::pair<const char*, const char*> cases[] = {{"1", "A1"},     {"26", "Z1"},  {"27", "AA1"},
                                                       {"52", "AZ1"},   {"53", "BA1"}, {"702", "ZZ1"},
                                                       {"703", "AAA1"}, {"16384", "XFD1"}};
  for (const auto& [column, ref] : cases) EXPECT_EQ(ref_of[column], ref) << "column " << column;
}

TEST_F(XlsxWorkbook, LongTextsAreCutToWhatACellHolds) {
  const std::string smile = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string escapes;
  // At 13 characters each, 2520 of these fill 32760. The 7 left hold the escaped underscore of the
  // next one, which reads back as a single underscore.
  for (int i = 0; i < 5000; ++i) escapes += "_x0041_";
  // The limit of 32767 counts UTF-16 units. After 32765 letters the emoji just fits; after 32766
  // it would need one unit too many and is dropped whole, as half a surrogate pair is not valid
  // text. An ampersand counts as one character, however long its XML form is.
  xlsx::write_workbook(dir / "long.xlsx", {{std::string(40000, 'x')},
                                           {std::string(32765, 'x') + smile},
                                           {std::string(32766, 'x') + smile},
                                           {std::string(40000, '&')},
                                           {escapes}});
  // Each look-alike escape costs 13 of the writer's 32767 characters, its leading underscore 7.
  const Cells expected = {{"A1", std::string(32767, 'x')},
                          {"A2", std::string(32765, 'x') + smile},
                          {"A3", std::string(32766, 'x')},
                          {"A4", std::string(32767, '&')},
                          {"A5", escapes.substr(0, 2520 * 7 + 1)}};
  EXPECT_EQ(read_back(dir / "long.xlsx"), expected);
}

TEST_F(XlsxWorkbook, ReplacesAnExistingFileAndLeavesNothingElse) {
  const fs::path file = dir / "export.xlsx";
  // The old content is long and no zip archive, so any of it left behind the new data would show.
  std::ofstream(file, std::ios::binary) << std::string(100000, 'z');

  // Without rows the result must still be a complete workbook with its one sheet.
  xlsx::write_workbook(file, {});
  EXPECT_EQ(read_back(file), Cells{});
  xlsx::write_workbook(file, {{"erste"}});
  EXPECT_EQ(read_back(file), (Cells{{"A1", "erste"}}));
  // An empty string makes no cell but keeps its column, so the second text lands in B1, and A1
  // from the previous write is gone.
  xlsx::write_workbook(file, {{"", "zweite"}});
  EXPECT_EQ(read_back(file), (Cells{{"B1", "zweite"}}));
  // A temporary file left beside the target would appear here.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"export.xlsx"});
}

TEST_F(XlsxFiles, FailureLeavesThePreviousFileAsItWas) {
  const fs::path file = dir / "export.xlsx";
  xlsx::write_workbook(file, {{"vorher"}});
  const std::string before = bytes_of(file);

  // One column more than the sheet can hold.
  EXPECT_THROW(xlsx::write_workbook(file, {std::vector<std::string>(16385, "x")}), std::runtime_error);
  // One row more than the 1048576 a sheet can hold. The rows are empty, so it is their number that
  // counts, not their cells.
  EXPECT_THROW(xlsx::write_workbook(file, std::vector<std::vector<std::string>>(1048577)), std::runtime_error);
  EXPECT_EQ(bytes_of(file), before);

  // A folder in the target's place must be refused and must not be removed to make room.
  fs::create_directory(dir / "ordner.xlsx");
  EXPECT_THROW(xlsx::write_workbook(dir / "ordner.xlsx", {{"x"}}), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(dir / "ordner.xlsx"));
  EXPECT_THROW(xlsx::write_workbook(dir / "fehlt" / "export.xlsx", {{"x"}}), std::runtime_error);

  // Sorted because the listing has no fixed order. The exact list also shows that the failed
  // writes left no temporary file and did not create the missing folder.
  auto entries = folder_entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"export.xlsx", "ordner.xlsx"}));
#ifndef _WIN32
  EXPECT_EQ(read_back(file), (Cells{{"A1", "vorher"}}));  // the reader runs on Linux only
#endif
}

TEST_F(XlsxFiles, TargetHeldOpenByAnotherProgramKeepsItsContent) {
  const fs::path file = dir / "export.xlsx";
  xlsx::write_workbook(file, {{"vorher"}});
  const std::string before = bytes_of(file);
  int attempts = 0;
  // This function stands in for the step that puts the new file in the target's place and reports
  // each try as refused. It holds a reference to a local variable, so it must be taken out before
  // the test returns.
  platform::set_replace_step([&attempts](const fs::path&, const fs::path&, bool& refused) {
    ++attempts;
    refused = true;
    return EACCES;
  });
  EXPECT_THROW(xlsx::write_workbook(file, {{"nachher"}}), std::runtime_error);
  // EXPECT_THROW records a wrong or missing exception and goes on, so this line is reached either
  // way and later tests get the normal step back.
  platform::set_replace_step({});

  // More than one call shows that a refused replacement is tried again before the writer gives up.
  EXPECT_GT(attempts, 1);
  EXPECT_EQ(bytes_of(file), before);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"export.xlsx"});
}

}  // namespace
