// Where a download lives: app/download, the engine. It may use the HTTP and
// FTP clients, platform/net and the platform core, and nothing of the window,
// the stored files or start-up (the build checks it).
//
// A DownloadDriver carries one queue entry from its URL to its outcome: the
// checks every item passes, the target file (from the download directory or
// the Save As dialog), the resume decision, the transfer and what becomes of
// the file. The record of the item (CurrentDownload) and every stream and flag
// of the transfer belong to it. The transfer itself runs in one of two paths
// behind TransferPath: HttpPath (THttpCli, with a second client for the size
// check) and FtpPath (TFtpClient, one blocking call per operation). The rules
// that judge an answer are pure functions beside them (HttpOutcome.h,
// FtpOutcome.h, TargetFile.h).
//
// The driver knows no widget. It reads the user's settings through
// DriverSettings when it needs them, and tells the outside what happens
// through its events: OnProgress for the display, OnOutcome for the history,
// OnFinished when the item has ended and the queue run may go on. The main
// window implements the settings over its controls and turns the events into
// its gauge, labels, history rows and the next queue entry; any other owner
// can give plain values and listen to the events.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

#include "app/download/CurrentDownload.h"
#include "app/download/DownloadScheme.h"
#include "app/download/DriverSettings.h"

namespace ftp {
class TFtpClient;
}  // namespace ftp

namespace http {
class THttpCli;
}  // namespace http

namespace app {

class FtpPath;
class HttpPath;

// What the display hears of the item in progress.
struct DriverProgress {
  enum class Kind {
    TransferStarted,  // the transfer begins: the elapsed time counts from here
    SizeKnown,        // value: the size of the complete file
    SizeUnknown,      // no size to fill a bar against
    Received,         // value: the bytes of the file there are now
    Idle,             // the transfer is over: nothing to show of it any more
    Cleared,          // the item has ended: its display starts empty again
  };
  Kind kind = Kind::Idle;
  std::int64_t value = 0;
};

// One way of carrying out an item's transfer, picked by the item's scheme.
class TransferPath {
 public:
  virtual ~TransferPath() = default;
  // Takes the item on from the checks every item passes, to its end.
  virtual void Run(const QByteArray& decodedUrl) = 0;
  // A transfer of this path is running (Stop and queue edits reach it meanwhile).
  virtual bool Active() const = 0;
  // Stops the running transfer; true when that ended the item here, false when
  // the path ends it as its transfer returns.
  virtual bool Interrupt() = 0;
};

class DownloadDriver : public QObject {
  Q_OBJECT
 public:
  explicit DownloadDriver(const DriverSettings& settings, QObject* parent = nullptr);
  ~DownloadDriver() override;

  // The record of the item being processed; the queue run reads and sets Url
  // and QueueRunning, the display reads the rest.
  TCurrentDownload CurrentDownload;

  // The clients: HTTP downloads, CheckHTTP asks for sizes, FTP downloads FTP items.
  http::THttpCli* HTTP = nullptr;
  http::THttpCli* CheckHTTP = nullptr;
  ftp::TFtpClient* FTP = nullptr;

  // Downloads CurrentDownload.Url to its outcome; returns once the item has
  // ended (OnFinished has been raised, unless a Stop or a queue edit ended it).
  void StartDownload();
  // End of an item that ended before a transfer began: the head leaves the queue.
  void FinishItem();
  // Interrupts the item in progress; true when that ended it here (an FTP
  // operation), false when the driver will end it as the transfer returns, or
  // before the transfer begins.
  bool InterruptCurrentItem();
  // Forgets the URL of the item and its extras, as the queue run does between entries.
  void ClearUrl();
  // The scheme's path of the item in progress (Unsupported before it is known).
  DownloadScheme ItemScheme() const { return m_itemScheme; }
  // The body bytes the HTTP transfer in progress has received, over all its
  // connections (a resumed transfer counts from where it went on).
  std::int64_t HttpReceived() const;
  // The user agent of both HTTP clients.
  void SetUserAgent(const QByteArray& agent);

  // The document's size as a HEAD request on CheckHTTP reports it (-1: no length),
  // 0 when the check failed or took longer than the size check's limit.
  std::int64_t RemoteFileSize(const QByteArray& url);
  // How long RemoteFileSize waits for the answer (30 seconds unless set otherwise).
  void SetSizeCheckTimeoutMs(int ms);
  // The smallest part a segmented download splits off (about 1 MiB unless set otherwise).
  void SetSegmentMinPartSize(std::int64_t bytes);

  HttpPath& Http() { return *m_http; }
  FtpPath& Ftp() { return *m_ftp; }

  // --- Events; unset ones are not raised.
  std::function<void(const DriverProgress& progress)> OnProgress;
  // An outcome for the history: the entry, its text, the file when it arrived complete.
  std::function<void(const QByteArray& url, const QByteArray& text, const QByteArray& localFile)> OnOutcome;
  // The item has ended; the run goes on, the head leaving the queue when `removeHead`.
  std::function<void(bool removeHead)> OnFinished;
  // The Save As dialog for a target named `chosen`; false when it was cancelled.
  // Unset: every target asked for is cancelled.
  std::function<bool(QString& chosen)> OnAskTarget;
  // The target the dialog gave has been taken.
  std::function<void(const QString& chosen)> OnTargetChosen;
  // Starts the external program on a file that has arrived complete.
  std::function<void(const QString& program, const QString& arguments, const QString& filePath)> OnRunProgram;
  // The local file the history records for `url` (empty when none).
  std::function<QByteArray(const QByteArray& url)> RecordedFileOf;

 private:
  friend class FtpPath;
  friend class HttpPath;
  friend class SegmentedHttpPath;
  friend class SegmentedFtpPath;
  friend class SegmentedTarget;

  const DriverSettings& Settings() const { return m_settings; }
  void Progress(DriverProgress::Kind kind, std::int64_t value = 0);
  void Record(const QByteArray& text, const QByteArray& localFile = QByteArray());
  // Records the failure of a size check, which left the file on disk as it
  // was: the row of a complete earlier download keeps telling of that file.
  void RecordSizeCheckFailure(const QByteArray& text);
  void RunProgramOn(const QByteArray& file);
  // What is wrong with the proxy settings an item of `scheme` would use (a
  // proxy switched on without a host); empty when nothing.
  QByteArray ProxySettingsProblem(DownloadScheme scheme) const;
  // The target file of the item into CurrentDownload.LocalPath, from the Save As
  // dialog or the download directory, named by the name suggested with the
  // entry or else `nameFromUrl`; false when the item has ended here.
  bool ChooseTarget(const QByteArray& nameFromUrl);
  void EndCancelledBeforeTransfer();
  // What every item's end resets: the item's record and its display.
  void ResetItemState();
  void EndItem(bool removeHead);
  bool CancelRequested() const { return m_cancelRequested; }

  const DriverSettings& m_settings;
  std::unique_ptr<HttpPath> m_http;
  std::unique_ptr<FtpPath> m_ftp;
  DownloadScheme m_itemScheme = DownloadScheme::Unsupported;
  bool m_cancelRequested = false;  // Stop or cancel arrived before the transfer began
};

}  // namespace app
