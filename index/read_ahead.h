#pragma once
// The reading of the files to be written next, on several threads, while the indexing
// run writes the current one.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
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

// Reading a file (MuPDF, OCR) costs far more than writing it, so the files after the one
// being written are read on `readers` threads while the run thread writes. Results are
// taken in the order the jobs were given: the writer keeps its order of files however the
// readers finish. Each reader keeps its MuPDF context and OCR engine from file to file,
// and is told its number so that it can keep other things of its own (a helper process).
// Threads start with the first job, so a run that reads nothing ahead starts none.
class ReaderPool {
 public:
  using Job = std::function<Extracted(size_t reader)>;

  explicit ReaderPool(size_t readers) : readers_(readers == 0 ? 1 : readers) {}
  ~ReaderPool() {
    {
      std::lock_guard lock(m_);
      quit_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  size_t readers() const { return readers_; }
  void give(Job job) {
    {
      std::lock_guard lock(m_);
      if (threads_.empty())
        for (size_t r = 0; r < readers_; ++r) threads_.emplace_back([this, r] { loop(r); });
      auto slot = std::make_shared<Slot>();
      slot->job = std::move(job);
      slots_.push_back(std::move(slot));
    }
    cv_.notify_all();
  }
  // The result of the oldest job not yet taken, once it is there; its error is thrown here.
  Extracted take() {
    std::unique_lock lock(m_);
    if (slots_.empty()) throw std::logic_error("ReaderPool::take ohne Auftrag");
    std::shared_ptr<Slot> slot = slots_.front();
    done_.wait(lock, [&] { return slot->done; });
    slots_.pop_front();
    ready_bytes_ -= slot->bytes;
    if (slot->error) std::rethrow_exception(slot->error);
    return std::move(slot->result);
  }
  // Drops every job not taken: those not begun at once, the running ones once they end
  // (the caller tells them to stop early, e.g. through a flag their job looks at).
  void clear() {
    std::unique_lock lock(m_);
    std::deque<std::shared_ptr<Slot>> running;
    for (auto& s : slots_)
      if (s->started) running.push_back(s);
    slots_.clear();
    done_.wait(lock, [&] {
      for (auto& s : running)
        if (!s->done) return false;
      return true;
    });
    ready_bytes_ = 0;
  }
  // The page text of the results read and not yet taken.
  size_t ready_bytes() {
    std::lock_guard lock(m_);
    return ready_bytes_;
  }

 private:
  struct Slot {
    Job job;
    Extracted result;
    std::exception_ptr error;
    size_t bytes = 0;  // of page text in the result
    bool started = false;
    bool done = false;
  };

  void loop(size_t reader) {
    platform::set_thread_name("index-reader-" + std::to_string(reader + 1));
    std::unique_lock lock(m_);
    for (;;) {
      std::shared_ptr<Slot> slot;
      cv_.wait(lock, [&] {
        if (quit_) return true;
        for (auto& s : slots_)
          if (!s->started) {
            slot = s;
            return true;
          }
        return false;
      });
      if (quit_) return;
      slot->started = true;
      Job job = std::move(slot->job);
      lock.unlock();
      Extracted result;
      std::exception_ptr error;
      try {
        result = job(reader);
      } catch (...) {
        error = std::current_exception();
      }
      size_t bytes = 0;
      for (const auto& page : result.pages) bytes += page.second.size();
      lock.lock();
      slot->result = std::move(result);
      slot->error = error;
      slot->bytes = bytes;
      // A slot dropped while it ran counts until clear(), which waits for it, starts again from 0.
      ready_bytes_ += bytes;
      slot->done = true;
      done_.notify_all();
    }
  }

  const size_t readers_;
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable cv_;     // a job was given, or the pool ends
  std::condition_variable done_;   // a job ended
  std::deque<std::shared_ptr<Slot>> slots_;  // in the order given; the begun ones come first
  size_t ready_bytes_ = 0;                   // page text of the done slots in slots_
  bool quit_ = false;
};

}  // namespace kx::index
