// The command-line switches, handled once after the first paint.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QSpinBox>

#include <cstdio>

#include "app/download/ConnectionsSetting.h"
#include "app/download/SocksProxy.h"
#include "app/startup/CommandLine.h"
#include "app/window/Unit1.h"
#include "platform/NoticeWindow.h"
#include "platform/SettingsStore.h"
#include "platform/TrayIcon.h"

namespace app {

void TForm1::FormPaint() {
  // No nested loop runs inside a paint: the command line is posted.
  if (m_firstPaint) m_notices->Post([this] { ProcessCommandLine(); });
}

void TForm1::LoadQueueFileSwitch(const QString& fileName) {
  // A missing list is passed over in silence. One that exists but cannot be read
  // (a directory, a FIFO, no permission) is said on stderr, not in the error box:
  // a box nobody can answer would hold a headless run and every switch after
  // this one; a script reads stderr.
  if (!QFileInfo::exists(fileName)) return;
  QString reason;
  if (!QueueUrlList(fileName, reason)) {
    std::fprintf(stderr, "vextoro: --LOAD_QUEUE_FILE: cannot read %s: %s; going on without it\n",
                 fileName.toLocal8Bit().constData(), reason.toLocal8Bit().constData());
  }
}

void TForm1::ProcessCommandLine() {
  if (!m_firstPaint) return;
  m_firstPaint = false;
  ApplyCommandLine(m_deps.arguments, QString());
  // Command lines handed over before the window was up follow its own.
  while (!m_handedOver.isEmpty() && !m_exited) {
    const HandedCommandLine next = m_handedOver.takeFirst();
    ApplyCommandLine(next.arguments, next.workingDir, next.extras);
  }
}

void TForm1::ReceiveCommandLine(const HandedCommandLine& commandLine) {
  if (m_exited) return;
  m_tray->Restore();  // to the front, as from the tray
  if (m_firstPaint) {
    m_handedOver.append(commandLine);
    return;
  }
  ApplyCommandLine(commandLine.arguments, commandLine.workingDir, commandLine.extras);
}

void TForm1::ApplyCommandLine(const QStringList& arguments, const QString& workingDir,
                              const QMap<QString, LinkExtras>& extras) {
  using Kind = CommandLineSwitch::Kind;
  const auto setSwitch = [this](const char* name, QCheckBox* box, bool on) {
    m_deps.settings->WriteString(QLatin1String(name), on ? QStringLiteral("True") : QStringLiteral("False"));
    box->setChecked(on);  // its click handler runs when the state changes
  };
  for (const CommandLineSwitch& s : ParseCommandLine(arguments)) {
    switch (s.kind) {
      case Kind::Minimize:
        showMinimized();
        break;
      case Kind::DisableSaveDialog:
        setSwitch("PopUpDialog", AutoStartChkBx, false);
        break;
      case Kind::EnableSaveDialog:
        setSwitch("PopUpDialog", AutoStartChkBx, true);
        break;
      case Kind::EnableResume:
        setSwitch("AutoResume", ResumeChkBx, true);
        break;
      case Kind::DisableResume:
        setSwitch("AutoResume", ResumeChkBx, false);
        break;
      case Kind::EnableClipMon:
        setSwitch("ClpMon", ClpMonChkBx, true);
        break;
      case Kind::DisableClipMon:
        setSwitch("ClpMon", ClpMonChkBx, false);
        break;
      case Kind::EnableExitWhenDone:
        setSwitch("AutoExit", ExitWhenDoneChkBx, true);
        break;
      case Kind::DisableExitWhenDone:
        setSwitch("AutoExit", ExitWhenDoneChkBx, false);
        break;
      case Kind::EnableShutdownWhenDone:
        setSwitch("ShutDown", ShutDownChkBx, true);
        break;
      case Kind::DisableShutdownWhenDone:
        setSwitch("ShutDown", ShutDownChkBx, false);
        break;
      case Kind::EnableExitDialog:
        setSwitch("AskClose", AskCloseChkBx, true);
        break;
      case Kind::DisableExitDialog:
        setSwitch("AskClose", AskCloseChkBx, false);
        break;
      case Kind::EnableHttpProxy:
        setSwitch("HTTPProxy", HTTPProxyChkBx, true);
        break;
      case Kind::DisableHttpProxy:
        setSwitch("HTTPProxy", HTTPProxyChkBx, false);
        break;
      case Kind::EnableFtpProxy:
        setSwitch("FTPProxy", FTPProxyChkBx, true);
        break;
      case Kind::DisableFtpProxy:
        setSwitch("FTPProxy", FTPProxyChkBx, false);
        break;
      case Kind::EnableHttps:
        setSwitch("HTTPS", HttpsChkBx, true);
        break;
      case Kind::DisableHttps:
        setSwitch("HTTPS", HttpsChkBx, false);
        break;
      case Kind::EnableFtpPassive:
        setSwitch("FTPPassive", FTPPassiveChkBx, true);
        break;
      case Kind::DisableFtpPassive:
        setSwitch("FTPPassive", FTPPassiveChkBx, false);
        break;
      case Kind::DefaultDir:
        DefaultSaveEdit->setText(s.value);
        break;
      case Kind::HttpProxyHost:
        HTTPProxyHostEdit->setText(s.value);
        break;
      case Kind::HttpProxyPort:
        HTTPProxyPortEdit->setText(s.value);
        break;
      case Kind::HttpProxyUser:
        HTTPProxyUserEdit->setText(s.value);
        break;
      case Kind::HttpProxyPass:
        HTTPProxyPassEdit->setText(s.value);
        break;
      case Kind::FtpProxyHost:
        FTPProxyHostEdit->setText(s.value);
        break;
      case Kind::FtpProxyPort:
        FTPProxyPortEdit->setText(s.value);
        break;
      case Kind::LoadQueueFile:
        LoadQueueFileSwitch(workingDir.isEmpty() ? s.value : QDir(workingDir).filePath(s.value));
        break;
      case Kind::StartQueue:
        // A run that is on already takes in what was queued meanwhile.
        if (QueueCount() > 0 && !m_driver->CurrentDownload.QueueRunning) Button4Click();
        break;
      case Kind::Url:
        AddToQueue(s.value.toLocal8Bit(), extras.value(s.value));
        break;
      // The SOCKS proxy.
      case Kind::EnableSocksProxy:
        setSwitch("SocksProxy", SocksProxyChkBx, true);
        break;
      case Kind::DisableSocksProxy:
        setSwitch("SocksProxy", SocksProxyChkBx, false);
        break;
      case Kind::SocksProxyHost:
        SocksProxyHostEdit->setText(s.value);
        break;
      case Kind::SocksProxyPort:
        SocksProxyPortEdit->setText(s.value);
        break;
      case Kind::SocksProxyLevel:
        if (const auto level = SocksLevelFromText(s.value)) {
          SocksProxyLevelBox->setCurrentText(QString::fromLatin1(*level));
          // Stored even when the box showed it already (the default).
          m_deps.settings->WriteString(QStringLiteral("SPLevel"), QString::fromLatin1(*level));
        } else {
          std::fprintf(stderr, "vextoro: --SOCKS_PROXY_LEVEL: \"%s\" is not 4, 4A or 5; ignored\n",
                       s.value.toLocal8Bit().constData());
        }
        break;
      case Kind::SocksProxyUser:
        SocksProxyUserEdit->setText(s.value);
        break;
      case Kind::SocksProxyPass:
        SocksProxyPassEdit->setText(s.value);
        break;
      case Kind::Connections:
        if (const auto count = ConnectionsFromText(s.value)) {
          ConnectionsSpin->setValue(*count);
          // Stored even when the box showed it already.
          m_deps.settings->WriteString(QLatin1String(kConnectionsSetting), QString::number(*count));
        } else {
          std::fprintf(stderr, "vextoro: --CONNECTIONS: \"%s\" is not a number from 1 to 16; ignored\n",
                       s.value.toLocal8Bit().constData());
        }
        break;
    }
    if (m_exited) return;  // the run ended the program
  }
}

}  // namespace app
