// The once-a-second progress display of the transfer in progress.
#include <QFile>
#include <QLabel>

#include "app/ProgressText.h"
#include "app/Unit1.h"
#include "http/HttpProt.h"
#include "platform/Gauge.h"
#include "platform/TrayIcon.h"

namespace app {

void TForm1::DownloadTimerTimer() {
  ++CurrentDownload.ElapsedSeconds;
  ProgressInputs in;
  in.url = QString::fromUtf8(CurrentDownload.Url);
  in.targetPath = QFile::decodeName(CurrentDownload.LocalPath);
  in.expectedSize = CurrentDownload.ExpectedSize;
  in.elapsedSeconds = CurrentDownload.ElapsedSeconds;
  in.isHttp = IsHttpScheme(m_itemScheme);
  in.resuming = CurrentDownload.Resuming;
  in.resumeOffset = CurrentDownload.ResumeOffset;
  in.received = in.isHttp ? HTTP->RcvdCount() : DLGauge->Progress();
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
