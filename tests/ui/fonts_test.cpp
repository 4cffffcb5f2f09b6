#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

#include "ui/window/app.h"

namespace kx::ui {
namespace {

TEST(UiFonts, OnlyMissingFacesAreDrawnInTheUiFont) {
  const QString present = QFontDatabase::families().value(0);
  const QString missing = "Kx Nirgendwo Sans";
  ASSERT_FALSE(present.isEmpty());
  ASSERT_FALSE(QFontDatabase::families().contains(missing, Qt::CaseInsensitive));
  // Taken before the call, since an installed family may already have substitutes.
  const QStringList present_before = QFont::substitutes(present);

  stand_in_for_missing_fonts({present, missing});

  const QString stand_in = ui_font_stand_in();
  EXPECT_TRUE(QFontDatabase::families().contains(stand_in, Qt::CaseInsensitive)) << stand_in.toStdString();
  // Qt keeps substitution names folded to lower case on some systems.
  ASSERT_EQ(QFont::substitutes(missing).size(), 1);
  EXPECT_EQ(QFont::substitutes(missing).value(0).compare(stand_in, Qt::CaseInsensitive), 0)
      << QFont::substitutes(missing).value(0).toStdString();
  EXPECT_EQ(QFont::substitutes(present), present_before);
  // QFontInfo reports the family Qt resolves to, whereas QFont would only repeat the requested
  // name.
  EXPECT_EQ(QFontInfo(QFont(missing)).family(), QFontInfo(QFont(stand_in)).family());
  // Qt's substitution table is process-wide, so the entry would outlive this test.
  QFont::removeSubstitutions(missing);
}

}  // namespace
}  // namespace kx::ui
