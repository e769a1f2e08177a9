// http_get_bench URL OUTFILE: downloads URL with the blocking THttpCli::Get
// into OUTFILE and exits non-zero when the download fails. Used by
// http_vs_curl.sh to compare the whole client against curl. With
// BENCH_TICKS set it also reports on stderr how a once-a-second timer (what
// drives the program's progress display) fired during the download.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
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
  QElapsedTimer clock;
  clock.start();
  int ticks = 0;
  qint64 lastTick = 0;
  qint64 longestGap = 0;
  QTimer ticker;
  ticker.setInterval(1000);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    ++ticks;
    longestGap = std::max(longestGap, clock.elapsed() - lastTick);
    lastTick = clock.elapsed();
  });
  const bool reportTicks = qEnvironmentVariableIsSet("BENCH_TICKS");
  if (reportTicks) ticker.start();
  try {
    client.Get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "GET failed: %s\n", e.what());
    return 1;
  }
  if (reportTicks) {
    std::fprintf(stderr, "1 s timer: %d ticks in %.2f s, longest time between ticks %lld ms\n", ticks,
                 static_cast<double>(clock.elapsed()) / 1000, static_cast<long long>(longestGap));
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
