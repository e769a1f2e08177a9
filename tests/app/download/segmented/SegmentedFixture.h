// What the tests of a download over several connections share: settings that
// ask nothing, a driver whose outcomes, ends and progress are recorded, and a
// look at the target and its state file.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "app/download/DownloadDriver.h"
#include "app/download/segmented/SegmentState.h"

namespace segmentedtest {

struct PlainSettings : app::DriverSettings {
  QString directory;
  bool resume = true;
  int connections = 4;
  int idleTimeout = 10;

  QString DownloadDirectory() const override { return directory; }
  bool AskForTarget() const override { return false; }
  bool HttpsEnabled() const override { return false; }
  bool ResumeEnabled() const override { return resume; }
  bool RunProgramEnabled() const override { return false; }
  QString ProgramToRun() const override { return QString(); }
  QString ProgramArguments() const override { return QString(); }
  bool FtpPassive() const override { return true; }
  app::ProxySettings Proxies() const override { return {}; }
  int IdleTimeoutSeconds() const override { return idleTimeout; }
  int Connections() const override { return connections; }
  QByteArray FtpAnonymousPassword() const override { return "guest@"; }
};

// The item is always "file.bin" in a directory of its own.
class SegmentedFixture : public ::testing::Test {
 protected:
  // Parts of `minPartSize` are not split further, so a test knows the ranges asked for.
  explicit SegmentedFixture(std::int64_t minPartSize) {
    settings.directory = dir.path() + QLatin1Char('/');
    driver.SetSegmentMinPartSize(minPartSize);
    driver.OnOutcome = [this](const QByteArray&, const QByteArray& text, const QByteArray&) {
      outcomes.push_back(text);
    };
    driver.OnFinished = [this](bool removeHead) { finished.push_back(removeHead); };
    driver.OnProgress = [this](const app::DriverProgress& p) {
      if (p.kind == app::DriverProgress::Kind::Received) {
        received.push_back(p.value);
        if (duringTransfer) std::exchange(duringTransfer, nullptr)();
      }
    };
  }
  // Downloads "file.bin" from `scheme`://127.0.0.1:`port`.
  void DownloadFrom(const QByteArray& scheme, int port) {
    driver.CurrentDownload.Url = scheme + "://127.0.0.1:" + QByteArray::number(port) + "/file.bin";
    driver.StartDownload();
  }
  QString TargetPath() const { return dir.filePath(QStringLiteral("file.bin")); }
  QByteArray Target() const {
    QFile f(TargetPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  bool StateExists() const {
    return QFile::exists(QFile::decodeName(app::SegmentStatePath(QFile::encodeName(TargetPath()))));
  }

  QTemporaryDir dir;
  PlainSettings settings;
  app::DownloadDriver driver{settings};
  std::vector<QByteArray> outcomes;
  std::vector<bool> finished;
  std::vector<std::int64_t> received;
  std::function<void()> duringTransfer;  // runs once, at the first progress of received bytes
};

}  // namespace segmentedtest
