#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "index/extract_helper.h"
#include "index/pdf_index.h"
#include "platform/process.h"
#include "tests/support/indexed_root.h"
#include "tests/support/pdf_builder.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

class HelperRun : public testkit::IndexedRoot {
 protected:
  void TearDown() override {
    platform::set_env("KX_TEST_HELPER_CRASH_ON", "");
    platform::set_env("KX_TEST_HELPER_HANG_ON", "");
    IndexedRoot::TearDown();
  }
  index::IndexOptions helped() {
    index::IndexOptions o = full_run();
    o.extract_helper = KX_CLI_PATH;
    o.page_time_limit = std::chrono::milliseconds(3000);
    o.index_threads = 3;  // several helpers side by side, each restarted alone
    return o;
  }
  index::IndexRunResult run(const index::IndexOptions& o) {
    return idx().index_folder(root_, [](long, long, const std::string&, double, double, long, long) {}, o);
  }
  // Every row: the file name, its error (empty when none) and its page texts.
  std::map<std::string, std::pair<std::string, std::string>> rows() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto c = idx().connect();
    auto st = c.prepare(
        "SELECT f.filename, COALESCE(f.error, ''), COALESCE(group_concat(p.content, '|'), '') FROM files f"
        " LEFT JOIN (SELECT file_id, content FROM pdf_fts ORDER BY file_id, page_number) p ON p.file_id = f.id"
        " GROUP BY f.id");
    while (st.step()) out[st.text(0)] = {st.text(1), st.text(2)};
    return out;
  }
};

}  // namespace

TEST_F(HelperRun, AFileThatCrashesOrHangsTheReaderFailsAloneAndWaitsUntilItChanges) {
  testkit::write_text_pdf(root_ / "a_vorher.pdf", {"Angebot Müller"});
  testkit::write_text_pdf(root_ / "b_absturz.pdf", {"nie gelesen"});
  testkit::write_text_pdf(root_ / "c_haengt.pdf", {"nie gelesen"});
  testkit::write_text_pdf(root_ / "d_nachher.pdf", {"Rechnung Köln", "Seite zwei"});
  platform::set_env("KX_TEST_HELPER_CRASH_ON", "absturz");
  platform::set_env("KX_TEST_HELPER_HANG_ON", "haengt");

  auto r = run(helped());
  EXPECT_EQ(r.indexed, 2);
  EXPECT_EQ(r.failed, 2);
  EXPECT_TRUE(r.complete);
  auto got = rows();
  EXPECT_EQ(got["a_vorher.pdf"], (std::pair<std::string, std::string>{"", "Angebot Müller"}));
  EXPECT_EQ(got["b_absturz.pdf"].first, index::kHelperAbortedText);
  EXPECT_EQ(got["c_haengt.pdf"].first, index::kHelperAbortedText);
  EXPECT_EQ(got["d_nachher.pdf"], (std::pair<std::string, std::string>{"", "Rechnung Köln|Seite zwei"}));

  // Unchanged, they are not read again: that would only crash or hang once more.
  r = run(helped());
  EXPECT_EQ(r.indexed + r.failed, 0);

  // Changed, a file is read again; now nothing stops the reader.
  platform::set_env("KX_TEST_HELPER_CRASH_ON", "");
  platform::set_env("KX_TEST_HELPER_HANG_ON", "");
  testkit::write_text_pdf(root_ / "b_absturz.pdf", {"jetzt lesbar"});
  r = run(helped());
  EXPECT_EQ(r.indexed, 1);
  EXPECT_EQ(rows()["b_absturz.pdf"], (std::pair<std::string, std::string>{"", "jetzt lesbar"}));
  EXPECT_EQ(rows()["c_haengt.pdf"].first, index::kHelperAbortedText);
}

// The helper reads exactly what this process reads, failures included.
TEST_F(HelperRun, PagesAndFailuresAreTheSameAsReadInProcess) {
  testkit::write_text_pdf(root_ / "text.pdf", {"Prüfbericht Straße", "ﬁnal ﬂach", ""});
  testkit::write_pdf(root_ / "leer.pdf", {});
  testkit::write_encrypted_pdf(root_ / "geschuetzt.pdf", "geheim", "pw");
  testkit::write_file(root_ / "kaputt.pdf", "%PDF-1.4\nkein PDF");
  testkit::write_file(root_ / "falsch.pdf", "Hallo Welt");

  run(full_run());
  const auto in_process = rows();
  ASSERT_EQ(in_process.size(), 5u);
  auto c = idx().connect();
  c.exec("DELETE FROM pdf_fts; DELETE FROM files;");
  run(helped());
  EXPECT_EQ(rows(), in_process);
}

TEST(ExtractHelper, AHelperThatCannotStartIsReportedAsSuch) {
  index::ExtractHelper helper(fs::path(KX_CLI_PATH).parent_path() / "fehlt" / "kein-programm", std::chrono::seconds(5));
  EXPECT_THROW(helper.open(KX_CLI_PATH, false, "deu", {}), std::system_error);
}

TEST_F(HelperRun, WithoutAHelperProgramTheRunStillReads) {
  testkit::write_text_pdf(root_ / "a.pdf", {"Lieferschein"});
  index::IndexOptions o = helped();
  o.extract_helper = dir_ / "fehlt" / "kein-programm";
  auto r = run(o);
  EXPECT_EQ(r.indexed, 1);
  EXPECT_EQ(rows()["a.pdf"], (std::pair<std::string, std::string>{"", "Lieferschein"}));
}
