#pragma once
// A pointer of its own for every thread, cleaned up when that thread ends.
// Per-thread resources (MuPDF contexts, OCR engines) live here rather than in
// thread_local objects with destructors: with MinGW-w64's emulated thread storage the
// storage of such an object can be released before its destructor runs at thread end,
// which then calls through freed memory.
namespace kx::platform {

class ThreadSlot {
 public:
  using Cleanup = void (*)(void* value);
  // `cleanup` runs on the ending thread for a value other than null. Slots are meant to
  // live as long as the process (function-local statics); they are never released.
  explicit ThreadSlot(Cleanup cleanup);
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // The calling thread's value; null until set.
  void* get() const;
  // Replaces the calling thread's value; the one it had is not cleaned up.
  void set(void* value);

 private:
  Cleanup cleanup_;
  unsigned long key_ = 0;
};

}  // namespace kx::platform
