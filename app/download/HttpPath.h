#pragma once

#include <QByteArray>

#include <cstdint>
#include <memory>

#include "app/download/DownloadDriver.h"
#include "app/download/HttpOutcome.h"

namespace http {
enum class THttpRequest;
}  // namespace http

namespace platform {
class TFileStream;
}  // namespace platform

namespace app {

class ReplacementFile;
class SegmentedHttpPath;
struct ProxySettings;

// The HTTP path of the download driver: the size check on CheckHTTP, the
// transfer on HTTP into the target file, its outcome and what becomes of the file.
class HttpPath final : public TransferPath {
 public:
  explicit HttpPath(DownloadDriver& driver);
  ~HttpPath() override;

  // What every item starts from: no range and no URL on HTTP.
  void PrepareItem();
  void Run(const QByteArray& decodedUrl) override;
  bool Active() const override;
  // The body bytes the transfer in progress has received, over all its connections.
  std::int64_t Received() const;
  bool Interrupt() override;

  std::int64_t RemoteFileSize(const QByteArray& url);
  void SetSizeCheckTimeoutMs(int ms) { m_sizeCheckTimeoutMs = ms; }
  void SetSegmentMinPartSize(std::int64_t bytes);

  // The clients' events.
  void HeaderEnd(http::THttpCli* client);
  void DocBegin(http::THttpCli* client);
  void DocData(http::THttpCli* client, const char* data, std::int64_t len);
  void RequestDone(http::THttpCli* client, http::THttpRequest rqType, int errCode);
  void CheckRequestDone(http::THttpCli* client, http::THttpRequest rqType, int errCode);

 private:
  static void Configure(http::THttpCli* client);
  // Configure, then the settings of the item as they stand now (`proxies`, the
  // idle limit, https) and the user agent of HTTP: every client of an item gets these.
  void PrepareClient(http::THttpCli* client, const ProxySettings& proxies) const;
  // The item over several connections when the settings and the server allow
  // it, or the parts of an earlier run continued. True when the item has
  // ended there; else `fetchWhole` says whether an earlier run's parts were
  // set aside, so the one-request path must fetch the file whole, beside it.
  bool RunSegmented(const QByteArray& targetPath, bool& fetchWhole);
  // The HTTP and SOCKS proxy settings of `proxies` into `client`.
  static void ApplyProxySettings(http::THttpCli* client, const ProxySettings& proxies);
  HttpRequestResult CurrentResult() const;
  QByteArray TargetProblem() const;
  bool TakeTarget();
  void RecordOutcome();
  void FinalStep();

  DownloadDriver& m_driver;
  TCurrentDownload& m_item;
  http::THttpCli* const m_client;
  http::THttpCli* const m_checkClient;

  std::unique_ptr<platform::TFileStream> m_target;
  // A whole document for a file on disk, written beside it until it is complete.
  std::unique_ptr<ReplacementFile> m_replacement;
  std::unique_ptr<platform::TFileStream> m_replacementStream;
  bool m_documentTaken = false;  // the 200 or 206 document of the item is being written
  // The size the size check found, when a whole document answers a resume (-1 otherwise).
  std::int64_t m_wholeSizeExpected = -1;
  QByteArray m_sizeCheckProblem;   // why the last size check obtained no size, if it did not
  bool m_requestActive = false;    // HTTP's Get for the current item is running
  bool m_outcomeRecorded = false;  // its request-done has been handled
  int m_errCode = 0;
  bool m_aborted = false;  // Stop or a cancel aborted that request
  TargetFileFacts m_targetFacts;
  std::int64_t m_remoteSize = 0;   // what the size check of a resume found
  QByteArray m_rejected;           // the failure found in the answer itself, if any
  bool m_documentSkipped = false;  // a 200/206 body went unwritten: its relocation was due
  bool m_runProgramAfterClose = false;
  bool m_transferSucceeded = false;  // a success has been recorded for the current item
  bool m_sizeCheckActive = false;
  bool m_checkDone = false;
  int m_sizeCheckTimeoutMs = 30000;
  std::unique_ptr<SegmentedHttpPath> m_segmented;
  // An earlier segmented run's state file goes once the file has arrived whole.
  bool m_removeStateAtSuccess = false;
};

}  // namespace app
