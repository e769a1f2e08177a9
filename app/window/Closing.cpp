// Clipboard capture, the tray icon, the exit sequence and the background save.
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QPushButton>

#include <cstdio>

#include "app/download/DownloadScheme.h"
#include "app/window/Unit1.h"
#include "platform/ClipboardMonitor.h"
#include "platform/DataPaths.h"
#include "platform/Dialogs.h"
#include "platform/MessageWait.h"
#include "platform/SettingsStore.h"
#include "platform/TrayIcon.h"

namespace app {

void TForm1::ClipboardChanged(platform::TBigClipboardMonitor*) {
  if (m_ignoreClipboard) return;
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  if (!mime || !mime->hasText()) return;
  // Blanks around a copied URL are no part of it. A text of several lines is
  // refused by AddToQueue.
  const QByteArray text = mime->text().toUtf8().trimmed();
  if (SchemeOfUrl(text, HttpsChkBx->isChecked()) != DownloadScheme::Unsupported) AddToQueue(text);
}

void TForm1::TrayDblClick(platform::TCoolTrayIcon*) { m_tray->Restore(); }

void TForm1::Restore1Click() { m_tray->Restore(); }

void TForm1::Exit1Click() { ExitSequence(ExitTrigger::User); }

void TForm1::ExitOnSignal() { ExitSequence(ExitTrigger::Signal); }

void TForm1::closeEvent(QCloseEvent* event) {
  // Closing never ends the window by itself: the exit sequence decides.
  event->ignore();
  ExitSequence(ExitTrigger::User);
}

bool TForm1::SaveDataFiles(QString* error) {
  // The per-user directory of an installed copy is made on the first save.
  QString reason;
  if (!platform::MakePrivateDirectory(m_deps.dataDir, &reason)) {
    if (error) *error = QStringLiteral("Cannot save the queue and the history: %1").arg(reason);
    return false;
  }
  return WriteQueueFile(error) && WriteExtrasFile(error) &&
         SaveListView(HistoryListView, HistoryFilePath(), error);
}

void TForm1::ExitSequence(ExitTrigger trigger) {
  if (m_exited) return;
  // The exit at the end of a run asks nothing; a signal cannot be answered at all.
  const bool interactive = trigger != ExitTrigger::Signal;
  // 1.
  if (trigger == ExitTrigger::User && AskCloseChkBx->isChecked() &&
      !m_deps.dialogs->Confirm(QStringLiteral("Do you really want to exit?"))) {
    return;
  }
  // 2.
  m_deps.settings->WriteString(QStringLiteral("Top"), QString::number(y()));
  m_deps.settings->WriteString(QStringLiteral("Left"), QString::number(x()));
  // 3. and 4. A file that cannot be written stops the sequence; the user may still
  // end the program without saving, so there is always a way out.
  int exitCode = 0;
  QString error;
  if (!SaveDataFiles(&error)) {
    if (!interactive) {
      std::fprintf(stderr, "vextoro: %s\n", error.toLocal8Bit().constData());
      exitCode = 1;
    } else {
      m_deps.dialogs->ShowError(error);
      if (!m_deps.dialogs->Confirm(QStringLiteral("The queue and the history could not be saved. "
                                                  "Exit without saving?"))) {
        return;
      }
    }
  }
  m_saveTimer.stop();
  // 5.
  delete m_clipMon;
  m_clipMon = nullptr;
  // 6. A run still on is stopped; its entry stays at the head of the file just written.
  if (Button4->text() == QLatin1String("Stop queue")) Button4->click();
  // 7.
  m_exited = true;
  Terminate(exitCode);
}

void TForm1::Terminate(int exitCode) {
  if (m_deps.terminate) {
    m_deps.terminate(exitCode);
    return;
  }
  platform::RequestTerminate();
  QCoreApplication::exit(exitCode);
}

void TForm1::DataChanged() {
  if (m_exited) return;
  if (!m_saveTimer.isActive()) m_saveTimer.start();
}

void TForm1::BackgroundSave() {
  QString error;
  if (SaveDataFiles(&error)) {
    m_saveFailureReported = false;
    return;
  }
  // One error box per failing spell, not one a second.
  if (m_saveFailureReported) return;
  m_saveFailureReported = true;
  m_deps.dialogs->ShowError(error);
}

}  // namespace app
