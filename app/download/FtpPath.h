#pragma once

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <optional>

#include "app/download/DownloadDriver.h"
#include "app/download/ItemOutcome.h"

namespace ftp {
class TCustomFtpCli;
}  // namespace ftp

namespace app {

struct ProxySettings;
class SegmentedFtpPath;

// The FTP path of the download driver: the size query, the transfer by
// Receive or RestartGet, and its outcome. Every FTP operation is one blocking
// call of the client; Stop and the queue edits reach the item meanwhile.
class FtpPath final : public TransferPath {
 public:
  explicit FtpPath(DownloadDriver& driver);
  ~FtpPath() override;

  void Run(const QByteArray& decodedUrl) override;
  bool Active() const override;
  // Aborts the blocking operation, which returns only once the client is idle
  // again, records the cancel and ends the item here.
  bool Interrupt() override;

  // The client's progress: the length the local file has reached.
  void Progress(std::int64_t count);
  // Parts smaller than this are not split further.
  void SetSegmentMinPartSize(std::int64_t bytes);

 private:
  // A failed operation leaves its control connection open: every operation
  // starts from a closed, idle client.
  void ResetClient();
  // The FTP and SOCKS proxy settings of `proxies` into `client`.
  static void ApplyProxySettings(ftp::TCustomFtpCli* client, const ProxySettings& proxies);
  // A client of a segmented run: set up for the item as m_client is.
  void ConfigurePartClient(ftp::TCustomFtpCli* client, const ProxySettings& proxies) const;
  // The item over several connections when the setting, the file and its
  // state allow; true when the item has ended (or was cancelled) there.
  // `fetchWhole` becomes true when a state file makes the file on disk no
  // part to resume from.
  bool RunSegmented(const QByteArray& targetPath, bool binary, std::int64_t remoteSize, bool& fetchWhole);
  bool RunCall(bool (ftp::TFtpClient::*call)());
  // The transfers of an item. Each answers the item's outcome, or nothing
  // when Stop or a queue edit ended the item meanwhile (that command records it).
  // A file that is not there yet, or a device: fetched whole into the target.
  std::optional<ItemOutcome> FetchNewFile(const QByteArray& targetPath, bool binary, std::int64_t remoteSize);
  // The rest of the file behind the part of `partSize` bytes on disk; the part
  // keeps that length when the server sends what does not fit behind it.
  std::optional<ItemOutcome> ResumeFile(const QByteArray& targetPath, bool binary, std::int64_t remoteSize,
                                        std::int64_t partSize);
  // The whole file, fetched beside the target and moved over it only once it is
  // complete and checked: the file on disk stays as it was otherwise. A target
  // that is not a regular file on disk goes to FetchNewFile.
  std::optional<ItemOutcome> FetchWholeSafely(const QByteArray& targetPath, bool binary,
                                              std::int64_t remoteSize);
  // The outcome of a blocking transfer into `file` that returned `done`.
  ItemOutcome JudgeTransfer(bool done, bool binary, std::int64_t remoteSize, const QByteArray& file);

  DownloadDriver& m_driver;
  TCurrentDownload& m_item;
  ftp::TFtpClient* const m_client;
  std::unique_ptr<SegmentedFtpPath> m_segmented;
  bool m_callActive = false;  // a blocking operation of the item is running
  bool m_cancelled = false;   // ... and Stop or a queue edit ended the item during it
};

}  // namespace app
