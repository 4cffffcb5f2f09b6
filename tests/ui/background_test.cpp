// The background helper: work runs on its own named thread, its answer is handled on the
// GUI thread, and an answer that arrives after the window's token is gone is dropped.
#include <QThread>

#include <pthread.h>

#include <atomic>
#include <future>

#include "tests/ui/window_fixture.h"
#include "ui/shared/background.h"

TEST(BackgroundTasks, AnswersReachTheGuiThreadOnlyWhileTheTokenLives) {
  auto alive = std::make_shared<int>(0);
  const ui::Tasks tasks(alive);
  std::string worker_name;
  bool worker_was_gui = true, done_on_gui = false;
  int answer = 0;
  tasks.run(
      "task-probe",
      [&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        worker_name = name;
        worker_was_gui = QThread::currentThread() == qApp->thread();
        return 42;
      },
      [&](int value) {
        answer = value;
        done_on_gui = QThread::currentThread() == qApp->thread();
      });
  ASSERT_TRUE(wait_until([&] { return answer == 42; }));
  EXPECT_EQ(worker_name, "task-probe");
  EXPECT_FALSE(worker_was_gui);
  EXPECT_TRUE(done_on_gui);

  // The window goes while the work is still running: its answer never runs.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> posted{false};
  bool late_ran = false;
  tasks.start("task-late", [tasks, released, &posted, &late_ran] {
    released.wait();
    tasks.post([&late_ran] { late_ran = true; });
    posted = true;
  });
  alive.reset();
  go.set_value();
  ASSERT_TRUE(wait_until([&] { return posted.load(); }));
  QTest::qWait(50);  // the queued call, had it been kept, runs here
  EXPECT_FALSE(late_ran);
}
