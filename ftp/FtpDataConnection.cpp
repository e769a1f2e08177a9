#include "ftp/FtpDataConnection.h"

#include <QFile>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ftp/FtpCli.h"
#include "ftp/FtpText.h"
#include "ftp/ZlibStream.h"
#include "platform/MessageWait.h"
#include "platform/Stream.h"
#include "platform/net/AddressList.h"

namespace ftp {
namespace {

// The numeric address of an accepted connection's peer, empty when unknown.
QByteArray PeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return QByteArray();
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = peer.ss_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr)
                    : peer.ss_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr)
                        : nullptr;
  if (raw == nullptr || ::inet_ntop(peer.ss_family, raw, text, sizeof text) == nullptr) return QByteArray();
  return QByteArray(text);
}

// The reason of a stream's failure without the path it starts with
// ("Cannot open /x/y: No such file or directory" gives the part after the
// last ": ").
QByteArray Reason(const platform::TFileStream& file) {
  const QString text = file.ErrorText();
  const int colon = text.lastIndexOf(QStringLiteral(": "));
  return (colon < 0 ? text : text.mid(colon + 2)).toUtf8();
}

}  // namespace

TFtpDataConnection::TFtpDataConnection(std::unique_ptr<platform::TWSocket> socket, QObject* parent)
    : QObject(parent), m_socket(std::move(socket)) {
  using platform::TWSocket;
  m_socket->OnSessionAvailable = [this](TWSocket*, int) { SessionAvailable(); };
  m_socket->OnSessionConnected = [this](TWSocket*, int error) { SessionConnected(error); };
  m_socket->OnDataAvailable = [this](TWSocket*, int) { DataAvailable(); };
  m_socket->OnDataSent = [this](TWSocket*, int) { DataSent(); };
  m_socket->OnSessionClosed = [this](TWSocket*, int error) { SessionClosed(error); };
  // A handler that throws has the socket aborted: that transfer did not end in order.
  m_socket->OnBgException = [this](TWSocket*, const std::exception& e, bool&) {
    Fail(426, QByteArrayLiteral("426 Data transfer stopped by an exception: ") + e.what());
  };
}

TFtpDataConnection::~TFtpDataConnection() {
  ++m_serial;
  if (m_bwTimer) m_bwTimer->stop();
  m_socket->DetachEvents();
  m_socket->Abort();
  if (m_file) m_file->Close();
}

void TFtpDataConnection::SetBandwidth(bool on, int limit, int samplingMs) {
  m_bandwidthOn = on;
  m_bandwidthLimit = limit;
  m_bandwidthSampling = samplingMs;
}

// ---- Port step ----

void TFtpDataConnection::PreparePort(TDirection direction) {
  // What is left of an earlier transfer goes without a word.
  m_use = TSocketUse::Idle;
  m_socket->Abort();
  ++m_serial;
  m_direction = direction;
  m_allowedPeer.clear();
  m_peerCheckPassed = false;
  m_byteCount = 0;
  m_closed = false;
  m_closeError = 0;
  m_failure = TFtpDataFailure();
  m_pipeApproved = 0;
  if (m_pipeHeld > 0) m_pipe.reset();
  m_pipeHeld = 0;
  m_spliceOff = false;
  m_socket->SetProto("tcp");
  m_socket->SetAddr("0.0.0.0");
  m_socket->SetPort("0");
}

void TFtpDataConnection::Listen(const QByteArray& localAddr, const QByteArray& port,
                                const QByteArray& allowedPeer) {
  m_socket->SetProto("tcp");
  m_socket->SetAddr(localAddr.isEmpty() ? QByteArray("0.0.0.0") : localAddr);
  m_socket->SetPort(port);
  m_socket->SetLingerOnOff(platform::TSocketLingerOnOff::wsLingerOn);
  m_socket->SetLingerTimeout(10);
  m_allowedPeer = allowedPeer;
  m_socket->Listen();
  m_use = TSocketUse::Listening;
}

int TFtpDataConnection::ListeningPort() const {
  QByteArray addr;
  int port = 0;
  return m_socket->GetSockName(addr, port) ? port : 0;
}

bool TFtpDataConnection::IsListening() const { return m_use == TSocketUse::Listening; }

bool TFtpDataConnection::IsOpen() const { return m_use == TSocketUse::Open; }

