#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

#include "ftp/DownloadSink.h"
#include "ftp/LineEnds.h"
#include "platform/net/SplicePipe.h"
#include "platform/net/WSocket.h"

class QTimer;

namespace platform {
class TFileStream;
}  // namespace platform

namespace ftp {

class TZlibStream;

// Why a transfer failed on the data side; Code is 0 while nothing failed.
// Local file problems carry 550, a data connection that did not end in
// order 426.
struct TFtpDataFailure {
  int code = 0;
  QByteArray text;
};

// The data side of one FTP transfer: the data socket (listening in active
// mode, connecting in passive mode), the local file it fills or is read
// from, compressed mode, bandwidth control and the transfer's counters. It
// knows nothing of commands or replies: the control side drives it and learns
// of progress, the connection and its end through the callbacks below.
//
// Everything here is per transfer and is reset by PreparePort; the socket and
// the callbacks stay for the life of the object.
class TFtpDataConnection : public QObject {
  Q_OBJECT
 public:
  // Received data is handed on in blocks of at most this size, with a
  // progress callback before each; one read may fill kBlocksPerRead of them.
  // A download sink takes each read whole.
  static constexpr int kBlockSize = 4096;
  static constexpr int kBlocksPerRead = 64;
  // Upload blocks: each is sent once the previous one has left the socket.
  static constexpr int kUploadBlockSize = 1460;

  enum class TDirection { Download, Upload };

  explicit TFtpDataConnection(std::unique_ptr<platform::TWSocket> socket, QObject* parent = nullptr);
  // Closes the socket and the local file without calling back.
  ~TFtpDataConnection() override;

  platform::TWSocket* Socket() const { return m_socket.get(); }

  // ---- Callbacks (set once by the owner) ----
  // Before each block handed on (received or sent); false stops the transfer.
  std::function<bool()> OnProgress;
  // A note for the display ("! " is added by the owner).
  std::function<void(const QByteArray& note)> OnNote;
  // A note for the protocol log only, at the info level.
  std::function<void(const QByteArray& note)> OnLogNote;
  // A line of received text when the transfer goes to the display.
  std::function<void(QByteArray& line)> OnDisplayLine;
  // The passive connection was made (0) or failed (errno), or an active
  // connection was accepted (0).
  std::function<void(int error)> OnConnected;
  // The connection of an open transfer ended; Closed() and Failure() tell how.
  std::function<void()> OnClosed;

  // ---- Settings of the transfers that follow ----
  void SetBandwidth(bool on, int limit, int samplingMs);

  // ---- Port step ----
  // Forgets the previous transfer: closes the socket silently and resets the
  // counters and flags.
  void PreparePort(TDirection direction);
  // Active mode: listens on `port` ("0" = any free port) of `localAddr` and
  // takes the first connection that comes from `allowedPeer`;
  // connections from elsewhere are closed and noted. Throws ESocketException
  // as TWSocket::Listen does.
  void Listen(const QByteArray& localAddr, const QByteArray& port, const QByteArray& allowedPeer);
  int ListeningPort() const;
  bool IsListening() const;

  // ---- The data step ----
  // Starts a transfer in `direction`, keeping a listening socket.
  void BeginTransfer(TDirection direction, bool toDisplay);
  // A download of text in ASCII type: its CR LF line ends are stored as LF.
  void SetConvertLineEnds(bool on) { m_convertLineEnds = on; }
  // A download of a file the server said has `fileSize` bytes, `resumeAt` of
  // which are on disk: more data than the rest ends the transfer as failed
  // (code 552) before a byte of it reaches the file. Reset by BeginTransfer.
  void LimitToFileSize(std::int64_t fileSize, std::int64_t resumeAt);
  // Downloads: hands the received bytes to `sink` in place of a local file
  // (nullptr: back to the file), each read whole after one progress callback.
  // A sink that answers false has taken all it wants: the transfer stops as
  // on request. With `fromPipe` as well, bytes that can go without passing
  // through this process go that way instead: `fromPipe(pipeFd, len)` takes
  // the len bytes waiting in the pipe, or fewer when it answers false (the
  // rest is dropped). Reset by nothing but this call.
  void SetDownloadSink(TDownloadSink sink, TDownloadPipeSink fromPipe = nullptr) {
    m_sink = std::move(sink);
    m_pipeSink = m_sink ? std::move(fromPipe) : nullptr;
  }
  bool HasDownloadSink() const { return static_cast<bool>(m_sink); }
  // Downloads: creates `path` (resumeAt 0) or opens it and positions it at
  // resumeAt. False with the error text on failure; a resume position beyond
  // the file's end fails with "Unable to set resume position in local file".
  bool OpenDownloadFile(const QString& path, std::int64_t resumeAt, bool compressed, QByteArray& error);
  // The server has begun to send the file: a fresh download empties the file
  // it found only now, so a refused transfer leaves that file as it was.
  // Returns false (the failure recorded) when the file cannot be emptied.
  bool BeginLocalData();
  // Uploads: opens `path` for reading at resumeAt; in compressed mode the rest
  // of the file is compressed first. Notes the size to send.
  bool OpenUploadFile(const QString& path, std::int64_t resumeAt, bool compressed, QByteArray& error);
  // Passive mode: connects to addr:port; throws as TWSocket::Connect does.
  void ConnectPassive(const QByteArray& addr, int port, const QByteArray& localAddr);
  // Uploads: starts sending once the connection is open (now or when it opens).
  void StartSending();

