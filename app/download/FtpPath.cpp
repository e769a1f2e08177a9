// The FTP path of the download driver: the FTP client, the size query, the
// transfer by Receive or RestartGet, and its outcome.
#include "app/download/FtpPath.h"

#include <fcntl.h>
#include <unistd.h>

#include "app/download/FtpEntryCheck.h"
#include "app/download/FtpOutcome.h"
#include "app/download/FtpUrl.h"
#include "app/download/IdleTimeout.h"
#include "app/download/ReplacementFile.h"
#include "app/download/SocksProxy.h"
#include "app/download/TargetFile.h"
#include "app/download/segmented/SegmentState.h"
#include "app/download/segmented/SegmentedFtpPath.h"
#include "ftp/FtpCli.h"
#include "platform/net/WSocket.h"

#include <algorithm>

namespace app {

using Kind = DriverProgress::Kind;

FtpPath::FtpPath(DownloadDriver& driver)
    : m_driver(driver), m_item(driver.CurrentDownload), m_client(driver.FTP) {
  m_client->SetTimeout(kDefaultIdleTimeoutSeconds);  // set from "IdleTimeout" for every item
  m_client->SetMultiThreaded(false);
  m_client->SetPort("ftp");
  m_client->SetDataPortRangeStart(0);
  m_client->SetDataPortRangeEnd(0);
  m_client->SetLocalAddr("0.0.0.0");
  m_client->SetDisplayFileFlag(false);
  m_client->SetBinary(true);
  m_client->SetShareMode(ftp::TFtpShareMode::ftpShareExclusive);
  m_client->SetOptions(ftp::ftpAcceptLF);
  m_client->SetConnectionType(ftp::TFtpConnectionType::ftpDirect);
  m_client->SetBandwidthLimit(10000);
  m_client->SetBandwidthSampling(1000);
  m_client->OnProgress = [this](ftp::TCustomFtpCli*, std::int64_t count, bool&) { Progress(count); };
  m_segmented = std::make_unique<SegmentedFtpPath>(m_driver, [this](ftp::TCustomFtpCli* client) {
    ConfigurePartClient(client, m_driver.Settings().Proxies());
  });
}

FtpPath::~FtpPath() = default;

bool FtpPath::Active() const { return m_callActive || m_segmented->Active(); }

void FtpPath::SetSegmentMinPartSize(std::int64_t bytes) { m_segmented->SetMinPartSize(bytes); }

void FtpPath::ConfigurePartClient(ftp::TCustomFtpCli* client, const ProxySettings& proxies) const {
  client->SetHostName(m_client->HostName());
  client->SetPort(m_client->Port());
  client->SetUserName(m_client->UserName());
  client->SetPassWord(m_client->PassWord());
  client->SetHostDirName(m_client->HostDirName());
  client->SetHostFileName(m_client->HostFileName());
  client->SetPassive(m_client->Passive());
  client->SetLocalAddr(m_client->LocalAddr());
  client->SetDataPortRangeStart(m_client->DataPortRangeStart());
  client->SetDataPortRangeEnd(m_client->DataPortRangeEnd());
  client->SetOptions(m_client->Options());
  client->SetDisplayFileFlag(false);
  client->SetLocalFileName(QByteArray());
  ApplyProxySettings(client, proxies);
}

void FtpPath::ResetClient() {
  if (m_client->Connected() || m_client->State() != ftp::TFtpState::ftpStateReady)
    m_client->TCustomFtpCli::Abort();
}

void FtpPath::ApplyProxySettings(ftp::TCustomFtpCli* client, const ProxySettings& proxies) {
  // The SOCKS proxy carries every connection: with the FTP proxy on as well,
  // the connection to that proxy goes through it.
  const bool useProxy = proxies.ftpOn;
  const bool socks = proxies.socksOn;
  const QByteArray level = proxies.socksLevel.toLatin1();
  client->SetConnectionType(FtpConnectionTypeFor(useProxy, socks, level));
  client->SetProxyServer(useProxy ? proxies.ftpHost.toUtf8() : QByteArray());
  client->SetProxyPort(useProxy ? proxies.ftpPort.toUtf8() : QByteArray());

  const QByteArray user = socks ? proxies.socksUser.toUtf8() : QByteArray();
  client->SetSocksServer(socks ? proxies.socksHost.trimmed().toUtf8() : QByteArray());
  client->SetSocksPort(socks ? proxies.socksPort.toUtf8() : QByteArray());
  client->SetSocksUserCode(user);
  client->SetSocksPassword(socks ? proxies.socksPassword.toUtf8() : QByteArray());
  if (socks && useProxy) {
    // The proxy connection type leaves the SOCKS level and login to the sockets.
    for (platform::TWSocket* socket : {client->ControlSocket(), client->DataSocket()}) {
      socket->SetSocksLevel(level);
      socket->SetSocksAuthentication(user.isEmpty()
                                         ? platform::TSocksAuthentication::socksNoAuthentication
                                         : platform::TSocksAuthentication::socksAuthenticateUsercode);
    }
  }
}

bool FtpPath::RunCall(bool (ftp::TFtpClient::*call)()) {
  ResetClient();
  m_cancelled = false;
  m_callActive = true;
  const bool ok = (m_client->*call)();
  m_callActive = false;
  return ok;
}

void FtpPath::Run(const QByteArray&) {
  // The proxy and the time limit as they stand now.
  const DriverSettings& settings = m_driver.Settings();
  ResetClient();
  const ProxySettings proxies = settings.Proxies();
  ApplyProxySettings(m_client, proxies);
  // A proxy or SOCKS connection needs passive mode; a direct item takes the
  // setting's mode, whatever the item before it used.
  m_client->SetPassive(proxies.ftpOn || proxies.socksOn || settings.FtpPassive());
  m_client->SetTimeout(settings.IdleTimeoutSeconds());

  // What the URL tells the client, split before decoding. The remote file
  // is also the local name: an "&" in it is part of the name, not the end of it.
  const FtpUrlParts parts = SplitFTPURL(m_item.Url, settings.FtpAnonymousPassword());
  if (parts.hostFileName.isEmpty()) {
    m_driver.Record("URL contains no file!");
    m_driver.Progress(Kind::Idle);
    return m_driver.FinishItem();
  }
  const QByteArray problem = FtpEntryProblem(parts, m_client->ProxyServer());
  if (!problem.isEmpty()) {
    m_driver.Record(problem);
    m_driver.Progress(Kind::Idle);
    return m_driver.FinishItem();
  }
  m_client->SetBinary(parts.binary);
  m_client->SetHostDirName(parts.hostDirName);
  m_client->SetHostFileName(parts.hostFileName);
  m_client->SetHostName(parts.hostName);
  m_client->SetLocalFileName(QByteArray());
  m_client->SetPassWord(parts.passWord);
  m_client->SetPort(parts.port);
  m_client->SetUserName(parts.userName);

  if (!m_driver.ChooseTarget(parts.hostFileName)) return;
  const QByteArray targetPath = m_item.LocalPath;
  m_client->SetLocalFileName(targetPath);

  // The size; without it the file is not fetched. It is asked in image type
  // (servers may refuse SIZE in ASCII type), so it counts the bytes as stored.
  m_client->SetBinary(true);
  const bool sized = RunCall(&ftp::TFtpClient::TypedFileSize);
  m_client->SetBinary(parts.binary);
  if (m_cancelled) return;
  // A reply without a plain number says nothing about the file.
  if (!sized || m_client->SizeResult() < 0) {
    m_driver.RecordSizeCheckFailure(sized ? FtpSizeNotANumberText(m_client->LastResponse())
                                          : FtpSizeFailureText(m_client->ErrorMessage()));
    m_driver.Progress(Kind::Idle);
    return m_driver.FinishItem();
  }
  const std::int64_t remoteSize = m_client->SizeResult();
  // A binary transfer takes no byte past that size.
  m_client->SetAnnouncedSize(parts.binary ? remoteSize : -1);
  if (remoteSize > 0) {
    m_item.ExpectedSize = remoteSize;
    m_driver.Progress(Kind::SizeKnown, remoteSize);
  } else {
    m_driver.Progress(Kind::SizeUnknown);  // an empty or unsized file: nothing to fill a bar against
  }

  bool stateFound = false;
  if (RunSegmented(targetPath, parts.binary, remoteSize, stateFound)) return;

  // Resumed from the end of an existing file, or fetched whole: beside an
  // existing file, which it replaces only once complete.
  const std::int64_t localSize = LocalFileSize(targetPath);
  m_item.Resuming = localSize >= 0 && settings.ResumeEnabled();
  if (m_item.Resuming) m_item.ResumeOffset = localSize;
  m_driver.Progress(Kind::TransferStarted);
  std::optional<ItemOutcome> outcome;
  // A text file's part on disk has this system's line ends, so its size is no
  // offset in what the server sends: it comes whole again.
  bool whole = !m_item.Resuming || !parts.binary || stateFound;
  if (!whole) {
    outcome = ResumeFile(targetPath, parts.binary, remoteSize, localSize);
    // A server that knows no REST would refuse every resume: the whole file comes instead.
    whole =
        outcome && !outcome->success && m_client->RestRefused() && ServerLacksRest(m_client->StatusCode());
  }
  if (whole) {
    m_item.Resuming = false;
    m_item.ResumeOffset = 0;
    outcome = FetchWholeSafely(targetPath, parts.binary, remoteSize);
  }
  // A transfer that Stop or a queue edit ended has been recorded and handed
  // on by that command.
  if (!outcome) return;
  if (outcome->success && stateFound) {
    QString reason;
    RemoveSegmentState(targetPath, reason);
  }
  m_driver.Record(outcome->text, outcome->success ? targetPath : QByteArray());
  if (outcome->success && settings.RunProgramEnabled()) m_driver.RunProgramOn(targetPath);
  m_driver.Progress(Kind::Idle);
  m_driver.EndItem(outcome->removeHead);
}

ItemOutcome FtpPath::JudgeTransfer(bool done, bool binary, std::int64_t remoteSize, const QByteArray& file) {
  FtpTransferResult result;
  result.returnedTrue = done;
  result.lastResponse = m_client->LastResponse();
  result.binary = binary;
  result.remoteSize = remoteSize;
  result.localSize = LocalFileSize(file);
  return DecideFtpOutcome(result);
}

std::optional<ItemOutcome> FtpPath::FetchNewFile(const QByteArray& targetPath, bool binary,
                                                 std::int64_t remoteSize) {
  const bool existed = LocalFileSize(targetPath) >= 0;
  const bool done = RunCall(&ftp::TFtpClient::Receive);
  if (m_cancelled) return std::nullopt;
  const ItemOutcome outcome = JudgeTransfer(done, binary, remoteSize, targetPath);
  // The client makes the file before the server has answered RETR; when
  // nothing arrived in it, no empty file is left behind.
  if (!outcome.success && !existed && LocalFileSize(targetPath) == 0) ::unlink(targetPath.constData());
  return outcome;
}

std::optional<ItemOutcome> FtpPath::ResumeFile(const QByteArray& targetPath, bool binary,
                                               std::int64_t remoteSize, std::int64_t partSize) {
  const bool done = RunCall(&ftp::TFtpClient::RestartGet);
  if (m_cancelled) return std::nullopt;
  if (!done && m_client->RestRefused()) {
    // Nothing was asked for, so nothing was written.
    ItemOutcome refused;
    refused.text = FtpRestRefusedText(m_client->LastResponse());
    return refused;
  }
  if (!done && m_client->RequestResult() == ftp::kFtpTooMuchData) {
    // More than the rest of the file came: the server did not send from the
    // offset, and what it sent does not belong behind the part.
    const int fd = ::open(targetPath.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      (void)::ftruncate(fd, partSize);
      ::close(fd);
    }
  }
  return JudgeTransfer(done, binary, remoteSize, targetPath);
}

std::optional<ItemOutcome> FtpPath::FetchWholeSafely(const QByteArray& targetPath, bool binary,
                                                     std::int64_t remoteSize) {
  // Only a regular file on disk has bytes to keep and can be renamed over: a
  // new file, or a device, is written straight.
  if (!IsRegularFile(targetPath)) return FetchNewFile(targetPath, binary, remoteSize);
  ReplacementFile replacement;
  if (!replacement.Create(targetPath)) {
    ItemOutcome failed;
    failed.text =
        "Error! cannot create a file beside the local file (" + replacement.ErrorText().toUtf8() + ")";
    return failed;
  }
  m_client->SetLocalFileName(replacement.Path());
  const bool done = RunCall(&ftp::TFtpClient::Receive);
  m_client->SetLocalFileName(targetPath);
  if (m_cancelled) return std::nullopt;
  ItemOutcome outcome = JudgeTransfer(done, binary, remoteSize, replacement.Path());
  if (outcome.success && !replacement.Commit()) {
    outcome.success = false;
    outcome.text = "Error! cannot replace the local file (" + replacement.ErrorText().toUtf8() + ")";
  }
  return outcome;
}

bool FtpPath::RunSegmented(const QByteArray& targetPath, bool binary, std::int64_t remoteSize,
                           bool& fetchWhole) {
  const DriverSettings& settings = m_driver.Settings();
  const int connections = std::clamp(settings.Connections(), 1, SegmentPlan::kMaxConnections);
  const bool targetExists = LocalFileSize(targetPath) >= 0;
  const SavedParts saved = FindSavedParts(targetPath, targetExists);
  std::optional<SegmentState> continued;
  if (saved.present) {
    fetchWhole = true;
    const bool fits = saved.state && SavedPartsFit(*saved.state, remoteSize, m_item.Url, std::nullopt);
    if (!settings.ResumeEnabled() || !fits || !binary) return false;
    continued = saved.state;
  } else if (connections < 2 || targetExists) {
    return false;
  }
  // Text changes its line ends on the way, so no part has a known offset.
  if (!binary || remoteSize <= 0) return false;
  m_cancelled = false;
  switch (m_segmented->Run(remoteSize, connections, continued, settings.IdleTimeoutSeconds())) {
    case SegmentedFtpPath::Result::Ended:
    case SegmentedFtpPath::Result::Cancelled:
      return true;
    case SegmentedFtpPath::Result::FallBack:
      return false;
  }
  return false;
}

bool FtpPath::Interrupt() {
  if (m_cancelled) return false;  // ended already
  if (m_segmented->Active()) {
    // The run ends its connections and saves its parts as it returns.
    m_cancelled = true;
    m_segmented->Interrupt();
    m_driver.Record(kFtpCancelledText);
    m_driver.Progress(Kind::Idle);
    m_driver.ResetItemState();
    return true;
  }
  // The interrupted call returns once this handler is over; the flag tells it
  // that the item has been ended here, whatever the call then reports. The
  // abort is one blocking call: the client is idle again when it returns.
  m_cancelled = true;
  m_client->Abort();
  m_driver.Record(kFtpCancelledText);
  m_driver.Progress(Kind::Idle);
  m_driver.ResetItemState();
  return true;
}

void FtpPath::Progress(std::int64_t count) { m_driver.Progress(Kind::Received, count); }

}  // namespace app
