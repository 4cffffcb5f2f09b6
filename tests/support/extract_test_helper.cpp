// The page helper with switches for the tests. On the pages of a file whose name holds
// the text an environment variable names, it behaves as a PDF could make it behave:
//   KX_TEST_HELPER_CRASH_ON  crashes on the first page
//   KX_TEST_HELPER_HANG_ON   never answers the first page
//   KX_TEST_HELPER_FLOOD_ON  answers the first page with a 100 MiB frame
//   KX_TEST_HELPER_SLOW_ON   takes 400 ms for every page
//   KX_TEST_HELPER_SOCKET_ON  opens a network socket on the first page
//   KX_TEST_HELPER_EXEC_ON    starts another program on the first page
//   KX_TEST_HELPER_GREEDY_ON  takes memory without end on the first page
//   KX_TEST_HELPER_WRITE_ON   tries to write the file KX_TEST_HELPER_WRITE_TO on the first page
//   KX_TEST_HELPER_DIES_ONCE_ON  ends on the first page as if killed from outside, once:
//                            the first time, while the file KX_TEST_HELPER_DIED is empty
//                            ("1" is written into it then, through an opening made before the
//                            helper's filter, which lets it open nothing for writing)
#include <chrono>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif
#include <cstring>
#include <memory>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#endif
#include <stdexcept>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "index/extract_helper.h"
#include "platform/child.h"
#include "platform/process.h"
#include "platform/u8path.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 2 || std::string_view(argv[1]) != kx::index::kHelperArgument) return 2;
  const std::string crash_on = kx::platform::get_env("KX_TEST_HELPER_CRASH_ON");
  const std::string hang_on = kx::platform::get_env("KX_TEST_HELPER_HANG_ON");
  const std::string flood_on = kx::platform::get_env("KX_TEST_HELPER_FLOOD_ON");
  const std::string slow_on = kx::platform::get_env("KX_TEST_HELPER_SLOW_ON");
  const std::string dies_once_on = kx::platform::get_env("KX_TEST_HELPER_DIES_ONCE_ON");
  const std::string died = kx::platform::get_env("KX_TEST_HELPER_DIED");
  const std::string fails_on = kx::platform::get_env("KX_TEST_HELPER_FAILS_ON");
  const std::string socket_on = kx::platform::get_env("KX_TEST_HELPER_SOCKET_ON");
  const std::string exec_on = kx::platform::get_env("KX_TEST_HELPER_EXEC_ON");
  const std::string greedy_on = kx::platform::get_env("KX_TEST_HELPER_GREEDY_ON");
  const std::string write_on = kx::platform::get_env("KX_TEST_HELPER_WRITE_ON");
  const std::string write_to = kx::platform::get_env("KX_TEST_HELPER_WRITE_TO");
#ifndef _WIN32
  const int died_fd = died.empty() ? -1 : ::open(died.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
#else
  const int died_fd = died.empty() ? -1 : ::_open(died.c_str(), _O_RDWR | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
#endif
  kx::index::HelperHooks hooks;
  hooks.before_page = [&](const std::string& name, int page, kx::platform::ParentPipes& out) {
    const auto named = [&](const std::string& part) { return !part.empty() && name.find(part) != std::string::npos; };
    if (named(slow_on)) std::this_thread::sleep_for(400ms);
    if (named(fails_on) && page == 1) throw std::runtime_error("Seite 2 lässt sich nicht lesen");
    if (page != 0) return;
    if (named(crash_on)) std::abort();
#ifndef _WIN32
    // What a PDF that took over the parser would try next; the filter ends the helper.
    if (named(socket_on) && ::socket(AF_INET, SOCK_STREAM, 0) >= 0) throw std::runtime_error("Netz erreicht");
    if (named(exec_on)) {
      char* const args[] = {const_cast<char*>("/bin/true"), nullptr};
      ::execv("/bin/true", args);
      throw std::runtime_error("Programm nicht gestartet");
    }
#endif
    if (named(write_on)) {
      std::ofstream out(kx::platform::u8path(write_to));
      throw std::runtime_error(out ? "geschrieben" : "Schreiben verweigert");
    }
    if (named(greedy_on)) {
      std::vector<std::unique_ptr<char[]>> taken;
      for (;;) {
        taken.emplace_back(new char[64 << 20]);
        std::memset(taken.back().get(), 1, 64 << 20);
      }
    }
    if (named(dies_once_on) && died_fd >= 0) {
      char seen = 0;
#ifndef _WIN32
      const bool first = ::pread(died_fd, &seen, 1, 0) == 0 && ::pwrite(died_fd, "1", 1, 0) == 1;
#else
      _lseek(died_fd, 0, SEEK_SET);
      bool first = _read(died_fd, &seen, 1) == 0;
      _lseek(died_fd, 0, SEEK_SET);
      first = first && _write(died_fd, "1", 1) == 1;
#endif
      if (first) std::_Exit(9);
    }
    if (named(hang_on))
      for (;;) std::this_thread::sleep_for(1h);
    if (named(flood_on)) {
      const std::uint32_t n = std::uint32_t{100} << 20;
      const char head[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                            static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
      const std::string chunk(1 << 20, 'x');
      if (out.write(head, sizeof head))
        for (int i = 0; i < 100 && out.write(chunk.data(), chunk.size()); ++i) {
        }
      std::exit(0);
    }
  };
  return kx::index::serve_extraction(hooks);
}
