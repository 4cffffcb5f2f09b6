#pragma once
// A file whose single bytes are locked, shared or alone, by the processes that hold it
// open. Each handle locks for itself: two handles in one process exclude each other as
// two processes do (open file description locks on Linux, LockFileEx on Windows). The
// system drops a handle's locks when it is closed or its process ends, so a crashed
// holder never keeps others waiting. Nothing here waits: callers try again.
#include <cstdint>
#include <filesystem>

namespace kx::platform {

class LockFile {
 public:
  // `create_new`: the file must not exist yet and is made readable by this account only;
  // otherwise it must exist. Throws std::system_error.
  LockFile(const std::filesystem::path& file, bool create_new);
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Locks byte `at`, alone or shared with other shared holders; false when another
  // handle's lock is in the way. A handle takes each byte at most once at a time.
  bool try_lock(unsigned at, bool alone) noexcept;
  void unlock(unsigned at) noexcept;

 private:
  std::intptr_t handle_;
};

}  // namespace kx::platform
