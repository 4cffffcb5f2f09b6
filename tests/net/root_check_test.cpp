#include <gtest/gtest.h>

#include <thread>

#include "index/sqlite/pdf_index.h"
#include "net/root_check.h"
#include "platform/u8path.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using kx::testkit::TempDir;
using namespace std::chrono_literals;

namespace {
net::ProbeFn scripted(std::map<std::string, bool> reachable, std::string hanging = {}) {
  return [reachable, hanging](const std::string& path, double) -> std::pair<bool, std::string> {
    if (path == hanging) {
      std::this_thread::sleep_for(3s);
      return {true, ""};
    }
    auto it = reachable.find(path);
    bool ok = it != reachable.end() && it->second;
    return {ok, ok ? "" : "Ordner nicht erreichbar"};
  };
}
}  // namespace

TEST(RootCheck, HangingRootCostsAtMostTheBudget) {
  TempDir d;
  index::PdfIndex idx(d / "pdf_index.db");
  const std::string a = platform::u8text(d / "a"), b = platform::u8text(d / "b"), c = platform::u8text(d / "haengt");
  const std::string stored = platform::u8text(d / "haengt" / "x.pdf");  // as a run stores it
  idx.connect().prepare("INSERT INTO files(path, filename) VALUES (?, 'x.pdf')").bind(1, stored).run();
  net::RootAvailability roots;
  roots.reset({a, b, c});
  EXPECT_EQ(roots.root_state(a), std::nullopt);  // not yet checked
  auto start = std::chrono::steady_clock::now();
  auto out = roots.check({a, b, c}, 0.3, &idx, scripted({{a, true}, {b, true}}, c));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);  // 0.3 s + 0.75 s, not the probe's 3 s
  EXPECT_EQ(out.online, 2);
  EXPECT_EQ(out.offline, 1);
  EXPECT_EQ(roots.root_state(c), std::optional<bool>(false));
  EXPECT_EQ(roots.reachable({a, b, c}), (std::vector<std::string>{a, b}));
  auto st = idx.connect().prepare("SELECT availability FROM files");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "offline");
  EXPECT_EQ(roots.state_for_path(stored), std::optional<bool>(false));
  EXPECT_EQ(roots.state_for_path(a + "/sub/y.pdf"), std::optional<bool>(true));
  EXPECT_EQ(roots.state_for_path(platform::u8text(d / "anderswo" / "z.pdf")), std::nullopt);
  EXPECT_TRUE(roots.check({}, 0.3, &idx, scripted({})).no_roots);
  std::this_thread::sleep_for(2100ms);  // let the abandoned probe end
}

TEST(RootCheck, SharesServersAndTheLongestRoot) {
  net::RootAvailability roots;
  const std::vector<std::string> cfg = {"\\\\srv\\a", "\\\\srv\\a\\b", "\\\\srv\\c\\x", "\\\\srv\\c\\y"};
  roots.reset(cfg);
  // The scripted probes answer at once; the budget only has to outlast a busy machine
  // starting their threads (the check returns as soon as all have answered).
  roots.check(cfg, 5.0, nullptr,
              scripted({{"\\\\srv\\a", true}, {"\\\\srv\\a\\b", false}, {"\\\\srv\\c\\x", true}, {"\\\\srv\\c\\y", false}}));
  // The longest matching root decides.
  EXPECT_EQ(roots.state_for_path("\\\\SRV\\a\\b\\datei.pdf"), std::optional<bool>(false));
  EXPECT_EQ(roots.state_for_path("\\\\srv\\a\\anders\\datei.pdf"), std::optional<bool>(true));
  // One reachable root makes its share and server reachable; the other root stays false.
  EXPECT_EQ(roots.root_state("\\\\srv\\c\\y"), std::optional<bool>(false));
  EXPECT_EQ(roots.state_for_path("\\\\srv\\c\\z\\datei.pdf"), std::optional<bool>(true));  // by the share
  EXPECT_EQ(roots.state_for_path("\\\\srv\\neu\\datei.pdf"), std::optional<bool>(true));   // by the server
  EXPECT_EQ(roots.state_for_path("\\\\anderer\\s\\datei.pdf"), std::nullopt);
}
