// The smaller actions of the "Mehr" menu: export of the shown hits, the about
// dialog and the log folder.
#include <QDesktopServices>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <QUrl>

#include "base/log.h"
#include "ui/app.h"
#include "ui/qt_text.h"
#include "ui/export.h"

namespace kx::ui {

namespace {

// Scaled down to fit the box, keeping the aspect ratio, never enlarged.
QPixmap fitted(const QImage& image, int width, int height) {
  QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  // One side over its limit is enough to scale, and the tighter side decides the size: 1000 x 200
  // in a box of 680 x 360 becomes 680 x 136.
  if (rgba.width() > width || rgba.height() > height)
    rgba = rgba.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return QPixmap::fromImage(rgba);
}

}  // namespace

// Copies the result tree as displayed: the header texts become row 0, then each top-level item
// gives one row with the same number of columns. Any format other than "csv" is written as xlsx.
void App::export_results(const std::string& format) {
  const int count = tree->topLevelItemCount();
  if (count == 0) {
    dialogs_.info(this, app_name_, "Keine Treffer vorhanden.");
    return;
  }
  const bool csv = format == "csv";
  const QString file = csv ? dialogs_.save_file(this, ".csv", "CSV", "*.csv")
                           : dialogs_.save_file(this, ".xlsx", "Excel", "*.xlsx");
  // An empty name means the file dialog was cancelled, so this ends without a message.
  if (file.isEmpty()) return;
  TableRows rows;
  std::vector<std::string> header;
  for (int c = 0; c < tree->columnCount(); ++c) header.push_back(tree->headerItem()->text(c).toStdString());
  rows.push_back(header);
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> row;
    for (int c = 0; c < tree->columnCount(); ++c) row.push_back(tree->topLevelItem(i)->text(c).toStdString());
    rows.push_back(std::move(row));
  }
  try {
    write_table(file.toStdString(), rows, csv ? "csv" : "xlsx");
  } catch (const std::exception& e) {
    // A file held open by a spreadsheet program is the usual cause; say so rather than fail silently.
    log::write_with_trace("Export fehlgeschlagen", e);
    dialogs_.error(this, app_name_, q(std::string("Export fehlgeschlagen:\n") + e.what()));
  }
}

