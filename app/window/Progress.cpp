// The once-a-second progress display of the transfer in progress.
#include <QFile>
#include <QLabel>

#include "app/window/ProgressText.h"
#include "app/window/Unit1.h"
#include "http/HttpProt.h"
#include "platform/Gauge.h"
#include "platform/TrayIcon.h"

namespace app {

void TForm1::DownloadTimerTimer() {
  ++m_driver->CurrentDownload.ElapsedSeconds;
  ProgressInputs in;
  in.url = QString::fromUtf8(m_driver->CurrentDownload.Url);
  in.targetPath = QFile::decodeName(m_driver->CurrentDownload.LocalPath);
  in.expectedSize = m_driver->CurrentDownload.ExpectedSize;
  in.elapsedSeconds = m_driver->CurrentDownload.ElapsedSeconds;
  in.isHttp = IsHttpScheme(m_driver->ItemScheme());
  in.resuming = m_driver->CurrentDownload.Resuming;
  in.resumeOffset = m_driver->CurrentDownload.ResumeOffset;
  in.received = in.isHttp ? m_driver->HttpReceived() : DLGauge->Progress();
  in.gaugePercent = DLGauge->PercentDone();

  const ProgressTexts texts = ComposeProgress(in);
  URLLabel->setText(texts.urlLabel);
  SaveAsLabel->setText(texts.saveAsLabel);
  if (texts.sizeLabel) SizeLabel->setText(*texts.sizeLabel);
  TimeLabel->setText(texts.timeLabel);
  m_tray->SetHint(texts.trayHint);
}

void TForm1::ClearStatusLabels() {
  // QLabel::clear() relays out the window even when the label is empty already;
  // entries that end before the first tick never wrote these labels.
  for (QLabel* label : {URLLabel, SaveAsLabel, SizeLabel, TimeLabel}) {
    if (!label->text().isEmpty()) label->clear();
  }
}

}  // namespace app
