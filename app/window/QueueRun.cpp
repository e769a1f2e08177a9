// The queue run: Start and Stop, stepping from one entry to the next, cancelling
// the download in progress, and the actions at the end of a run.
#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

#include "app/startup/ExternalProgram.h"
#include "app/startup/OSVersion.h"
#include "app/window/Unit1.h"
#include "platform/Desktop.h"
#include "platform/Dialogs.h"
#include "platform/MessageWait.h"

namespace app {
namespace {

const QLatin1String kStartCaption("Start queue");
const QLatin1String kStopCaption("Stop queue");
// How long a run of entries that end at once may keep the window from answering.
constexpr std::int64_t kLookBetweenEntriesMs = 50;

}  // namespace

void TForm1::Button4Click() {
  if (Button4->text() == kStopCaption) return StopQueue();

  const QString directory = DefaultSaveEdit->text();
  const bool askForTarget = AutoStartChkBx->isChecked();
  QString refusal;
  if (m_driver->CurrentDownload.InProgress) {
    refusal = QStringLiteral("Download in progress, cannot start queue");
  } else if (QueueCount() == 0) {
    refusal = QStringLiteral("No URLs in queue...");
  } else if (directory.isEmpty() && !askForTarget) {
    refusal = QStringLiteral("No default download directory!");
  } else if (!QFileInfo(directory).isDir() && !askForTarget) {
    refusal = QStringLiteral("Default download directory does not exist!");
  }
  if (!refusal.isEmpty()) {
    m_deps.dialogs->Information(refusal);
    return;
  }
  m_driver->CurrentDownload.QueueRunning = true;
  Button4->setText(kStopCaption);
  AdvanceQueue(false);
}

void TForm1::StopQueue() {
  m_driver->InterruptCurrentItem();
  m_driver->CurrentDownload.QueueRunning = false;
  Button4->setText(kStartCaption);
}

void TForm1::CancelCurrentDownload() {
  if (!m_driver->CurrentDownload.InProgress) return;
  if (!m_driver->InterruptCurrentItem()) return;
  // The FTP item has ended here, its client idle again: the run goes on with
  // whatever is now the head, from the run's loop once the interrupted call has returned.
  if (m_driver->CurrentDownload.QueueRunning) AdvanceQueue(false);
}

void TForm1::AdvanceQueue(bool removeHead) {
  ClearStatusLabels();
  m_driver->ClearUrl();
  if (removeHead) RemoveQueueEntry(0);

  if (QueueCount() > 0) {
    HeadToDriver();
    UpdateMoveButtons();
    // The next entry starts from the loop below, not from inside the end of the
    // previous one, so a long queue never deepens the stack.
    m_startPending = true;
    if (!m_runLoopActive) RunQueueLoop();
    return;
  }

  m_driver->CurrentDownload.QueueRunning = false;
  Button4->setText(kStartCaption);
  EndOfQueueActions();
}

void TForm1::RunQueueLoop() {
  m_runLoopActive = true;
  std::int64_t lastLook = platform::TickCountMs();
  while (m_startPending) {
    m_startPending = false;
    // Entries that end at once never wait for the network; let the window answer
    // between them now and then. A Stop or a queue edit made meanwhile counts:
    // the head is taken by position when the entry really starts.
    if (platform::TickCountMs() - lastLook >= kLookBetweenEntriesMs) {
      platform::ProcessAllPending();
      lastLook = platform::TickCountMs();
      if (!m_driver->CurrentDownload.QueueRunning || m_exited) {
        m_driver->CurrentDownload.Url.clear();
        break;
      }
      if (QueueCount() == 0) {
        AdvanceQueue(false);
        break;
      }
      HeadToDriver();
    }
    StartDownload();
  }
  m_runLoopActive = false;
}

void TForm1::EndOfQueueActions() {
  if (ShutDownChkBx->isChecked()) m_deps.desktop->RequestPowerOff();
  if (ExitWhenDoneChkBx->isChecked()) ExitSequence(ExitTrigger::QueueDone);
}

void TForm1::RunExternalProgram(const QString& program, const QString& arguments, const QString& filePath) {
  if (m_deps.desktop->StartProgram(program, ExternalProgramArguments(arguments, filePath))) return;
  // The download stands as recorded; the user still learns that nothing ran.
  const QString text = ExternalProgramFailureText(program);
  std::fprintf(stderr, "vextoro: %s\n", text.toLocal8Bit().constData());
  m_deps.dialogs->Notice(text);
}

}  // namespace app
