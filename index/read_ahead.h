#pragma once
// The reading of the next file while the indexing run writes the current one.
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace kx::index {

// The pages of one file as read, before anything is written.
struct Extracted {
  std::vector<std::pair<int, std::string>> pages;
  long ocr_pages = 0;   // pages whose text came from OCR
  long text_pages = 0;  // pages with any text, from their text layer or from OCR
  bool stopped = false;  // cancel or priority_wait ended the reading
};

// Reads the next file to be written while the run thread writes the current one, so
// that the database work overlaps with MuPDF's. One job at a time; the thread keeps
// its MuPDF context and OCR engine from file to file.
class ReadAhead {
 public:
  ~ReadAhead() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(m_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void start(std::function<Extracted()> job) {
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    {
      std::lock_guard lock(m_);
      job_ = std::move(job);
      ready_ = false;
      error_ = nullptr;
    }
    cv_.notify_all();
  }
  // The job's result; its error is thrown here.
  Extracted take() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return ready_; });
    if (error_) std::rethrow_exception(error_);
    return std::move(result_);
  }

 private:
  void loop() {
    platform::set_thread_name("index-read-ahead");
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || job_; });
      if (quit_) return;
      auto job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      Extracted result;
      std::exception_ptr error;
      try {
        result = job();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      result_ = std::move(result);
      error_ = error;
      ready_ = true;
      cv_.notify_all();
    }
  }
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::function<Extracted()> job_;
  Extracted result_;
  std::exception_ptr error_;
  bool ready_ = false;
  bool quit_ = false;
};

}  // namespace kx::index
