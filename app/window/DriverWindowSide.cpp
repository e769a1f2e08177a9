// The window's side of the download driver: the settings it reads from the
// controls, the thin routines that call into it, and its events turned into the
// display, the history and the queue run's next step.
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>

#include <QSpinBox>
#include "app/download/FtpPath.h"
#include "app/download/FtpUrl.h"
#include "app/download/HttpPath.h"
#include "app/download/IdleTimeout.h"
#include "app/window/HistoryModel.h"
#include "app/window/Unit1.h"
#include "platform/Dialogs.h"
#include "platform/Gauge.h"
#include "platform/SettingsStore.h"
#include "platform/TrayIcon.h"

namespace app {

void TForm1::CreateDriver() {
  // The driver gets the window as its first argument and as its Qt parent, so it is deleted along
  // with the window.
  m_driver = new DownloadDriver(*this, this);
  m_driver->setObjectName(QStringLiteral("Driver"));
  m_driver->OnProgress = [this](const DriverProgress& progress) { ShowDriverProgress(progress); };
  m_driver->OnOutcome = [this](const QByteArray& url, const QByteArray& text, const QByteArray& file) {
    RecordOutcome(url, text, file);
  };
  // `removeHead` reaches AdvanceQueue only while a queue run is on; see ItemFinished.
  m_driver->OnFinished = [this](bool removeHead) { ItemFinished(removeHead); };
  m_driver->OnAskTarget = [this](QString& chosen) {
    // The dialog opens where the last chosen target was; it fills `chosen`, and its result goes
    // back to the driver.
    return m_deps.dialogs->SaveFile(m_saveAsInitialDir, chosen);
  };
  // The next Save As opens where this one ended.
  m_driver->OnTargetChosen = [this](const QString& chosen) {
    // absolutePath drops the file name and the slash is added back: "/tmp/a.zip" gives "/tmp/".
    m_saveAsInitialDir = QFileInfo(chosen).absolutePath() + QLatin1Char('/');
  };
  m_driver->OnRunProgram = [this](const QString& program, const QString& arguments, const QString& file) {
    RunExternalProgram(program, arguments, file);
  };
  m_driver->RecordedFileOf = [this](const QByteArray& url) {
    const int row = m_history->FirstRowOf(url);
    // Uses the first history row for the URL; sub-item 1 is the local file path in rows the
    // program makes. value(1) gives an empty array when the row has fewer than two sub-items, and
    // a URL not in the history also gives empty.
    return row >= 0 ? m_history->Rows().at(row).subItems.value(1) : QByteArray();
  };
}

void TForm1::ShowDriverProgress(const DriverProgress& progress) {
  using Kind = DriverProgress::Kind;
  // `value` is the gauge's maximum for SizeKnown and its position for Received; the other kinds
  // ignore it.
  switch (progress.kind) {
    case Kind::TransferStarted:
      DownloadTimer->start();
      break;
    case Kind::SizeKnown:
      DLGauge->SetMaxValue(progress.value);
      break;
    case Kind::SizeUnknown:
      // No maximum is set for an unknown size; the gauge is switched to its busy state instead.
      DLGauge->SetBusy(true);
      break;
    case Kind::Received:
      DLGauge->SetProgress(progress.value);
      break;
    case Kind::Idle:
      ResetTrayHint();
      break;
    case Kind::Cleared:
      // Undoes what the other kinds set: the timer stops, the busy state goes off, the gauge
      // returns to 0 and the status labels are emptied.
      DownloadTimer->stop();
      DLGauge->SetBusy(false);
      DLGauge->SetProgress(0);
      ClearStatusLabels();
      break;
  }
}

void TForm1::ItemFinished(bool removeHead) {
  // Outside a queue run a finished item leaves the queue as it is.
  if (m_driver->CurrentDownload.QueueRunning) AdvanceQueue(removeHead);
}

void TForm1::ResetTrayHint() { m_tray->SetHint(IdleTrayHint()); }

// This and the routines down to FTPProgress only forward to the driver or to its HTTP and FTP
// parts.
void TForm1::StartDownload() { m_driver->StartDownload(); }

void TForm1::FinishItem() { m_driver->FinishItem(); }

std::int64_t TForm1::RemoteFileSize(const QByteArray& url) { return m_driver->RemoteFileSize(url); }

void TForm1::SetSizeCheckTimeoutMs(int ms) { m_driver->SetSizeCheckTimeoutMs(ms); }

void TForm1::HTTPHeaderEnd(http::THttpCli* client) { m_driver->Http().HeaderEnd(client); }

void TForm1::HTTPDocBegin(http::THttpCli* client) { m_driver->Http().DocBegin(client); }

void TForm1::HTTPDocData(http::THttpCli* client, const char* block, std::int64_t len) {
  m_driver->Http().DocData(client, block, len);
}

void TForm1::HTTPRequestDone(http::THttpCli* client, http::THttpRequest rqType, int errCode) {
  m_driver->Http().RequestDone(client, rqType, errCode);
}

void TForm1::CheckHTTPRequestDone(http::THttpCli* client, http::THttpRequest rqType, int errCode) {
  m_driver->Http().CheckRequestDone(client, rqType, errCode);
}

// The client's last flag is left untouched; only the byte count reaches the driver.
void TForm1::FTPProgress(ftp::TCustomFtpCli*, std::int64_t count, bool&) { m_driver->Ftp().Progress(count); }

// This and the accessors down to Proxies read the controls at every call, so an edit takes effect
// at the driver's next read without being saved first.
QString TForm1::DownloadDirectory() const { return DefaultSaveEdit->text(); }

// The answer comes from the check state of AutoStartChkBx.
bool TForm1::AskForTarget() const { return AutoStartChkBx->isChecked(); }

bool TForm1::HttpsEnabled() const { return HttpsChkBx->isChecked(); }

bool TForm1::ResumeEnabled() const { return ResumeChkBx->isChecked(); }

bool TForm1::RunProgramEnabled() const { return RunProgChkBx->isChecked(); }

QString TForm1::ProgramToRun() const { return ExtProgEdit->text(); }

QString TForm1::ProgramArguments() const { return ArgsEdit->text(); }

bool TForm1::FtpPassive() const { return FTPPassiveChkBx->isChecked(); }

ProxySettings TForm1::Proxies() const {
  // Every field is copied as typed; ports and the SOCKS level stay text and are not checked here.
  ProxySettings p;
  p.httpOn = HTTPProxyChkBx->isChecked();
  p.httpHost = HTTPProxyHostEdit->text();
  p.httpPort = HTTPProxyPortEdit->text();
  p.httpUser = HTTPProxyUserEdit->text();
  p.httpPassword = HTTPProxyPassEdit->text();
  p.ftpOn = FTPProxyChkBx->isChecked();
  p.ftpHost = FTPProxyHostEdit->text();
  p.ftpPort = FTPProxyPortEdit->text();
  p.socksOn = SocksProxyChkBx->isChecked();
  p.socksHost = SocksProxyHostEdit->text();
  p.socksPort = SocksProxyPortEdit->text();
  p.socksLevel = SocksProxyLevelBox->currentText();
  p.socksUser = SocksProxyUserEdit->text();
  p.socksPassword = SocksProxyPassEdit->text();
  return p;
}

int TForm1::Connections() const { return ConnectionsSpin->value(); }

int TForm1::IdleTimeoutSeconds() const {
  // Read from the settings store at every call; the default is given as text so a missing setting
  // passes through the same ParseIdleTimeoutSeconds as a stored one.
  return ParseIdleTimeoutSeconds(m_deps.settings->ReadString(QLatin1String(kIdleTimeoutSetting),
                                                             QString::number(kDefaultIdleTimeoutSeconds)));
}

QByteArray TForm1::FtpAnonymousPassword() const {
  // Also read at every call; the setting's text reaches the driver as UTF-8 bytes.
  return m_deps.settings
      ->ReadString(QLatin1String(kFtpAnonymousPasswordSetting), QLatin1String(kDefaultFtpAnonymousPassword))
      .toUtf8();
}

}  // namespace app
