/*
 * Starts child processes with their output sent to two temporary files and reads those files back
 * once the child has ended. run_process and spawn_process share start; the first calls finish at
 * once, the second leaves that to the caller. The files belong to the Spawned value until finish,
 * or a KillOnExit guard, removes them.
 */
#include "tests/support/process.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/process.h"
#include "platform/u8path.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kx::testkit {

namespace fs = std::filesystem;

namespace {

std::string read_and_remove(const std::string& path) {
  std::string text;
  {
    // The inner scope closes the file first, since Windows does not remove an open one.
    std::ifstream in(platform::u8path(path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  std::error_code ec;
  fs::remove(platform::u8path(path), ec);
  return text;
}

std::string temp_base() {
  std::random_device rd;
  return platform::u8text(fs::temp_directory_path() /
                          ("kx-proc-" + std::to_string(platform::current_pid()) + "-" + std::to_string(rd())));
}

Spawned start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::vector<std::string>& env) {
  const std::string base = temp_base();
  Spawned s;
  s.out_path = base + ".out";
  s.err_path = base + ".err";
  platform::ChildOptions o;
  o.cwd = platform::u8path(cwd);
  o.out_file = platform::u8path(s.out_path);
  o.err_file = platform::u8path(s.err_path);
  for (const auto& e : env) {
    // Splits at the first equals sign, so "A=b=c" sets A to "b=c"; an entry without one sets an
    // empty value.
    const size_t eq = e.find('=');
    o.env.emplace_back(e.substr(0, eq), eq == std::string::npos ? std::string() : e.substr(eq + 1));
  }
  s.child = std::make_unique<platform::Child>(platform::u8path(program), args, o);
  s.pid = s.child->pid();
  return s;
}

}  // namespace

Spawned spawn_process(const std::string& program, const std::vector<std::string>& args) {
  return start(program, args, {}, {});
}

KillOnExit::~KillOnExit() {
  if (child.child && child.child->running()) {
    child.child->kill();
    // Waiting after the kill makes sure the child has let go of its output files before they are
    // removed.
    child.child->wait();
  }
  // A child that was never finished leaves its output files behind otherwise.
  std::error_code ec;
  fs::remove(platform::u8path(child.out_path), ec);
  fs::remove(platform::u8path(child.err_path), ec);
}

ProcessResult Spawned::finish() {
  ProcessResult r;
  // The wait has to come first, because the output is complete only when the child has ended.
  // Without a child the exit code is -1.
  r.exit_code = child ? child->wait() : -1;
  r.out = read_and_remove(out_path);
  r.err = read_and_remove(err_path);
  return r;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                          const std::vector<std::string>& env) {
  return start(program, args, cwd, env).finish();
}

bool under_wine() {
#ifdef _WIN32
  // Wine's own system library exports its version; Windows' does not.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

}  // namespace kx::testkit
