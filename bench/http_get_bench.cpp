// http_get_bench URL OUTFILE: downloads URL with the blocking THttpCli::Get
// into OUTFILE and exits non-zero when the download fails. Used by
// http_vs_curl.sh to compare the whole client against curl.
#include <QCoreApplication>

#include <cstdio>

#include "http/HttpProt.h"
#include "platform/Stream.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: http_get_bench URL OUTFILE\n");
    return 2;
  }
  platform::TFileStream file;
  if (!file.Open(QString::fromLocal8Bit(argv[2]), platform::TFileStream::Mode::Create)) {
    std::fprintf(stderr, "cannot create %s: %s\n", argv[2], qPrintable(file.ErrorText()));
    return 1;
  }
  http::THttpCli client;
  client.SetURL(QByteArray(argv[1]));
  client.SetRcvdStream(&file);
  int requestError = -1;
  client.OnRequestDone = [&](http::THttpCli*, http::THttpRequest, int error) { requestError = error; };
  try {
    client.Get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "GET failed: %s\n", e.what());
    return 1;
  }
  const bool closed = file.Close();
  if (requestError != 0 || client.StatusCode() != 200) {
    std::fprintf(stderr, "GET failed: error %d, status %d %s\n", requestError, client.StatusCode(),
                 client.ReasonPhrase().constData());
    return 1;
  }
  if (client.ContentLength() >= 0 && client.RcvdCount() != client.ContentLength()) {
    std::fprintf(stderr, "short body: %lld of %lld bytes\n", static_cast<long long>(client.RcvdCount()),
                 static_cast<long long>(client.ContentLength()));
    return 1;
  }
  if (!closed) {
    std::fprintf(stderr, "writing %s failed: %s\n", argv[2], qPrintable(file.ErrorText()));
    return 1;
  }
  return 0;
}
