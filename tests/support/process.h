#pragma once
// Runs a real child process and collects its exit code and output.
#include <memory>
#include <string>
#include <vector>

#include "platform/child.h"

namespace kx::testkit {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in `cwd` (empty: current folder), optional extra
// environment entries "NAME=value".
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd = {}, const std::vector<std::string>& env = {});

// A child started without waiting for it; finish() collects it like run_process.
struct Spawned {
  std::unique_ptr<platform::Child> child;
  long pid = -1;
  std::string out_path, err_path;
  ProcessResult finish();
};
// Kills and collects a child that is still running when the scope ends (a failed
// assertion must not leave processes behind).
struct KillOnExit {
  Spawned& child;
  ~KillOnExit();
};

Spawned spawn_process(const std::string& program, const std::vector<std::string>& args);

// True in a Windows test run under Wine, where a few system parts behave unlike Windows.
bool under_wine();

}  // namespace kx::testkit
