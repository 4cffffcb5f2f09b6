// A small program the tests start as real second, third and fourth processes.
//   race LOCKFILE GO_FILE DONE_FILE [rename|create]
//                                     wait for GO_FILE, try the lock, print won/lost,
//                                     a winner holds it until DONE_FILE appears; with
//                                     rename/create as on a file system without hard links
//   hold LOCKFILE                     take the lock, print "held", sleep until killed
//   raise PRIORITYFILE                raise the search priority and exit at once
//   read-status STATUSFILE STOP_FILE  read the status file in a loop until STOP_FILE
//                                     appears; print "reads N bad M" (bad: not a whole record)
//   helper HELPER PDF PIDFILE         start the page helper HELPER on PDF, write the
//                                     helper's process id to PIDFILE, wait for page 1
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "coord/run_lock.h"
#include "coord/runtime_status.h"
#include "coord/search_priority.h"
#include "index/extract_helper.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  if (mode == "race" && (argc == 5 || argc == 6)) {
    if (argc == 6)
      kx::platform::set_no_replace_start(std::string(argv[5]) == "create" ? kx::platform::NoReplaceStep::ExclusiveCreate
                                                                         : kx::platform::NoReplaceStep::Rename);
    while (!fs::exists(argv[3])) std::this_thread::sleep_for(100us);
    kx::coord::IndexRunLock lock("Kommandozeile", argv[2]);
    bool won = lock.acquire();
    std::cout << (won ? "won" : "lost") << std::endl;
    if (won)
      while (!fs::exists(argv[4])) std::this_thread::sleep_for(200us);
    lock.release();
    return 0;
  }
  if (mode == "hold") {
    kx::coord::IndexRunLock lock("Windows-Dienst", argv[2]);
    if (!lock.acquire()) return 1;
    std::cout << "held" << std::endl;
    for (;;) std::this_thread::sleep_for(1s);
  }
  if (mode == "read-status" && argc == 4) {
    long reads = 0, bad = 0;
    while (!fs::exists(argv[3])) {
      auto r = kx::coord::read_runtime_status(argv[2]);
      if (fs::exists(argv[2]) || !r.empty()) {
        ++reads;
        if (!r.contains("updated_at")) ++bad;
      }
    }
    std::cout << "reads " << reads << " bad " << bad << std::endl;
    return 0;
  }
  if (mode == "helper" && argc == 5) {
    kx::index::ExtractHelper helper(argv[2], std::chrono::hours(1));
    helper.open(argv[3], false, "deu", {});
    const fs::path pid_file = argv[4], tmp = pid_file.string() + ".tmp";
    std::ofstream(tmp) << helper.process_id();
    fs::rename(tmp, pid_file);
    helper.page(0);
    return 0;
  }
  if (mode == "raise") {
    kx::coord::set_search_priority(argv[2], true, 7);
    return 0;
  }
  return 2;
}
