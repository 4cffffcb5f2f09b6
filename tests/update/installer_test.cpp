/*
 * Runs the self-update from signed release to swapped program, using small shell scripts as
 * programs, so a test can tell the versions apart by the tag in a file and the line it writes when
 * started. The Installer fixture lays out program and package in a temporary folder, signs a
 * manifest and runs the helper in this process, recording sleeps, message boxes and service calls.
 * Tampering extends it and sends altered releases down the elevated and the service route. A
 * manifest describes the package as it lay when signed, so tests that expect a refusal change the
 * package, manifest or signature afterwards.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "tests/support/https_server.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/release_signer.h"
#include "tests/support/temp_dir.h"
#include "platform/staging.h"
#include "update/installer.h"
#include "update/update_check.h"

using namespace kx;
using namespace kx::update;
using kx::testkit::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A stand-in executable of at least 1 MiB that records how it was started.
std::string stand_in(const std::string& tag) {
  // The tag starts at byte 16, after "#!/bin/sh", a newline and the opening of the echo, so a look
  // at the first 40 bytes finds it. Started without arguments, the script writes the tag and one
  // space: "alt " and a newline.
  std::string s = "#!/bin/sh\necho \"" + tag + " $*\" >> \"$(dirname \"$0\")/started.txt\"\nexit 0\n";
  // The padding sits in a shell comment behind "exit 0", so it lifts the file over the minimum
  // size without changing what the script does. Tags of equal length, such as "neu" and "NEU",
  // give files of equal size.
  s += "# " + std::string(kMinPackageSize, 'x') + "\n";
  return s;
}

// Writing comes first and the owner's execute right after it, because the tests start these files
// as real processes.
void make_executable(const fs::path& p, const std::string& bytes) {
  testkit::write_file(p, bytes);
  fs::permissions(p, fs::perms::owner_all);
}

// The service manager as a script: states to report and exit codes per action.
class FakeServices : public platform::ServiceManager {
 public:
  bool installed = false;
  // Counts only while installed is true: query() reports a service that is not installed as not
  // running, whatever this says.
  bool running = false;
  // When false, "stop" still returns its exit code, 0 by default, but the service goes on running,
  // so a caller has to look at the state and not just at the code.
  bool stops = true;  // "stop" ends the running state
  // An action without an entry succeeds with 0. A code does not hold back the state change:
  // "start" marks the service as running even if it is set to fail.
  std::map<std::string, int> codes;
  // Each call in order as action and tag, for example "stop@alt". Tests compare the whole list,
  // which pins the order and the absence of further calls.
  std::vector<std::string> calls;

  platform::ServiceState query() override { return {installed, installed && running}; }
  platform::CommandResult service_command(const fs::path& program, const std::string& action,
                                          std::chrono::milliseconds) override {
    // The program is read at the moment of the call, so the suffix tells which version lay at that
    // path then: a "stop" before the swap gives "@alt", an "install" after it "@neu". The match is
    // case-sensitive, so a file tagged "NEU" counts as "@alt".
    calls.push_back(action + (testkit::read_file(program).substr(0, 40).find("neu") != std::string::npos ? "@neu" : "@alt"));
    if (action == "stop" && stops) running = false;
    if (action == "start") running = true;
    return {codes.count(action) ? codes[action] : 0, "ausgabe " + action, ""};
  }
};

// Every test gets its own folder, signing key and service state. Members that a test changes, such
// as env_ and slept_, keep their values between several runs within that test.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_ / "Kestrelynx-Pro.exe";
    make_executable(exe_, stand_in("alt"));
    package_ = dir_ / "data/updates/Kestrelynx-Pro-2.11.exe";
    make_executable(package_, stand_in("neu"));
    env_.services = &services_;
    // Adds up the requested pauses instead of waiting, so half a minute of polling takes no time
    // and the sum can be checked exactly.
    env_.sleep = [this](std::chrono::milliseconds d) { slept_ += d; };
    env_.error_box = [this](const std::string& title, const std::string& text) { boxes_.push_back(title + "|" + text); };
    env_.interactive = [] { return true; };
    env_.trust.keys = {key_.public_key()};
    // A release has to be newer than this to be accepted; the package in this fixture is named for
    // 2.11.
    env_.trust.installed_version = "2.10.6";
    env_.trust.seen_file = dir_ / "update-seen.json";
    env_.self = dir_ / "update-staging" / "Kestrelynx-Updater-1.exe";
  }
  // The release of the package as it lies now, signed by the maker.
  testkit::ReleaseSpec release_of_package() const {
    // Digest and size are taken from the disk at the time of the call. Called before the package
    // is changed, it describes the earlier bytes, which is how a test sets up a mismatch.
    testkit::ReleaseSpec r;
    r.file = package_.filename().string();
    r.sha256 = sha256_file(package_);
    r.size = fs::file_size(package_);
    return r;
  }
  // The installer runs as a copy of the installed program in its staging folder.
  void stage_self() {
    fs::create_directories(env_.self.parent_path());
    // Overwriting is needed because a test may run the installer more than once, and after a
    // successful run exe_ holds the new program, which the next installer must be a copy of.
    fs::copy_file(exe_, env_.self, fs::copy_options::overwrite_existing);
  }
  // Hands over a signed manifest as the starter does: beside the package.
  void hand_over(const testkit::ReleaseSpec& r) {
    testkit::write_file(manifest_, testkit::manifest_json(r));
    // The signature covers the exact manifest text, so both calls of manifest_json need the same
    // spec; one differing byte would make the pair invalid.
    testkit::write_file(signature_, key_.sign(testkit::manifest_json(r), testkit::trusted_comment(r)));
  }
  // A starter that ends after a moment, as the desktop app does once it has started us.
  long starter(const char* seconds = "0.2") {
    // The child turns into "sleep", which gives a real process id that ends by itself. Should exec
    // fail, _exit leaves at once without running the exit handlers or flushing the buffers copied
    // from the test process.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", seconds, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  // By default with the signed release of the package as it lies now.
  int run(long pid, bool restart = true, bool handed = false) {
    // With handed set, the manifest written earlier stays in place. Signing again here would
    // describe the changed package and hide the very difference the test is about.
    if (!handed) hand_over(release_of_package());
    stage_self();
    return run_self_update_helper(pid, package_, exe_, restart, manifest_, signature_, env_);
  }
  std::string started() {
    // The post-update start is detached: give it a moment to write its line.
    for (int i = 0; i < 100 && !fs::exists(dir_ / "started.txt"); ++i) std::this_thread::sleep_for(20ms);
    // The shell creates the file when it opens the redirection, before echo has written into it,
    // so the file existing does not yet mean that the line is there.
    std::this_thread::sleep_for(50ms);
    return testkit::read_file(dir_ / "started.txt");
  }
  std::string update_log() { return testkit::read_file(dir_ / "update.log"); }

  TempDir dir_;
  testkit::ReleaseKey key_;
  fs::path exe_, package_;
  fs::path manifest_ = dir_ / "data/updates/update.json", signature_ = dir_ / "data/updates/update.json.minisig";
  FakeServices services_;
  InstallerEnv env_;
  // Never set back, so a test that runs the installer several times sees the sum of all runs.
  std::chrono::milliseconds slept_{0};
  // Title and text of each box joined by "|", in the order they were shown.
  std::vector<std::string> boxes_;
};

}  // namespace

TEST_F(Installer, SwapsWithBackupAndStartsTheNewVersion) {
  ASSERT_EQ(run(starter()), 0);
  EXPECT_NE(testkit::read_file(exe_).find("neu"), std::string::npos);
  EXPECT_NE(testkit::read_file(dir_ / "Kestrelynx-Pro.exe.backup").find("alt"), std::string::npos);
  EXPECT_FALSE(fs::exists(package_));  // the downloaded package is used up
  // The new program is told where the backup lies, so this one line proves both which version was
  // started and with what arguments.
  EXPECT_EQ(started(), "neu --post-update " + (dir_ / "Kestrelynx-Pro.exe.backup").string() + "\n");
  EXPECT_TRUE(services_.calls.empty());  // no service installed: no service command
  std::string log = update_log();
  EXPECT_NE(log.find(" | Updater gestartet (elevated helper): pid="), std::string::npos);
  EXPECT_NE(log.find("Dienst erkannt: installiert=False running=False restart_requested=True"), std::string::npos);
  EXPECT_NE(log.find("Neue EXE eingesetzt: " + std::to_string(fs::file_size(exe_)) + " Bytes"), std::string::npos);
  EXPECT_NE(log.find("Neue Version erfolgreich gestartet."), std::string::npos);
  EXPECT_TRUE(boxes_.empty());

  // A second update replaces the first backup with the version it replaces.
  make_executable(package_, stand_in("neuer"));
  ASSERT_EQ(run(starter()), 0);
  // The space after the tag matters: "neu " does not match "neuer", so the backup is shown to hold
  // the version of the first update and not the one just installed.
  EXPECT_NE(testkit::read_file(dir_ / "Kestrelynx-Pro.exe.backup").find("echo \"neu "), std::string::npos);
  EXPECT_NE(testkit::read_file(exe_).find("neuer"), std::string::npos);
}

TEST_F(Installer, ServiceIsStoppedReRegisteredAndStarted) {
  services_.installed = true;
  services_.running = true;
  // Restart is false here, yet the service is started again below: the flag does not decide about
  // the service.
  ASSERT_EQ(run(starter(), false), 0);
  // Registered again in place: the service's own account may re-configure it, not create it.
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"stop@alt", "install@neu", "start@neu"}));
  std::string log = update_log();
  EXPECT_NE(log.find("Dienst erkannt: installiert=True running=True restart_requested=False"), std::string::npos);
  EXPECT_NE(log.find("Dienst stop: rc=0 stdout=ausgabe stop stderr="), std::string::npos);
  EXPECT_NE(log.find("Dienst install: rc=0"), std::string::npos);
}

TEST_F(Installer, FailedInstallRollsBack) {
  services_.installed = true;
  // The code holds for every "install", so the one during the rollback fails as well. The rollback
  // is expected to log that and still go on to start the old service.
  services_.codes["install"] = 3;
  ASSERT_EQ(run(starter()), 1);
  EXPECT_NE(testkit::read_file(exe_).find("alt"), std::string::npos);
  // The backup is moved back over the program rather than copied, so none may be left.
  EXPECT_FALSE(fs::exists(dir_ / "Kestrelynx-Pro.exe.backup"));
  // The stop is sent although the service is not running. After the failed install the new program
  // is stopped, and only then do "install" and "start" come from the restored one, as the tags
  // show.
  EXPECT_EQ(services_.calls,
            (std::vector<std::string>{"stop@alt", "install@neu", "stop@neu", "install@alt", "start@alt"}));
  EXPECT_EQ(started(), "alt \n");  // the restored version, without arguments
  std::string log = update_log();
  EXPECT_NE(log.find("Update fehlgeschlagen: Windows-Dienst konnte nach dem Update nicht 'install' werden (Code 3)."),
            std::string::npos);
  EXPECT_NE(log.find("Rollback auf vorherige EXE erfolgreich."), std::string::npos);
  EXPECT_NE(log.find("Rollback Dienst install: rc=3"), std::string::npos);
  ASSERT_EQ(boxes_.size(), 1u);
  // rfind with position 0 tests for a prefix: it can match only at the start and gives 0 exactly
  // when the box begins with this title and sentence.
  EXPECT_EQ(boxes_[0].rfind("Kestrelynx Pro Update|Das Update konnte nicht installiert werden.\n\n", 0), 0u);
  EXPECT_NE(boxes_[0].find("Details: " + (dir_ / "update.log").string()), std::string::npos);
}

TEST_F(Installer, FailuresBeforeTheSwapTouchNothing) {
  // The starter does not end in time.
  env_.starter_wait = 200ms;
  // Five seconds against a wait of 200 ms, so the wait is sure to run out first. The process is
  // killed and reaped after the run so that it does not outlive the test.
  long slow = starter("5");
  EXPECT_EQ(run(slow), 1);
  ::kill(static_cast<pid_t>(slow), SIGKILL);
  ::waitpid(static_cast<pid_t>(slow), nullptr, 0);
  // The sentence names 45 seconds although this run waited 200 ms: the test pins the wording, not
  // the time.
  EXPECT_NE(update_log().find("Update fehlgeschlagen: Anwendung wurde nicht innerhalb von 45 Sekunden beendet."),
            std::string::npos);
  EXPECT_NE(testkit::read_file(exe_).find("alt"), std::string::npos);
  EXPECT_TRUE(fs::exists(package_));

  // A starter that is already gone: a short pause instead of the wait.
  env_.starter_wait = 45000ms;
  services_.installed = true;
  services_.running = true;
  services_.stops = false;  // the service does not stop
  // The number must not belong to a living process, otherwise the run would wait for it instead of
  // taking the pause.
  EXPECT_EQ(run(999999), 1);
  // 2000 ms for the starter that is already gone, then 60 looks at the service 500 ms apart: 32000
  // ms in all. The equality also shows that the run before, which timed out on its starter, did
  // not use this sleep.
  EXPECT_EQ(slept_.count(), 2000 + 60 * 500);
  EXPECT_NE(update_log().find("Windows-Dienst konnte vor dem Update nicht vollständig beendet werden."), std::string::npos);
  EXPECT_NE(testkit::read_file(exe_).find("alt"), std::string::npos);

  // A package below 1 MiB is never installed; without a desktop no box waits for anyone.
  testkit::write_file(package_, "klein");
  // run() signs the five bytes as they are, so digest, size and signature agree and the minimum
  // size is what refuses the package. The service still does not stop, so the size message also
  // shows that this check comes before the stop.
  env_.interactive = [] { return false; };
  // The two failures above did show boxes; without clearing them the check for none would say
  // nothing about this run.
  boxes_.clear();
  EXPECT_EQ(run(starter()), 1);
  EXPECT_NE(update_log().find("Heruntergeladene Update-EXE fehlt oder ist unerwartet klein."), std::string::npos);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_NE(testkit::read_file(exe_).find("alt"), std::string::npos);
}

TEST_F(Installer, InstallsOnlyThePackageThatWasChecked) {
  services_.installed = true;
  services_.running = true;
  hand_over(release_of_package());
  // Swapped after the check, with the same size: refused right before the swap, with
  // nothing changed.
  make_executable(package_, stand_in("NEU"));
  // The last argument keeps the manifest signed for "neu", while the package now holds "NEU". Both
  // files have the same length, so only the digest can tell them apart.
  EXPECT_EQ(run(starter(), true, true), 1);
  EXPECT_NE(update_log().find("Update fehlgeschlagen: SHA-256-Prüfung der Update-EXE unmittelbar vor dem Einsetzen "
                              "fehlgeschlagen; es wurde nichts verändert."),
            std::string::npos);
  EXPECT_NE(testkit::read_file(exe_).find("alt"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "Kestrelynx-Pro.exe.backup"));
  // The copy written beside the program before the swap has to be removed again when its digest
  // does not fit.
  EXPECT_FALSE(fs::exists(dir_ / "Kestrelynx-Pro.exe.new"));
  // Comparing the whole list matters here, since a call made from the "NEU" file would also be
  // tagged "@alt"; the single entry proves that nothing came after the stop.
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"stop@alt"}));  // stopped, never re-registered from it
}

TEST_F(Installer, ASignedProgramIsReplacedOnlyByOneOfTheSamePublisher) {
  using State = platform::CodeSignature::State;
  std::map<std::string, platform::CodeSignature> signatures;
  // Looks the signature up by the content of the file and not by its path, so a file keeps its
  // signer wherever it is copied. The map is captured by reference, so each case below can refill
  // it without setting the callback again.
  env_.code_signature = [&](const fs::path& p) {
    auto it = signatures.find(testkit::read_file(p).substr(0, 40).find("neu") != std::string::npos ? "neu" : "alt");
    return it == signatures.end() ? platform::CodeSignature{} : it->second;
  };
  // exit_code also decides which program is expected at the end: 1 means the old one stayed, 0
  // that the new one is in place. An empty signature stands for an unsigned file, logged as "ohne
  // Signatur".
  struct Case {
    platform::CodeSignature installed, incoming;
    int exit_code;
    std::string log;
  } cases[] = {
      {{State::Valid, "CN=Kestrelynx GmbH", ""}, {}, 1, "nicht gültig signiert (ohne Signatur)"},
      {{State::Valid, "CN=Kestrelynx GmbH", ""}, {State::Invalid, "", "Signatur ungültig (0x80096010)"}, 1,
       "nicht gültig signiert (Signatur ungültig (0x80096010))"},
      {{State::Valid, "CN=Kestrelynx GmbH", ""}, {State::Valid, "CN=Jemand anders", ""}, 1,
       "ist von „CN=Jemand anders“ signiert, das installierte Programm von „CN=Kestrelynx GmbH“"},
      {{State::Valid, "CN=Kestrelynx GmbH", ""}, {State::Valid, "CN=Kestrelynx GmbH", ""}, 0, "Neue EXE eingesetzt"},
      {{}, {}, 0, "Neue EXE eingesetzt"},  // an unsigned build is updated by the signed manifest alone
  };
  for (const auto& c : cases) {
    // A case that succeeds replaces the program and uses up the package, so both are written anew
    // each round.
    make_executable(exe_, stand_in("alt"));
    make_executable(package_, stand_in("neu"));
    // The log is appended to, so a line from an earlier case could otherwise satisfy the search in
    // this one.
    fs::remove(dir_ / "update.log");
    signatures = {{"alt", c.installed}, {"neu", c.incoming}};
    EXPECT_EQ(run(starter()), c.exit_code) << c.log;
    EXPECT_NE(update_log().find(c.log), std::string::npos) << update_log();
    EXPECT_NE(testkit::read_file(exe_).find(c.exit_code ? "alt" : "neu"), std::string::npos) << c.log;
    // Holds after a success as well as after a refusal: in the one case the temporary file has
    // become the program, in the other it was deleted.
    EXPECT_FALSE(fs::exists(dir_ / "Kestrelynx-Pro.exe.new"));
  }
}

TEST(LockedCopy, WhatIsHashedIsWhatIsWritten) {
  // POSIX cannot keep a writer out, so the guarantee is that the bytes checked are the bytes
  // copied, whatever happens to the source meanwhile.
  TempDir d;
  // Three MiB, so that the copy needs more than one chunk and the source can be changed between
  // two of them.
  testkit::write_file(d / "paket.exe", std::string(3 << 20, 'a'));
  Sha256 seen;
  int chunks = 0;
  const auto size = platform::copy_from_locked(d / "paket.exe", d / "kopie.exe", [&](const char* data, size_t n) {
    seen.add(data, n);
    // Rewrites the source with other bytes of the same length once the first chunk has been handed
    // over. The copy may then hold a mix of both contents; what counts is that the digest was fed
    // the same mix.
    if (++chunks == 1) testkit::write_file(d / "paket.exe", std::string(3 << 20, 'b'));
  });
  // With a single chunk the rewrite would come after all reading was done, and the test would pass
  // without proving anything.
  EXPECT_GT(chunks, 1);
  EXPECT_EQ(size, fs::file_size(d / "kopie.exe"));
  // The left side is the digest of the chunks given to the callback, the right side that of the
  // file on disk. Reading the source a second time for either of them would make the two differ.
  EXPECT_EQ(seen.hex(), sha256_file(d / "kopie.exe"));

  // A failure leaves no partial copy.
  EXPECT_THROW(platform::copy_from_locked(d / "fehlt.exe", d / "kopie2.exe", [](const char*, size_t) {}),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(d / "kopie2.exe"));
  // The source exists and can be read here, so the copying itself works and it is the digest that
  // does not match. The target has to be gone in this case too.
  EXPECT_THROW(copy_verified(d / "paket.exe", d / "kopie3.exe", std::string(64, '0'), "falsch"), std::runtime_error);
  EXPECT_FALSE(fs::exists(d / "kopie3.exe"));
}

TEST_F(Installer, OldBackupThatCannotBeRemovedLeavesTheProgramAlone) {
  // A folder with content where the backup belongs cannot be deleted in one step.
  const fs::path backup = dir_ / "Kestrelynx-Pro.exe.backup";
  // Putting a file inside makes the backup path a folder that is not empty, which a plain remove
  // refuses.
  testkit::write_file(backup / "inhalt.txt", "alt");
  EXPECT_EQ(run(starter()), 1);
  // Asserted first, since the checks below read the program and would be misleading if it had been
  // moved away.
  ASSERT_TRUE(fs::is_regular_file(exe_));
  EXPECT_NE(testkit::read_file(exe_).find("alt"), std::string::npos);
  EXPECT_EQ(testkit::read_file(backup / "inhalt.txt"), "alt");
  EXPECT_TRUE(fs::exists(package_));  // still there for the next attempt
  EXPECT_NE(update_log().find("Update fehlgeschlagen: Altes Backup konnte nicht entfernt werden: " + backup.string()),
            std::string::npos);
  // The failure comes before the program is touched, so there is nothing to restore and no
  // rollback may be reported.
  EXPECT_EQ(update_log().find("Rollback"), std::string::npos);
  ASSERT_EQ(boxes_.size(), 1u);
}

TEST(PostUpdate, RecordsTheUpdate) {
  TempDir d;
  // The log is opened before the call, which writes into it, and closed before the file is read
  // back.
  log::open(d / "log.txt");
  finish_post_update(d / "Kestrelynx-Pro.exe.backup", d / "updates");
  log::close();
  auto j = nlohmann::ordered_json::parse(testkit::read_file(d / "updates/last_update.json"));
  // No version is passed in: it comes from the running program itself, which by now is the newly
  // installed one.
  EXPECT_EQ(j["version"], "2.10.6");
  EXPECT_EQ(j["backup"], (d / "Kestrelynx-Pro.exe.backup").string());
  // The time differs with each run, so only the length of the text is checked.
  EXPECT_EQ(j["installed_at"].get<std::string>().size(), 19u);
  EXPECT_NE(testkit::read_file(d / "log.txt").find("Update auf 2.10.6 gestartet; Backup: "), std::string::npos);

  // A plain file stands where the folder should be, so the record cannot be written there. The
  // call has to swallow that, because the update itself is already done.
  testkit::write_file(d / "blockiert", "");
  EXPECT_NO_THROW(finish_post_update("x", d / "blockiert"));  // never fails
}

TEST(UpdateRequest, WrittenInOneStepWithUpdaterCopy) {
  TempDir d;
  testkit::write_file(d / "Kestrelynx-Pro.exe", "programm");
  // Set back by 30 hours so that a copy with a fresh time stamp would be noticed. With a file
  // written just now, the two times could be close enough to hide it.
  fs::last_write_time(d / "Kestrelynx-Pro.exe", fs::file_time_type::clock::now() - std::chrono::hours(30));
  auto copy = make_updater_copy(d / "Kestrelynx-Pro.exe", d / "updates", 4711);
  EXPECT_EQ(copy.filename(), "Kestrelynx-Updater-4711.exe");
  EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(d / "Kestrelynx-Pro.exe"));
  write_update_request(d / "updates/service_update_request.json", "2.11", "K ä.exe", std::string(64, 'a'),
                       d / "updates/K ä.exe");
  // The request is written under this name and then renamed, so a reader finds a whole file or
  // none. A leftover would mean that the last step did not happen.
  EXPECT_FALSE(fs::exists(d / "updates/service_update_request.tmp"));
  std::string text = testkit::read_file(d / "updates/service_update_request.json");
  EXPECT_NE(text.find("\"file\": \"K ä.exe\""), std::string::npos);
  // The order is a contract with the program that is started: process id, package, target, a fixed
  // "1", manifest, signature. The Tampering fixture picks its arguments by these positions.
  EXPECT_EQ(installer_arguments(12, "p.exe", "k.exe", "u.json", "u.json.minisig"),
            (std::vector<std::string>{"--apply-update", "12", "p.exe", "k.exe", "1", "u.json", "u.json.minisig"}));
}

TEST(InstallRoutes, ServiceHandOverAndElevatedStart) {
  TempDir d;
  Offer offer;
  offer.version = "2.11";
  // Label and capitals are there on purpose: the request below must carry the bare digest in lower
  // case, 64 times "b".
  offer.sha256 = "SHA256: " + std::string(64, 'B');
  // Neither text is a real manifest or signature. This side only passes them on, and the checks at
  // the end expect the same bytes.
  offer.release.manifest = "{\"signiert\": true}";
  offer.release.signature = "signatur";
  testkit::write_file(d / "updates/K.exe", "paket");
  hand_over_to_service(d / "updates/service_update_request.json", d / "service_trigger.request", offer,
                       d / "updates/K.exe");
  auto req = nlohmann::ordered_json::parse(testkit::read_file(d / "updates/service_update_request.json"));
  EXPECT_EQ(req["sha256"], std::string(64, 'b'));
  EXPECT_EQ(req["file"], "K.exe");
  // Compared in canonical form because the temporary folder may be reached through a symbolic
  // link.
  EXPECT_EQ(req["source"], fs::weakly_canonical(d / "updates/K.exe").string());
  EXPECT_TRUE(fs::exists(d / "service_trigger.request"));

  // The elevated route starts the installed program itself (off Windows: directly), with
  // the installer arguments and the signed manifest handed over beside the package.
  make_executable(d / "Kestrelynx-Pro.exe", stand_in("programm"));
  start_elevated_installer(d / "Kestrelynx-Pro.exe", d / "updates/K.exe", offer);
  for (int i = 0; i < 100 && !fs::exists(d / "started.txt"); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(50ms);
  const fs::path updates = fs::weakly_canonical(d / "updates");
  // The process id in the arguments is that of this test process, since it is the one that starts
  // the installer and has to be waited for.
  EXPECT_EQ(testkit::read_file(d / "started.txt"),
            "programm --apply-update " + std::to_string(::getpid()) + " " + (updates / "K.exe").string() + " " +
                fs::weakly_canonical(d / "Kestrelynx-Pro.exe").string() + " 1 " + (updates / "update.json").string() +
                " " + (updates / "update.json.minisig").string() + "\n");
  EXPECT_EQ(testkit::read_file(updates / "update.json"), offer.release.manifest);
  EXPECT_EQ(testkit::read_file(updates / "update.json.minisig"), offer.release.signature);
}

TEST(InstallRoutes, PrivilegedCopiesWaitInAPrivateFolder) {
  TempDir d;
  testkit::ReleaseKey key;
  Trust trust;
  trust.keys = {key.public_key()};
  trust.installed_version = "2.10.6";
  const fs::path program = d / "Kestrelynx-Pro.exe";
  make_executable(program, stand_in("programm"));
  const std::string bytes = stand_in("neu");
  testkit::write_file(d / "data/updates/K.exe", bytes);
  testkit::ReleaseSpec spec;
  spec.file = "K.exe";
  spec.sha256 = sha256_file(d / "data/updates/K.exe");
  spec.size = bytes.size();
  const std::string manifest = testkit::manifest_json(spec);
  // Signed over the same string that is written to disk below, so that a single added space is
  // enough to break it later on.
  const std::string signature = key.sign(manifest, testkit::trusted_comment(spec));
  testkit::write_file(d / "data/updates/update.json", manifest);
  testkit::write_file(d / "data/updates/update.json.minisig", signature);
  const fs::path staging = d / "update-staging";
  testkit::write_file(staging / "untergeschoben.exe", "fremd");  // planted before: gone afterwards

  // The elevated program verifies what it was handed, stages it and hands on to its copy
  // there, which also waits for it.
  ASSERT_EQ(relay_to_staged_copy(program, 4711, d / "data/updates/K.exe", program, d / "data/updates/update.json",
                                 d / "data/updates/update.json.minisig", trust, platform::start_detached),
            0);
  EXPECT_FALSE(fs::exists(staging / "untergeschoben.exe"));
  EXPECT_FALSE(fs::exists(d / "data/updates/K.exe"));  // only the checked copy remains
  // Masked to the permission bits and compared for equality, so that any right for group or others
  // fails the test, not only a missing right for the owner.
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
  const fs::path real_staging = fs::weakly_canonical(staging);
  // The copy is named after the process that made it, here the test itself, while 4711 stays the
  // id of the starter.
  const fs::path copy = real_staging / ("Kestrelynx-Updater-" + std::to_string(::getpid()) + ".exe");
  EXPECT_EQ(testkit::read_file(copy), testkit::read_file(program));
  EXPECT_EQ(testkit::read_file(real_staging / "K.exe"), bytes);
  EXPECT_EQ(testkit::read_file(real_staging / "update.json"), manifest);
  for (int i = 0; i < 100 && !fs::exists(staging / "started.txt"); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(50ms);
  // The starter's id 4711 is passed through unchanged, and the paths now point into the staging
  // folder. The added last argument is the id of the relaying process.
  EXPECT_EQ(testkit::read_file(staging / "started.txt"),
            "programm --apply-update 4711 " + (real_staging / "K.exe").string() + " " +
                fs::weakly_canonical(program).string() + " 1 " + (real_staging / "update.json").string() + " " +
                (real_staging / "update.json.minisig").string() + " " + std::to_string(::getpid()) + "\n");

  // A manifest that does not verify stages nothing and starts nothing.
  testkit::write_file(d / "data/updates/update.json", manifest + " ");
  EXPECT_EQ(relay_to_staged_copy(program, 4711, d / "data/updates/K.exe", program, d / "data/updates/update.json",
                                 d / "data/updates/update.json.minisig", trust, platform::start_detached),
            1);
  // The copy of the first round is still there, so the manifest is verified before the staging
  // folder is cleared. The package is already gone at this point and the log still names the
  // signature, which puts that check ahead of the package too.
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_NE(testkit::read_file(d / "update.log").find("Die Signatur passt nicht zur Update-Information"),
            std::string::npos);

  // The service stages its installer, a checked copy of the package and the manifest; the
  // downloaded package goes. A package that no longer matches its request stages nothing.
  testkit::write_file(d / "data/updates/K.exe", bytes);
  ValidRequest request{fs::weakly_canonical(d / "data/updates/K.exe"), "2.11", spec.sha256,
                       verify_release(manifest, signature, trust, true)};
  // Takes a request that has already been validated, together with its verified release, and gives
  // back the paths of what it staged.
  Staged staged = stage_for_service(request, program, 4712);
  EXPECT_EQ(staged.installer, real_staging / "Kestrelynx-Service-Updater-4712.exe");
  EXPECT_EQ(testkit::read_file(staged.package), bytes);
  EXPECT_EQ(testkit::read_file(staged.signature), signature);
  EXPECT_FALSE(fs::exists(d / "data/updates/K.exe"));
  EXPECT_FALSE(fs::exists(copy));  // each staging starts afresh

  // One byte more than the request was validated for, as if the file had changed between
  // validation and staging.
  testkit::write_file(d / "data/updates/K.exe", bytes + "x");
  // Caught by hand instead of with EXPECT_THROW because the exact message is checked; reaching the
  // line after the call counts as a failure.
  try {
    stage_for_service(request, program, 4713);
    ADD_FAILURE() << "a changed package was staged";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "SHA-256-Prüfung des Dienst-Updates ist fehlgeschlagen.");
  }
  // The round before left a staged K.exe here, so this shows that a refused call does not leave an
  // earlier package behind either.
  EXPECT_FALSE(fs::exists(staging / "K.exe"));
  // The downloaded file is removed only once its copy has been accepted.
  EXPECT_TRUE(fs::exists(d / "data/updates/K.exe"));
}

namespace {

// A release as it reaches this machine: the manifest, its signature and the package, each
// of which an attacker on the update path may have changed.
struct Published {
  // Kept beside the finished texts so that a case can sign again with the same trusted comment.
  // Changing it after genuine() does not alter the manifest or the signature.
  testkit::ReleaseSpec spec;
  std::string manifest, signature, package;
};

// Each route takes a Published, plays it through to the installer and returns an empty string when
// it was installed, otherwise the text that holds the reason. That lets one table of cases serve
// both routes.
class Tampering : public Installer {
 protected:
  Endpoint ep() const {
    // Trusts the same keys and uses the same record of seen releases as the installer, so a
    // release seen on one side counts on the other.
    Endpoint e = server_.update_endpoint(env_.trust.keys);
    e.seen_file = env_.trust.seen_file;
    return e;
  }
  // The change is applied before signing, so its result is a properly signed release with unusual
  // content. Changes made to the returned value come after signing and leave the signature behind,
  // so the two kinds of case test different checks.
  Published genuine(const std::function<void(testkit::ReleaseSpec&)>& change = {}) {
    Published p;
    p.package = stand_in("neu");
    p.spec.file = package_.filename().string();
    // The digest function works on files, so the bytes are written to a scratch file first;
    // package_ stays untouched until a route puts the package there.
    p.spec.sha256 = sha256_file([&] {
      testkit::write_file(dir_ / "ref", p.package);
      return dir_ / "ref";
    }());
    p.spec.size = p.package.size();
    if (change) change(p.spec);
    p.manifest = testkit::manifest_json(p.spec);
    p.signature = key_.sign(p.manifest, testkit::trusted_comment(p.spec));
    return p;
  }
  // The machine has verified and recorded a release of `version` before.
  void seen(const std::string& version) {
    // The release goes through the real verification before it is recorded, so `version` must be
    // newer than the installed 2.10.6 and not older than one already recorded.
    Published p = genuine([&](testkit::ReleaseSpec& s) { s.version = version; });
    record_seen(env_.trust.seen_file, verify_release(p.manifest, p.signature, env_.trust, true));
  }
  void reset() {
    make_executable(exe_, stand_in("alt"));
    // Missing files are normal here, as a refused release leaves no backup and may leave no
    // staging folder. The seen record has to go too, or a case that recorded 2.13 would make later
    // ones fail for the wrong reason.
    std::error_code ec;
    for (const fs::path& p : {dir_ / "update.log", dir_ / "update-seen.json", dir_ / "Kestrelynx-Pro.exe.backup",
                              fs::path(dir_ / "update-staging")})
      fs::remove_all(p, ec);
    services_.calls.clear();
  }
  // What the elevated route does with it: the installed program verifies, stages and
  // hands on to its staged copy, which verifies again and installs. Returns the reasons.
  std::string elevated(const Published& p) {
    make_executable(package_, p.package);
    testkit::write_file(manifest_, p.manifest);
    testkit::write_file(signature_, p.signature);
    // Stays at -1 if the relay refuses before it hands on, so that this cannot be taken for a
    // successful installation.
    int installed = -1;
    const int relayed = relay_to_staged_copy(
        exe_, 999999, package_, exe_, manifest_, signature_, env_.trust,
        [&](const fs::path& installer, const std::vector<std::string>& args, const fs::path&) {
          // The launcher runs the staged copy's work in this process. The installer has to be told
          // that it is the staged file, because it derives from its own program what it may
          // replace.
          env_.self = installer;
          // Positions 2, 3, 5 and 6 are package, target, manifest and signature as the relay built
          // them, so the paths the relay chose are tested as well. at() throws if the list is too
          // short.
          installed = run_self_update_helper(999999, args.at(2), args.at(3), true, args.at(5), args.at(6), env_);
        });
    return relayed == 0 && installed == 0 ? "" : update_log();
  }
  // What the service route does: the desktop's request, the service's validation against
  // the host, its staging, and the installer it starts.
  std::string service(const Published& p) {
    server_.put("update.json", p.manifest);
    std::error_code ec;
    // An earlier round may have left its signature on the server. A release without one must be
    // missing there altogether, whereas the elevated route gets an empty file; hence the different
    // reasons for that case.
    fs::remove(server_.www() / "update.json.minisig", ec);
    if (!p.signature.empty()) server_.put("update.json.minisig", p.signature);
    make_executable(package_, p.package);
    const fs::path request = dir_ / "data/updates/service_update_request.json";
    // The digest is that of the package as delivered, even if it was exchanged. The request
    // therefore fits the file, and the refusal has to come from the comparison with the signed
    // manifest.
    write_update_request(request, p.spec.version, p.spec.file, sha256_file(package_), package_);
    try {
      const ValidRequest valid = validate_service_update_request(request, exe_, ep(), package_.parent_path(), exe_);
      const Staged staged = stage_for_service(valid, exe_, 4712);
      env_.self = staged.installer;
      // Validation and staging report a refusal by throwing, the installer by its return value and
      // the log; both end up as the returned text.
      if (run_self_update_helper(4712, staged.package, exe_, true, staged.manifest, staged.signature, env_) == 0)
        return "";
      return update_log();
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  testkit::HttpsServer server_;
  // A working key that is not among the trusted ones, so its signatures are well formed and still
  // must not count.
  testkit::ReleaseKey stranger_;
};

}  // namespace

TEST_F(Tampering, NothingButTheMakersReleaseIsInstalledOnEitherRoute) {
  services_.installed = true;
  services_.running = true;
  using Route = std::function<std::string(const Published&)>;
  const std::pair<const char*, Route> routes[] = {{"elevated", [this](const Published& p) { return elevated(p); }},
                                                  {"service", [this](const Published& p) { return service(p); }}};

  // The genuine release goes in on both routes, so the refusals below are the tamperings'.
  for (const auto& [name, route] : routes) {
    reset();
    EXPECT_EQ(route(genuine()), "") << name;
    EXPECT_NE(testkit::read_file(exe_).find("neu"), std::string::npos) << name;
    // The record is kept by key id, so it is looked up by the signing key and must hold the
    // version just installed.
    EXPECT_EQ(read_seen(dir_ / "update-seen.json")[key_.public_key().id_hex()], "2.11") << name;
  }

  // Taken once, so the times in the cases are measured from the same moment.
  const std::int64_t now = testkit::now_seconds();
  const std::string bad_signature = "Die Signatur passt nicht zur Update-Information";
  struct Case {
    // make builds the release when it is called, not when the table is set up. The two reasons are
    // fragments to be found in the text of the elevated and of the service route.
    std::string name;
    std::function<Published()> make;
    std::string elevated_reason, service_reason;
  } cases[] = {
      {"ein Byte des Manifests geändert",
       [&] {
         Published p = genuine();
         // The search hits the opening quote; 4 further on is the last digit, so "2.11" becomes
         // "2.12". The manifest stays readable and its version newer, which leaves the signature
         // as the reason.
         p.manifest[p.manifest.find("\"2.11\"") + 4] = '2';
         return p;
       },
       bad_signature, bad_signature},
      {"Paket ausgetauscht",
       [&] {
         Published p = genuine();
         // Same length as the genuine package, so the size fits and the digest has to catch it.
         p.package = stand_in("NEU");
         return p;
       },
       "SHA-256-Prüfung der Update-EXE ist fehlgeschlagen", "stimmt nicht mit dem Hersteller-Manifest überein"},
      {"Paket verlängert",
       [&] {
         Published p = genuine();
         // The elevated route compares the size before the digest and so names the size; the
         // service route has one text for both.
         p.package += "x";
         return p;
       },
       kSizeDiffers, "stimmt nicht mit dem Hersteller-Manifest überein"},
      {"Signatur einer anderen Datei",
       [&] {
         Published p = genuine();
         // The right key and the right comment, but the signed content is "{}", so a valid
         // signature for something else is not accepted for this manifest.
         p.signature = key_.sign("{}", testkit::trusted_comment(p.spec));
         return p;
       },
       bad_signature, bad_signature},
      {"unbekannter Schlüssel",
       [&] {
         Published p = genuine();
         p.signature = stranger_.sign(p.manifest, testkit::trusted_comment(p.spec));
         return p;
       },
       "mit einem unbekannten Schlüssel", "mit einem unbekannten Schlüssel"},
      {"abgelaufen",
       [&] {
         return genuine([&](testkit::ReleaseSpec& s) {
           // The span from 20 days ago to a minute ago is under 30 days, so the limit on the
           // validity period does not interfere and expiry is the reason.
           s.issued = now - 20 * 86400;
           s.expires = now - 60;
         });
       },
       "Update-Information abgelaufen am", "Update-Information abgelaufen am"},
      {"länger als 30 Tage gültig",
       [&] { return genuine([&](testkit::ReleaseSpec& s) { s.expires = now + 31 * 86400; }); },
       "länger als 30 Tage gültig", "länger als 30 Tage gültig"},
      {"älteres signiertes Manifest wiederholt, nachdem ein neueres gesehen wurde",
       [&] {
         // Five days old and unexpired, 2.11 would be accepted by itself; only the record of 2.12
         // refuses it.
         Published old = genuine([&](testkit::ReleaseSpec& s) { s.issued = now - 5 * 86400; });
         seen("2.12");  // the host moved on, and this machine saw it
         return old;
       },
       "bereits gesehene Version 2.12", "bereits gesehene Version 2.12"},
      {"Rückstufung nach einer gesehenen neueren Version",
       [&] {
         // 2.12 is newer than the installed 2.10.6, so the comparison with the installed version
         // lets it through and the recorded 2.13 has to stop it.
         seen("2.13");
         return genuine([](testkit::ReleaseSpec& s) { s.version = "2.12"; });
       },
       "bereits gesehene Version 2.13", "bereits gesehene Version 2.13"},
      {"Version gleich der installierten",
       [&] { return genuine([](testkit::ReleaseSpec& s) { s.version = "2.10.6"; }); },
       "ist nicht neuer als die installierte Version 2.10.6", "ist nicht neuer als die laufende Version 2.10.6"},
      {"anderes Produkt",
       [&] { return genuine([](testkit::ReleaseSpec& s) { s.product = "Kestrelynx Viewer"; }); },
       "anderen Produkt („Kestrelynx Viewer“)", "anderen Produkt („Kestrelynx Viewer“)"},
      {"anderer Kanal",
       [&] { return genuine([](testkit::ReleaseSpec& s) { s.channel = "beta"; }); },
       "zum Kanal „beta“, eingerichtet ist „stable“", "zum Kanal „beta“, eingerichtet ist „stable“"},
      {"Signatur abgeschnitten",
       [&] {
         Published p = genuine();
         p.signature.resize(p.signature.size() / 2);
         return p;
       },
       "ist beschädigt", "ist beschädigt"},
      {"ohne Signatur",
       [&] {
         Published p = genuine();
         p.signature.clear();
         return p;
       },
       "ist beschädigt", kUnsigned},
      {"signierter Kommentar geändert",
       [&] {
         Published p = genuine();
         // The trusted comment stands readable in the signature file and has a signature of its
         // own. Replacing 12 characters by 12 others leaves the signature of the manifest intact,
         // so only the check of the comment can notice.
         const size_t at = p.signature.find("version=2.11");
         p.signature.replace(at, 12, "version=2.99");
         return p;
       },
       "Der signierte Kommentar der Update-Information wurde verändert",
       "Der signierte Kommentar der Update-Information wurde verändert"},
  };
  for (const auto& c : cases) {
    for (const auto& [name, route] : routes) {
      reset();
      // Made after reset() because some cases record a seen version while they are built, and
      // reset() would delete that record.
      const Published p = c.make();
      const std::string reason = route(p);
      // The name is a plain character pointer, so it is turned into a string first; comparing it
      // directly would compare addresses.
      const std::string& expected = std::string(name) == "elevated" ? c.elevated_reason : c.service_reason;
      EXPECT_NE(reason.find(expected), std::string::npos) << c.name << " / " << name << ": " << reason;
      EXPECT_NE(testkit::read_file(exe_).find("alt"), std::string::npos) << c.name << " / " << name;
      EXPECT_FALSE(fs::exists(dir_ / "Kestrelynx-Pro.exe.backup")) << c.name << " / " << name;
      // A stop sent to the old program is allowed, since some checks come after it. What must not
      // happen is a service command run from the refused package.
      for (const std::string& call : services_.calls)
        EXPECT_EQ(call.find("@neu"), std::string::npos) << c.name << " / " << name << ": " << call;
    }
  }

  // The old installer call with a digest alone, as a forger in the user's session would
  // start it through the real consent prompt: nothing is waited for or touched.
  reset();
  make_executable(package_, stand_in("neu"));
  // The rounds above left env_.self pointing at the installer they staged last, so it is set back
  // to the fixture's own path.
  env_.self = dir_ / "update-staging" / "Kestrelynx-Updater-1.exe";
  // The digest fits the package, so it is the lack of a signed manifest that is refused and not a
  // wrong digest.
  EXPECT_EQ(run_self_update_helper(999999, package_, exe_, true, fs::path(sha256_file(package_)), fs::path(), env_), 1);
  EXPECT_NE(update_log().find("Update ohne signierte Update-Information abgelehnt"), std::string::npos);
  EXPECT_NE(testkit::read_file(exe_).find("alt"), std::string::npos);
  EXPECT_TRUE(services_.calls.empty());
  // Nor does a genuine release install over any file but the installer's own program,
  // not even beside it.
  hand_over(release_of_package());
  // The installer's own copy must match the installed program, so that the target is the one thing
  // wrong in the two runs below.
  stage_self();
  testkit::write_file(dir_ / "anderes.exe", "ein anderes Programm");
  // One target exists and the other does not, so neither overwriting a foreign file nor creating a
  // new one gets through.
  for (const fs::path& other : {dir_ / "anderes.exe", dir_ / "neues.exe"}) {
    fs::remove(dir_ / "update.log");
    EXPECT_EQ(run_self_update_helper(999999, package_, other, true, manifest_, signature_, env_), 1) << other;
    EXPECT_NE(update_log().find("Ungültiges Update-Ziel."), std::string::npos) << other;
  }
  EXPECT_EQ(testkit::read_file(dir_ / "anderes.exe"), "ein anderes Programm");
  EXPECT_FALSE(fs::exists(dir_ / "neues.exe"));
}