void TFtpDataConnection::SessionAvailable() {
  if (m_use != TSocketUse::Listening) return;
  if (OnLogNote) OnLogNote("Data Session requested");
  const int fd = m_socket->Accept();
  if (fd < 0) return;
  const QByteArray peer = PeerAddress(fd);
  if (!m_allowedPeer.isEmpty() && !platform::SameHostAddress(peer, m_allowedPeer)) {
    // Only the server we talk to may deliver the data.
    ::close(fd);
    if (OnNote) OnNote("Data connection from " + peer + " refused, waiting for " + m_allowedPeer);
    return;
  }
  m_peerCheckPassed = true;
  // The listening socket goes quietly: this is not the end of a transfer.
  m_use = TSocketUse::Idle;
  m_socket->Close();
  m_socket->AttachHandle(fd);
  m_socket->SetComponentOptions(platform::wsoNoReceiveLoop);
  ConnectionOpened();
  if (OnLogNote) OnLogNote("Data Session opened");
}

// ---- The data step ----

void TFtpDataConnection::BeginTransfer(TDirection direction, bool toDisplay) {
  CloseLocalFile();
  m_direction = direction;
  m_toDisplay = toDisplay;
  m_convertLineEnds = false;
  m_lineEnds.Finish();
  m_byteCount = 0;
  m_closed = false;
  m_closeError = 0;
  m_closingHere = false;
  m_failure = TFtpDataFailure();
  m_zlib.reset();
  m_compressedBytes = m_uncompressedBytes = 0;
  m_uploadData.clear();
  m_uploadOffset = 0;
  m_sendWanted = false;
  m_uploadEnded = false;
  m_localBytes = 0;
  m_localLimit = -1;
  m_announcedSize = -1;
  m_startTick = platform::TickCountMs();
}

void TFtpDataConnection::LimitToFileSize(std::int64_t fileSize, std::int64_t resumeAt) {
  m_announcedSize = fileSize;
  m_localLimit = std::max<std::int64_t>(0, fileSize - std::max<std::int64_t>(0, resumeAt));
}

void TFtpDataConnection::FailLocalWrite(const platform::TFileStream& file) {
  if (OnNote) OnNote("Error writing local file");
  Fail(550, "Unable to write local file " + QFile::encodeName(m_fileName) + ": " + Reason(file));
}

bool TFtpDataConnection::WithinLimit(std::int64_t len) {
  if (m_localLimit < 0 || m_localBytes + len <= m_localLimit) return true;
  if (OnNote) OnNote("More data than the file's size");
  Fail(kFtpTooMuchData, "The server sent more than the " +
                            QByteArray::number(static_cast<qlonglong>(m_announcedSize)) +
                            " bytes it announced");
  return false;
}

bool TFtpDataConnection::OpenDownloadFile(const QString& path, std::int64_t resumeAt, bool compressed,
                                          QByteArray& error) {
  CloseLocalFile();
  m_failure = TFtpDataFailure();
  m_emptyPending = false;
  auto file = std::make_unique<platform::TFileStream>();
  if (resumeAt > 0) {
    if (!file->Open(path, platform::TFileStream::Mode::OpenReadWrite)) {
      error = Reason(*file);
      return false;
    }
    // Writing past the end would leave a run of zero bytes in the file.
    if (file->Size() < resumeAt || !file->Seek(resumeAt) || file->Position() != resumeAt) {
      error = "Unable to set resume position in local file";
      file->Close();
      return false;
    }
  } else if (file->Open(path, platform::TFileStream::Mode::OpenReadWrite)) {
    m_emptyPending = true;
  } else if (!file->Open(path, platform::TFileStream::Mode::Create)) {
    error = Reason(*file);
    return false;
  }
  m_file = std::move(file);
  m_fileName = path;
  if (compressed) m_zlib = std::make_unique<TZlibStream>();
  return true;
}