  // Closes the local file (finishing a decompression first); a failure is
  // recorded. Safe to call at any time.
  void CloseLocalFile();
  // Closes the socket. A transfer in progress then counts as not ended in
  // order; an open connection calls OnClosed before this returns.
  void Close();
  void Abort();
  // Stops the transfer at the user's request (progress said so).
  void StopOnRequest();

  // ---- Results ----
  bool IsOpen() const;
  bool Closed() const { return m_closed; }
  int CloseError() const { return m_closeError; }
  // The first failure of this transfer, if any (local file, decompression,
  // a connection that ended with an error or was closed by this side).
  const TFtpDataFailure& Failure() const { return m_failure; }
  std::int64_t ByteCount() const { return m_byteCount; }
  // The statistics line of the transfer ending now.
  QByteArray Statistics();
  bool PeerCheckPassed() const { return m_peerCheckPassed; }

 private:
  enum class TSocketUse { Idle, Listening, Connecting, Open };

  void SessionAvailable();
  void SessionConnected(int error);
  void DataAvailable();
  void DataSent();
  void SessionClosed(int error);
  void ConnectionOpened();
  bool HandOn(const char* data, std::int64_t len);
  // False, with the transfer failed, when `len` more bytes would pass the limit.
  bool WithinLimit(std::int64_t len);
  bool WriteLocal(const char* data, std::int64_t len);
  void ReceiveFailed();
  bool CanSplice() const;
  bool SpliceIntoFile(std::uint64_t serial);
  bool FlushPipe();
  void SendNextBlock();
  void Fail(int code, const QByteArray& text);
  // The local file refused a write or its close: "Unable to write local file ...".
  void FailLocalWrite(const platform::TFileStream& file);
  void CloseSocket(bool abort);
  void StartBandwidth();
  void BandwidthTick();

  std::unique_ptr<platform::TWSocket> m_socket;
  TSocketUse m_use = TSocketUse::Idle;
  TDirection m_direction = TDirection::Download;
  QByteArray m_allowedPeer;
  bool m_peerCheckPassed = false;

  // The transfer.
  bool m_toDisplay = false;
  bool m_convertLineEnds = false;
  TCrLfToLf m_lineEnds;
  QByteArray m_converted;  // a block in its stored form
  std::unique_ptr<platform::TFileStream> m_file;
  TDownloadSink m_sink;
  TDownloadPipeSink m_pipeSink;
  QString m_fileName;
  bool m_emptyPending = false;          // an existing file waits to be emptied
  std::unique_ptr<TZlibStream> m_zlib;  // compressed mode
  std::int64_t m_compressedBytes = 0;
  std::int64_t m_uncompressedBytes = 0;
  QByteArray m_uploadData;  // compressed upload, sent from memory
  std::int64_t m_uploadOffset = 0;
  bool m_sendWanted = false;
  bool m_uploadEnded = false;
  std::int64_t m_byteCount = 0;
  std::int64_t m_localBytes = 0;   // bytes handed to the local file
  std::int64_t m_localLimit = -1;  // the most it may get (-1: no limit)
  std::int64_t m_announcedSize = -1;
  bool m_closed = false;
  int m_closeError = 0;
  bool m_closingHere = false;
  TFtpDataFailure m_failure;
  std::int64_t m_startTick = 0;
  std::unique_ptr<char[]> m_blocks;

  // A plain download into a file goes socket -> pipe -> file inside the
  // kernel. Blocks in the pipe that progress let through are counted and due
  // to the file (m_pipeApproved); the pipe is written out before the file is
  // closed, and dropped with whatever else it holds.
  std::unique_ptr<platform::TSplicePipe> m_pipe;
  std::int64_t m_pipeHeld = 0;
  std::int64_t m_pipeApproved = 0;
  bool m_spliceOff = false;  // the socket or the system cannot splice

  // Bandwidth control.
  bool m_bandwidthOn = false;
  int m_bandwidthLimit = 10000;
  int m_bandwidthSampling = 1000;
  std::int64_t m_bwCount = 0;
  std::int64_t m_bwBudget = 0;
  bool m_bwPaused = false;
  QTimer* m_bwTimer = nullptr;

  // Counts transfers and closes: a callback that runs into another transfer
  // (the owner aborted from inside it) stops.
  std::uint64_t m_serial = 0;
};

}  // namespace ftp
