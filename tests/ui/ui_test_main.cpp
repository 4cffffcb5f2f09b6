#include <gtest/gtest.h>

#include <QApplication>

#include "ui/shared/background.h"

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  // Workers a test left running may still answer; not into an application object going away.
  kx::ui::Tasks::close_posting();
  return rc;
}