bool TFtpDataConnection::OpenUploadFile(const QString& path, std::int64_t resumeAt, bool compressed,
                                        QByteArray& error) {
  CloseLocalFile();
  auto file = std::make_unique<platform::TFileStream>();
  if (!file->Open(path, platform::TFileStream::Mode::OpenRead)) {
    error = Reason(*file);
    return false;
  }
  const std::int64_t size = file->Size();
  if (resumeAt > 0 && (resumeAt > size || !file->Seek(resumeAt))) {
    error = "Unable to set resume position in local file";
    return false;
  }
  const std::int64_t toSend = size - std::max<std::int64_t>(resumeAt, 0);
  if (compressed) {
    QByteArray plain;
    plain.resize(static_cast<qsizetype>(toSend));
    if (file->Read(plain.data(), toSend) != toSend) {
      error = "Failed to Compress Stream - " + Reason(*file);
      return false;
    }
    QByteArray why;
    if (!TZlibStream::Deflate(plain, m_uploadData, why)) {
      error = "Failed to Compress Stream - " + why;
      return false;
    }
    if (OnNote) {
      OnNote("Upload Size, Compressed " + QByteArray::number(m_uploadData.size()) + " bytes, Uncompressed " +
             QByteArray::number(static_cast<qlonglong>(toSend)) + " bytes");
    }
    m_file.reset();
    m_zlib = std::make_unique<TZlibStream>();  // marks the upload as compressed
  } else {
    if (OnNote) OnNote("Upload Size " + QByteArray::number(static_cast<qlonglong>(toSend)));
    m_file = std::move(file);
  }
  m_fileName = path;
  return true;
}

void TFtpDataConnection::ConnectPassive(const QByteArray& addr, int port, const QByteArray& localAddr) {
  m_socket->SetProto("tcp");
  m_socket->SetAddr(addr);
  m_socket->SetPort(QByteArray::number(port));
  m_socket->SetLocalAddr(localAddr);
  m_socket->SetLingerOnOff(platform::TSocketLingerOnOff::wsLingerOff);
  m_socket->SetLingerTimeout(0);
  m_socket->SetComponentOptions(platform::wsoNoReceiveLoop);
  m_use = TSocketUse::Connecting;
  try {
    m_socket->Connect();
  } catch (...) {
    m_use = TSocketUse::Idle;
    throw;
  }
}

void TFtpDataConnection::SessionConnected(int error) {
  if (m_use != TSocketUse::Connecting) return;
  if (OnLogNote)
    OnLogNote(m_direction == TDirection::Download ? "Data Session Connected (Get)"
                                                  : "Data Session opened (Put)");
  if (error != 0) {
    m_use = TSocketUse::Idle;
    if (OnConnected) OnConnected(error);
    return;
  }
  ConnectionOpened();
}

void TFtpDataConnection::ConnectionOpened() {
  m_use = TSocketUse::Open;
  m_startTick = platform::TickCountMs();
  // A download runs to the end of the stream, so it can be read in large
  // pieces; a bandwidth limit paces every block itself.
  m_socket->SetReceiveBatching(m_direction == TDirection::Download && !m_bandwidthOn);
  StartBandwidth();
  const std::uint64_t serial = m_serial;
  if (OnConnected) OnConnected(0);
  if (serial == m_serial && m_use == TSocketUse::Open && m_sendWanted) SendNextBlock();
}

// ---- Receiving ----

void TFtpDataConnection::DataAvailable() {
  if (m_use != TSocketUse::Open) return;
  if (m_direction == TDirection::Upload) {
    // Nothing is expected from the server; reading shows when it closes.
    char scratch[512];
    m_socket->Receive(scratch, sizeof scratch);
    return;
  }
  const std::uint64_t serial = m_serial;
  if (OnProgress && !OnProgress()) return;
  if (serial != m_serial || m_use != TSocketUse::Open) return;
  if (CanSplice() && SpliceIntoFile(serial)) return;
  // Under bandwidth control every block is counted before the next is read.
  const int blocks = m_bandwidthOn ? 1 : kBlocksPerRead;
  if (!m_blocks)
    m_blocks = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(kBlocksPerRead) * kBlockSize);
  iovec parts[kBlocksPerRead];
  for (int i = 0; i < blocks; ++i)
    parts[i] = iovec{m_blocks.get() + std::ptrdiff_t(i) * kBlockSize, kBlockSize};
  const std::int64_t got = m_socket->ReceiveV(parts, blocks);
  if (got < 0) {
    ReceiveFailed();
    return;
  }
  if (got == 0) return;
  m_bwCount += got;
  if (m_bandwidthOn && m_bwCount > m_bwBudget && !m_bwPaused) {
    m_bwPaused = true;
    m_socket->Pause();
  }
  // A sink takes a read whole: one write at its offset rather than one per block.
  if (m_sink && !m_file && !m_toDisplay) {
    HandOn(m_blocks.get(), got);
    return;
  }
  for (std::int64_t offset = 0; offset < got; offset += kBlockSize) {
    if (offset > 0) {
      if (OnProgress && !OnProgress()) return;
      if (serial != m_serial || m_use != TSocketUse::Open) return;
    }
    if (!HandOn(m_blocks.get() + offset, std::min<std::int64_t>(kBlockSize, got - offset))) return;
    if (serial != m_serial) return;
  }
}