// Fills a two-column grid from top to bottom, with row as the running position, and returns while
// the dialog is still open. Closing deletes the dialog, so the returned pointer is valid only
// until then.
QDialog* App::show_about() {
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName("about");
  dialog->setWindowTitle(q("Über " + rt_.app_name));
  // The move at the end repeats 760 and 850 to centre the dialog over the main window; change them
  // together. Over a window 1200 wide it starts (1200 - 760) / 2 = 220 pixels in from the left.
  dialog->setFixedSize(760, 850);
  dialog->setStyleSheet(QString("QDialog#about { background: %1; }").arg(q(colors.bg)));
  apply_icon(dialog);

  auto* grid = new QGridLayout(dialog);
  grid->setContentsMargins(36, 28, 36, 28);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(1, 1);
  int row = 0;
  // Uses one grid row for the widget and a second for the gap, which is left out when space_below
  // is 0. With both pictures loaded, they take rows 0 and 2, their gaps 1 and 3, and the title row
  // 4.
  auto centred = [&](QWidget* w, int space_below) {
    grid->addWidget(w, row++, 0, 1, 2, Qt::AlignHCenter);
    if (space_below) grid->addItem(new QSpacerItem(0, space_below), row++, 0);
  };
  auto picture = [&](const char* name, int width, int height, int space_below) {
    QImage image(q(base::resource_path(name).string()));
    // A picture that cannot be loaded is left out together with its gap; row has not moved yet, so
    // the rest closes up.
    if (image.isNull()) return;
    auto* label = new QLabel(dialog);
    label->setObjectName(name);
    label->setPixmap(fitted(image, width, height));
    centred(label, space_below);
  };
  picture("splash.png", 680, 360, 24);
  picture("halvorylogo.png", 520, 110, 18);
  auto* title = new QLabel(q(rt_.app_name), dialog);
  title->setProperty("role", "title");
  centred(title, 3);
  auto* version = new QLabel(q(std::string("Version ") + base::APP_VERSION), dialog);
  version->setProperty("role", "subtitle");
  centred(version, 12);
  auto* description = new QLabel(
      "Professionelle lokale Volltextsuche für PDF-Dokumente\nmit OCR und optimierter Netzwerkindexierung.", dialog);
  description->setProperty("role", "muted");
  description->setAlignment(Qt::AlignHCenter);
  centred(description, 22);
  auto* line = new QFrame(dialog);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QString("color: %1;").arg(q(colors.border)));
  // Added without an alignment so that the line stretches across both columns; centred() would
  // keep it at its size hint.
  grid->addWidget(line, row++, 0, 1, 2);
  grid->addItem(new QSpacerItem(0, 22), row++, 0);
  auto* by = new QLabel("Entwickelt von", dialog);
  by->setProperty("role", "muted");
  grid->addWidget(by, row++, 0, 1, 2, Qt::AlignLeft);
  grid->addItem(new QSpacerItem(0, 3), row++, 0);
  auto* maker = new QLabel("Halvory", dialog);
  maker->setProperty("role", "title");
  grid->addWidget(maker, row++, 0, 1, 2, Qt::AlignLeft);
  grid->addItem(new QSpacerItem(0, 14), row++, 0);

  const QString site = q(maker_site());
  const QString mail = q(base::config_text(rt_.config, "support_email"));
  auto link_row = [&](const char* caption, const QString& text, const QString& target) {
    auto* c = new QLabel(caption, dialog);
    c->setProperty("role", "muted");
    // The three-argument arg() fills all markers in one pass. With chained calls, a percent escape
    // such as %20 in the target would be taken for a marker.
    auto* l = new QLabel(QString("<a href=\"%1\" style=\"color: %2;\">%3</a>").arg(target, q(colors.accent), text.toHtmlEscaped()), dialog);
    l->setObjectName(caption);
    l->setOpenExternalLinks(true);
    l->setCursor(Qt::PointingHandCursor);
    grid->addWidget(c, row, 0, Qt::AlignLeft);
    grid->addWidget(l, row++, 1, Qt::AlignLeft);
    grid->addItem(new QSpacerItem(0, 4), row++, 0);
  };
  // Shows only the host name, while the link keeps the full address. QUrl finds a host only when
  // the address has a scheme.
  link_row("Website", QUrl(site).host(), site);
  if (!mail.isEmpty()) link_row("E-Mail", mail, "mailto:" + mail);
  grid->addItem(new QSpacerItem(0, 16), row++, 0);
  auto* notice = new QLabel(q(base::config_text(rt_.config, "about_footer")), dialog);
  notice->setProperty("role", "footer");
  centred(notice, 22);
  // This empty row is the only one with a stretch, so it takes the spare height and pushes the
  // buttons to the bottom.
  grid->setRowStretch(row++, 1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* open_site = new QPushButton("Website öffnen", dialog);
  open_site->setProperty("role", "secondary");
  auto* ok = new QPushButton("OK", dialog);
  ok->setProperty("role", "primary");
  ok->setDefault(true);
  buttons->addWidget(open_site);
  buttons->addSpacing(8);
  buttons->addWidget(ok);
  grid->addLayout(buttons, row++, 0, 1, 2);
  connect(open_site, &QPushButton::clicked, dialog, action([site] { QDesktopServices::openUrl(QUrl(site)); }));
  connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  // Escape closes a QDialog by itself.

  dialog->move(x() + std::max(0, (width() - 760) / 2), y() + std::max(0, (height() - 850) / 2));
  // Modality has to be set before show() to take effect. Unlike exec(), show() does not wait for
  // the user.
  dialog->setModal(true);
  dialog->show();
  return dialog;
}

void App::open_log() {
  const QString folder = q(rt_.paths.log_dir.string());
  // fromLocalFile builds a file URL; read as plain URL text, a Windows drive letter would pass for
  // the scheme.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
    dialogs_.error(this, app_name_, "Der Protokollordner konnte nicht geöffnet werden:\n" + folder);
}

}  // namespace kx::ui
