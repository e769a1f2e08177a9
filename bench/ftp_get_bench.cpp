// ftp_get_bench HOST PORT REMOTE-PATH OUTFILE [--active]: downloads
// REMOTE-PATH from the FTP server at HOST:PORT (anonymous login) with the
// blocking TFtpClient::Receive into OUTFILE, in passive mode unless --active
// is given, and exits non-zero when the download fails. Used by
// ftp_vs_lftp.sh to compare the client with lftp and curl.
#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <cstring>

#include "ftp/FtpCli.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 5 || argc > 6 || (argc == 6 && std::strcmp(argv[5], "--active") != 0)) {
    std::fprintf(stderr, "usage: ftp_get_bench HOST PORT REMOTE-PATH OUTFILE [--active]\n");
    return 2;
  }
  const QByteArray path(argv[3]);
  const int slash = path.lastIndexOf('/');
  ftp::TFtpClient client;
  client.SetHostName(argv[1]);
  client.SetPort(argv[2]);
  client.SetUserName("anonymous");
  client.SetPassWord("bench@example.invalid");
  client.SetHostDirName(slash > 0 ? path.left(slash + 1) : (slash == 0 ? QByteArray("/") : QByteArray()));
  client.SetHostFileName(path.mid(slash + 1));
  client.SetLocalFileName(argv[4]);
  client.SetPassive(argc != 6);
  if (!client.Receive()) {
    std::fprintf(stderr, "download failed: %s\n", client.LastResponse().constData());
    return 1;
  }
  return 0;
}