// Anything but "nothing waits" ends the connection.
void TFtpDataConnection::ReceiveFailed() {
  const int error = m_socket->LastError();
  if (m_socket->State() == platform::TSocketState::wsConnected && error != EWOULDBLOCK && error != EAGAIN) {
    if (OnNote) OnNote("Data: Receive error " + QByteArray::number(error));
    m_socket->Shutdown(2);
  }
}

bool TFtpDataConnection::CanSplice() const {
  return m_direction == TDirection::Download && (m_file || m_pipeSink) && !m_zlib && !m_toDisplay &&
         !m_bandwidthOn && !m_convertLineEnds && !m_spliceOff && m_failure.code == 0;
}

// The blocks of one splice are let through one by one as received blocks
// are, progress before each, and then written to the file together; a sink
// takes them as one, as it takes a read. Returns false when this socket or
// system cannot splice; the caller reads instead.
bool TFtpDataConnection::SpliceIntoFile(std::uint64_t serial) {
  if (!m_pipe) {
    auto pipe = std::make_unique<platform::TSplicePipe>();
    if (!pipe->Open()) {
      m_spliceOff = true;
      return false;
    }
    m_pipe = std::move(pipe);
  }
  std::int64_t room = m_pipe->Capacity() - m_pipeHeld;
  // One byte past the limit is enough to tell that the server sends too much.
  if (m_localLimit >= 0) room = std::min(room, m_localLimit - m_localBytes - m_pipeHeld + 1);
  const std::int64_t got = m_socket->ReceiveToPipe(m_pipe->WriteFd(), std::max<std::int64_t>(1, room));
  if (got < 0) {
    if (m_socket->LastError() == EOPNOTSUPP) {
      m_spliceOff = true;
      return false;
    }
    ReceiveFailed();
    return true;
  }
  if (got == 0) return true;
  m_pipeHeld += got;
  m_bwCount += got;
  const std::int64_t block = m_file ? kBlockSize : got;
  for (std::int64_t offset = 0; offset < got; offset += block) {
    if (offset > 0) {
      if (OnProgress && !OnProgress()) break;
      if (serial != m_serial || m_use != TSocketUse::Open) break;
    }
    if (m_failure.code != 0) break;
    if (m_emptyPending && !BeginLocalData()) {
      m_socket->Shutdown(2);
      break;
    }
    const std::int64_t len = std::min<std::int64_t>(block, got - offset);
    if (!WithinLimit(len)) {
      m_socket->Shutdown(2);
      break;
    }
    m_pipeApproved += len;
    m_localBytes += len;
    m_byteCount += len;
  }
  // A stop from progress has closed the file, which wrote the approved
  // blocks out; otherwise they go now.
  if (!FlushPipe() && serial == m_serial && m_use == TSocketUse::Open) m_socket->Shutdown(2);
  return true;
}

bool TFtpDataConnection::FlushPipe() {
  if (!m_pipe) return true;
  bool ok = true;
  if (m_pipeApproved > 0 && m_file) {
    ok = m_file->WriteFromPipe(m_pipe->ReadFd(), m_pipeApproved);
    if (!ok) {
      FailLocalWrite(*m_file);
    }
  } else if (m_pipeApproved > 0 && m_pipeSink) {
    const std::uint64_t serial = m_serial;
    ok = m_pipeSink(m_pipe->ReadFd(), m_pipeApproved);
    // Another transfer has begun meanwhile: it set up the pipe afresh.
    if (serial != m_serial) return false;
    if (!ok && m_failure.code == 0) Fail(426, "426 Transfer aborted on request");
  }
  m_pipeHeld -= m_pipeApproved;
  m_pipeApproved = 0;
  // Bytes progress did not let through, or a failed write's rest, go with the pipe.
  if (!ok || m_pipeHeld != 0) {
    m_pipe.reset();
    m_pipeHeld = 0;
  }
  return ok;
}

