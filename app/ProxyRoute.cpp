// Which proxies an item's connections go through. The SOCKS proxy carries every
// connection: with the HTTP or FTP proxy on as well, the connection to that
// proxy goes through the SOCKS proxy.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include "app/SocksProxy.h"
#include "app/Unit1.h"
#include "ftp/FtpCli.h"
#include "http/HttpProt.h"
#include "platform/WSocket.h"

namespace app {

// An empty result means nothing is wrong; otherwise it is the message to show. The SOCKS host is
// checked for every scheme, the HTTP proxy host only for HTTP items. A host of only spaces counts
// as missing.
QByteArray TForm1::ProxySettingsProblem(DownloadScheme scheme) const {
  // Without a host the connection would go out directly: said, not done.
  if (SocksProxyChkBx->isChecked() && SocksProxyHostEdit->text().trimmed().isEmpty())
    return "SOCKS proxy is on, but no SOCKS proxy host is set!";
  if (IsHttpScheme(scheme) && HTTPProxyChkBx->isChecked() && HTTPProxyHostEdit->text().trimmed().isEmpty())
    return "HTTP proxy is on, but no HTTP proxy host is set!";
  return QByteArray();
}

// Each setter gets an empty value when its proxy is off, so nothing set earlier on this client
// stays in force.
void TForm1::ApplyProxySettings(http::THttpCli* client) {
  const bool useProxy = HTTPProxyChkBx->isChecked();
  client->SetProxy(useProxy ? HTTPProxyHostEdit->text().toUtf8() : QByteArray());
  client->SetProxyPort(useProxy ? HTTPProxyPortEdit->text().toUtf8() : QByteArray());
  client->SetProxyUsername(useProxy ? HTTPProxyUserEdit->text().toUtf8() : QByteArray());
  client->SetProxyPassword(useProxy ? HTTPProxyPassEdit->text().toUtf8() : QByteArray());

  const bool socks = SocksProxyChkBx->isChecked();
  // The user is read once, so the authentication choice below matches the usercode sent. SOCKS off
  // or an empty user name means no authentication.
  const QByteArray user = socks ? SocksProxyUserEdit->text().toUtf8() : QByteArray();
  // The host is trimmed here as in ProxySettingsProblem, so the host that passed the check is the
  // one used.
  client->SetSocksServer(socks ? SocksProxyHostEdit->text().trimmed().toUtf8() : QByteArray());
  client->SetSocksPort(socks ? SocksProxyPortEdit->text().toUtf8() : QByteArray());
  client->SetSocksLevel(socks ? SocksProxyLevelBox->currentText().toLatin1() : QByteArray());
  client->SetSocksUsercode(user);
  client->SetSocksPassword(socks ? SocksProxyPassEdit->text().toUtf8() : QByteArray());
  client->SetSocksAuthentication(user.isEmpty() ? platform::TSocksAuthentication::socksNoAuthentication
                                                : platform::TSocksAuthentication::socksAuthenticateUsercode);
}

// Works on the form's FTP client rather than a passed one. The connection type comes from both
// check boxes and the SOCKS level together.
void TForm1::ApplyFtpProxySettings() {
  const bool useProxy = FTPProxyChkBx->isChecked();
  const bool socks = SocksProxyChkBx->isChecked();
  // The level is read even with SOCKS off, since it is passed to FtpConnectionTypeFor in every
  // case.
  const QByteArray level = SocksProxyLevelBox->currentText().toLatin1();
  FTP->SetConnectionType(FtpConnectionTypeFor(useProxy, socks, level));
  FTP->SetProxyServer(useProxy ? FTPProxyHostEdit->text().toUtf8() : QByteArray());
  FTP->SetProxyPort(useProxy ? FTPProxyPortEdit->text().toUtf8() : QByteArray());

  const QByteArray user = socks ? SocksProxyUserEdit->text().toUtf8() : QByteArray();
  FTP->SetSocksServer(socks ? SocksProxyHostEdit->text().trimmed().toUtf8() : QByteArray());
  FTP->SetSocksPort(socks ? SocksProxyPortEdit->text().toUtf8() : QByteArray());
  FTP->SetSocksUserCode(user);
  FTP->SetSocksPassword(socks ? SocksProxyPassEdit->text().toUtf8() : QByteArray());
  if (socks && useProxy) {
    // The proxy connection type leaves the SOCKS level and login to the sockets.
    for (platform::TWSocket* socket : {FTP->ControlSocket(), FTP->DataSocket()}) {
      // The control and data sockets get the same level and authentication, so both connections go
      // through the SOCKS proxy in the same way.
      socket->SetSocksLevel(level);
      socket->SetSocksAuthentication(user.isEmpty()
                                         ? platform::TSocksAuthentication::socksNoAuthentication
                                         : platform::TSocksAuthentication::socksAuthenticateUsercode);
    }
  }
}

}  // namespace app
