#include "ui/shared/background.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <mutex>
#include <thread>

#include "platform/process.h"

namespace kx::ui {

namespace {
// Workers may finish while the application object is being destroyed at exit; the
// check and the hand-over happen under one lock that the end of the desktop mode takes.
std::mutex g_post_mutex;
bool g_post_open = true;
}  // namespace

void Tasks::start(std::string name, std::function<void()> work) const {
  std::thread([name = std::move(name), work = std::move(work)] {
    platform::set_thread_name(name);
    work();
  }).detach();
}

void Tasks::close_posting() {
  std::lock_guard lock(g_post_mutex);
  g_post_open = false;
}

void Tasks::post(const std::weak_ptr<int>& alive, std::function<void()> fn) {
  std::lock_guard lock(g_post_mutex);
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !g_post_open) return;
  QMetaObject::invokeMethod(
      app,
      [alive, fn = std::move(fn)] {
        if (!alive.expired()) fn();
      },
      Qt::QueuedConnection);
}

}  // namespace kx::ui