bool TFtpDataConnection::HandOn(const char* data, std::int64_t len) {
  if (m_failure.code != 0) return false;  // a failed transfer takes nothing more
  if (m_zlib) {
    m_compressedBytes += len;
    QByteArray why;
    const bool ok = m_zlib->Inflate(
        data, len, [this](const char* out, std::int64_t n) { return WriteLocal(out, n); }, why);
    if (!ok) {
      if (m_failure.code == 0) Fail(550, "Failed to Decompress Stream - " + why);
      m_socket->Shutdown(2);
      return false;
    }
    m_byteCount += len;
    return true;
  }
  if (!WriteLocal(data, len)) {
    m_socket->Shutdown(2);
    return false;
  }
  m_byteCount += len;
  return true;
}

bool TFtpDataConnection::BeginLocalData() {
  if (!m_emptyPending) return true;
  m_emptyPending = false;
  // A device such as /dev/null cannot be truncated and holds nothing to lose.
  if (m_file && m_file->Size() > 0 && !m_file->SetSize(0)) {
    FailLocalWrite(*m_file);
    return false;
  }
  // A data connection that ended before the server's go-ahead kept the file open.
  if (m_closed) CloseLocalFile();
  return true;
}

bool TFtpDataConnection::WriteLocal(const char* data, std::int64_t len) {
  if (m_emptyPending && !BeginLocalData()) return false;
  if (!WithinLimit(len)) return false;
  m_localBytes += len;
  if (m_zlib) m_uncompressedBytes += len;
  if (m_file) {
    const char* bytes = data;
    std::int64_t count = len;
    if (m_convertLineEnds) {
      m_lineEnds.Convert(data, len, m_converted);
      bytes = m_converted.constData();
      count = m_converted.size();
    }
    if (!m_file->Write(bytes, count)) {
      FailLocalWrite(*m_file);
      return false;
    }
  }
  if (m_sink && !m_file && m_direction == TDirection::Download && !m_toDisplay) {
    const char* bytes = data;
    std::int64_t count = len;
    if (m_convertLineEnds) {
      m_lineEnds.Convert(data, len, m_converted);
      bytes = m_converted.constData();
      count = m_converted.size();
    }
    const std::uint64_t serial = m_serial;
    if (!m_sink(bytes, count)) {
      if (serial == m_serial && m_failure.code == 0) Fail(426, "426 Transfer aborted on request");
      return false;
    }
  }
  if (m_toDisplay && OnDisplayLine) {
    const std::uint64_t serial = m_serial;
    for (QByteArray line : SplitDisplayLines(data, len)) {
      OnDisplayLine(line);
      if (serial != m_serial) return false;
    }
  }
  return true;
}

// ---- Sending ----

void TFtpDataConnection::StartSending() {
  m_sendWanted = true;
  if (m_use == TSocketUse::Open) SendNextBlock();
}

void TFtpDataConnection::DataSent() {
  if (m_use == TSocketUse::Open && m_direction == TDirection::Upload && m_sendWanted) SendNextBlock();
}

void TFtpDataConnection::SendNextBlock() {
  if (m_uploadEnded || m_failure.code != 0) return;
  const std::uint64_t serial = m_serial;
  if (OnProgress && !OnProgress()) return;
  if (serial != m_serial || m_use != TSocketUse::Open) return;
  char block[kUploadBlockSize];
  std::int64_t n = 0;
  if (m_zlib) {
    n = std::min<std::int64_t>(kUploadBlockSize, m_uploadData.size() - m_uploadOffset);
    std::copy_n(m_uploadData.constData() + m_uploadOffset, n, block);
    m_uploadOffset += n;
  } else if (m_file) {
    n = m_file->Read(block, kUploadBlockSize);
    if (n < 0) {
      Fail(550, "Unable to read local file " + QFile::encodeName(m_fileName) + ": " + Reason(*m_file));
      CloseSocket(false);
      return;
    }
  }
  if (n > 0) {
    m_byteCount += n;
    m_socket->Send(block, n);
    return;
  }
  // End of the file: the send side closes once the queue has drained, and
  // the server answers by closing the connection.
  m_uploadEnded = true;
  CloseLocalFile();
  m_socket->Shutdown(1);
}

// ---- Ending ----

