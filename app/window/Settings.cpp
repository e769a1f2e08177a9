// Write-back of the settings: every change of a control is stored at once.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

#include "app/download/ConnectionsSetting.h"
#include "app/store/ProxyPassword.h"
#include "app/window/Unit1.h"
#include "platform/ClipboardMonitor.h"
#include "platform/Desktop.h"
#include "platform/Dialogs.h"
#include "platform/SettingsStore.h"

namespace app {

void TForm1::WriteSetting(const QString& name, const QString& value) {
  // A refused write is reported once by the store; the program goes on.
  m_deps.settings->WriteString(name, value);
}

void TForm1::WriteSwitch(const QString& name, const QCheckBox* box) {
  // Switches are stored as the strings "True" and "False".
  WriteSetting(name, box->isChecked() ? QStringLiteral("True") : QStringLiteral("False"));
}

void TForm1::DefaultSaveEditChange() {
  WriteSetting(QStringLiteral("DefaultDL"), DefaultSaveEdit->text());
  // The new folder also becomes the folder where the save-as dialog starts.
  m_saveAsInitialDir = DefaultSaveEdit->text();
}

void TForm1::ExtProgEditChange() { WriteSetting(QStringLiteral("ExtRunProg"), ExtProgEdit->text()); }
void TForm1::ArgsEditChange() { WriteSetting(QStringLiteral("RunArgs"), ArgsEdit->text()); }
void TForm1::HTTPProxyHostEditChange() { WriteSetting(QStringLiteral("HPHost"), HTTPProxyHostEdit->text()); }
void TForm1::HTTPProxyPortEditChange() { WriteSetting(QStringLiteral("HPPort"), HTTPProxyPortEdit->text()); }
void TForm1::HTTPProxyUserEditChange() { WriteSetting(QStringLiteral("HPUser"), HTTPProxyUserEdit->text()); }

void TForm1::HTTPProxyPassEditChange() {
  // The password is written only after ProtectProxyPassword has sealed it, not as typed.
  WriteSetting(QStringLiteral("HPPass"), ProtectProxyPassword(HTTPProxyPassEdit->text()));
}

void TForm1::FTPProxyHostEditChange() { WriteSetting(QStringLiteral("FTPPHost"), FTPProxyHostEdit->text()); }
void TForm1::FTPProxyPortEditChange() { WriteSetting(QStringLiteral("FTPPPort"), FTPProxyPortEdit->text()); }

// Button4Click reads this box as a request to ask for a target, which lets a queue start without a
// default folder.
void TForm1::AutoStartChkBxClick() { WriteSwitch(QStringLiteral("PopUpDialog"), AutoStartChkBx); }
void TForm1::ResumeChkBxClick() { WriteSwitch(QStringLiteral("AutoResume"), ResumeChkBx); }
void TForm1::ExitWhenDoneChkBxClick() { WriteSwitch(QStringLiteral("AutoExit"), ExitWhenDoneChkBx); }
void TForm1::RunProgChkBxClick() { WriteSwitch(QStringLiteral("RunProg"), RunProgChkBx); }
void TForm1::ShutDownChkBxClick() { WriteSwitch(QStringLiteral("ShutDown"), ShutDownChkBx); }
void TForm1::AskCloseChkBxClick() { WriteSwitch(QStringLiteral("AskClose"), AskCloseChkBx); }
void TForm1::HTTPProxyChkBxClick() { WriteSwitch(QStringLiteral("HTTPProxy"), HTTPProxyChkBx); }
void TForm1::FTPProxyChkBxClick() { WriteSwitch(QStringLiteral("FTPProxy"), FTPProxyChkBx); }
void TForm1::HttpsChkBxClick() { WriteSwitch(QStringLiteral("HTTPS"), HttpsChkBx); }
void TForm1::FTPPassiveChkBxClick() { WriteSwitch(QStringLiteral("FTPPassive"), FTPPassiveChkBx); }

void TForm1::ConnectionsSpinChange() {
  // The connection count is stored as its decimal text under the shared setting name.
  WriteSetting(QLatin1String(kConnectionsSetting), QString::number(ConnectionsSpin->value()));
}

void TForm1::ClpMonChkBxClick() {
  WriteSwitch(QStringLiteral("ClpMon"), ClpMonChkBx);
  // The monitor is gone once the exit sequence has ended capture.
  if (m_clipMon) m_clipMon->SetMonitoring(ClpMonChkBx->isChecked());
}

// The SOCKS proxy.
void TForm1::SocksProxyChkBxClick() { WriteSwitch(QStringLiteral("SocksProxy"), SocksProxyChkBx); }
void TForm1::SocksProxyHostEditChange() {
  WriteSetting(QStringLiteral("SPHost"), SocksProxyHostEdit->text());
}
void TForm1::SocksProxyPortEditChange() {
  WriteSetting(QStringLiteral("SPPort"), SocksProxyPortEdit->text());
}
void TForm1::SocksProxyLevelBoxChange() {
  // The level is stored as the box's shown text, not as its index.
  WriteSetting(QStringLiteral("SPLevel"), SocksProxyLevelBox->currentText());
}
void TForm1::SocksProxyUserEditChange() {
  WriteSetting(QStringLiteral("SPUser"), SocksProxyUserEdit->text());
}
void TForm1::SocksProxyPassEditChange() {
  // Like the HTTP proxy password, this is stored only in its protected form.
  WriteSetting(QStringLiteral("SPPass"), ProtectProxyPassword(SocksProxyPassEdit->text()));
}

void TForm1::Button1Click() {
  QString directory = DefaultSaveEdit->text();
  if (!m_deps.dialogs->BrowseFolder(QStringLiteral("Select a directory"), directory)) return;
  // An empty choice leaves the folder as it was.
  if (directory.isEmpty()) return;
  DefaultSaveEdit->setText(directory);
  // A trailing '/' is added when it is missing, so "/home/u/dl" is shown as "/home/u/dl/".
  if (!directory.endsWith(QLatin1Char('/'))) DefaultSaveEdit->setText(directory + QLatin1Char('/'));
}

void TForm1::Button2Click() {
  QString fileName;
  if (m_deps.dialogs->OpenFile(QStringLiteral("Executables|*.exe|All files|*.*"), QStringLiteral("*.exe"),
                               fileName)) {
    ExtProgEdit->setText(fileName);
  }
}

void TForm1::Button5Click() {
  // Nothing happening on a click is worse than a plain answer.
  const QString folder = DefaultSaveEdit->text();
  if (folder.isEmpty()) {
    m_deps.dialogs->Information(QStringLiteral("No default download directory to open!"));
    return;
  }
  // A failure to open the folder gets its own message instead of silence.
  if (!m_deps.desktop->OpenPath(folder)) {
    m_deps.dialogs->Information(
        QStringLiteral("Cannot open the folder %1: no file manager is set up to show folders.").arg(folder));
  }
}

QString TForm1::ProtectProxyPassword(const QString& password) {
  // Forwards to the free function of the same name, passing the program's secret box.
  return app::ProtectProxyPassword(*m_deps.secrets, password);
}

// Forwards to the free function of the same name, passing the same secret box that protected the
// password.
QString TForm1::UnprotectProxyPassword(const QString& stored) {
  return app::UnprotectProxyPassword(*m_deps.secrets, stored);
}

}  // namespace app
