#pragma once
// Work beside the GUI thread. A task runs on its own named thread and keeps only what it
// was handed and a weak token of the window; whatever it hands back reaches the GUI thread
// only while that token lives, so an answer that arrives after the window is gone is
// dropped there instead of touching freed widgets.
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace kx::ui {

class Tasks {
 public:
  Tasks() = default;
  explicit Tasks(std::weak_ptr<int> alive) : alive_(std::move(alive)) {}

  // Runs `work` on a new thread named `name`. The thread is not joined: a run still
  // going at close is abandoned with the process, and its late answers are harmless.
  // Being abandoned, it can still be running while the application object and Qt's
  // globals are torn down at exit: `work` must not paint, scale images or use fonts;
  // that belongs to the answer on the GUI thread.
  void start(std::string name, std::function<void()> work) const;

  // Runs `work` beside the window, then `done` with its result on the GUI thread.
  template <typename Work, typename Done>
  void run(std::string name, Work work, Done done) const {
    start(std::move(name), [tasks = *this, work = std::move(work), done = std::move(done)]() mutable {
      auto result = work();
      tasks.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    });
  }

  // Runs `fn` on the GUI thread unless the token is gone by then.
  void post(std::function<void()> fn) const { post(alive_, std::move(fn)); }
  static void post(const std::weak_ptr<int>& alive, std::function<void()> fn);
  // After this, posts are dropped; called before the application object goes.
  static void close_posting();

 private:
  std::weak_ptr<int> alive_;
};

}  // namespace kx::ui