void TFtpDataConnection::SessionClosed(int error) {
  if (m_use != TSocketUse::Open) return;
  m_use = TSocketUse::Idle;
  ++m_serial;
  if (OnLogNote) OnLogNote("Data Session closed");
  if (m_bwTimer && m_bwTimer->isActive()) {
    m_bwTimer->stop();
    m_bwPaused = true;
  }
  // An empty transfer ended before the server's go-ahead: whether the file
  // is emptied is decided by the reply that is still due.
  if (!m_emptyPending) CloseLocalFile();
  m_closed = true;
  m_closeError = error;
  if (error != 0) {
    Fail(426, "426 Data connection closed. " + platform::WSocketErrorDesc(error) + " (error #" +
                  QByteArray::number(error) + ")");
  } else if (m_closingHere) {
    Fail(426, "426 Data connection closed before the transfer ended");
  } else if (m_direction == TDirection::Upload && !m_uploadEnded) {
    Fail(426, "426 Data connection closed by the server before the upload ended");
  }
  if (OnClosed) OnClosed();
}

void TFtpDataConnection::CloseLocalFile() {
  if (m_direction == TDirection::Download) FlushPipe();
  if (m_zlib && m_direction == TDirection::Download && m_compressedBytes > 0) {
    if (OnNote) {
      OnNote("Download Size, Compressed " + QByteArray::number(static_cast<qlonglong>(m_compressedBytes)) +
             " bytes, Uncompressed " + QByteArray::number(static_cast<qlonglong>(m_uncompressedBytes)) +
             " bytes");
    }
    if (!m_zlib->Finished() && m_failure.code == 0) {
      Fail(550, "Failed to Decompress Stream - the compressed data ended early");
    }
  }
  if (m_direction == TDirection::Download) m_zlib.reset();
  if (!m_file) return;
  std::unique_ptr<platform::TFileStream> file = std::move(m_file);
  // A CR that ended the transfer is a character of the text.
  const QByteArray lastCr = m_convertLineEnds ? m_lineEnds.Finish() : QByteArray();
  if (!lastCr.isEmpty() && m_failure.code == 0 && !file->Write(lastCr.constData(), lastCr.size())) {
    FailLocalWrite(*file);
  }
  if (!file->Close() && m_failure.code == 0 && m_direction == TDirection::Download) {
    FailLocalWrite(*file);
  }
}

void TFtpDataConnection::Fail(int code, const QByteArray& text) {
  if (m_failure.code != 0) return;
  m_failure.code = code;
  m_failure.text = text;
}

void TFtpDataConnection::CloseSocket(bool abort) {
  // Closing an open connection reports its end (OnClosed) before this
  // returns; a listening or connecting socket goes quietly.
  if (m_use == TSocketUse::Open) {
    m_closingHere = true;
  } else {
    m_use = TSocketUse::Idle;
  }
  if (abort) {
    m_socket->Abort();
  } else {
    m_socket->Close();
  }
  m_use = TSocketUse::Idle;
}

void TFtpDataConnection::Close() { CloseSocket(false); }

void TFtpDataConnection::Abort() { CloseSocket(true); }

void TFtpDataConnection::StopOnRequest() {
  Fail(426, "426 Transfer aborted on request");
  CloseSocket(false);
}

QByteArray TFtpDataConnection::Statistics() {
  return TransferStatistics(m_byteCount, platform::TickCountMs() - m_startTick);
}

// ---- Bandwidth control ----

void TFtpDataConnection::StartBandwidth() {
  m_bwCount = 0;
  if (!m_bandwidthOn) return;
  if (!m_bwTimer) {
    m_bwTimer = new QTimer(this);
    connect(m_bwTimer, &QTimer::timeout, this, [this] { BandwidthTick(); });
  }
  m_bwTimer->setInterval(std::max(1, m_bandwidthSampling));
  m_bwTimer->start();
  m_bwBudget = static_cast<std::int64_t>(m_bandwidthLimit) * m_bandwidthSampling / 1000;
  m_bwPaused = false;
}

void TFtpDataConnection::BandwidthTick() {
  // Each period pays off one budget of what has arrived; reading goes on only
  // once what is left fits the next period, so a read larger than the budget
  // does not lift the rate above the limit, and time spent below the limit
  // is not saved up.
  m_bwCount = std::max<std::int64_t>(0, m_bwCount - m_bwBudget);
  if (!m_bwPaused || m_bwCount > m_bwBudget) return;
  m_bwPaused = false;
  m_socket->Resume();
}

}  // namespace ftp
