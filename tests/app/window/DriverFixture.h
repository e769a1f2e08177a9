// A main window wired to fakes and a scripted loopback server, for the tests of
// the download driver, the queue run, the display and the command line.
#pragma once

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/window/Unit1.h"
#include "http/HttpProt.h"
#include "platform/Gauge.h"
#include "platform/SecretBox.h"
#include "platform/SettingsStore.h"
#include "platform/TrayIcon.h"
#include "tests/support/FakeDesktop.h"
#include "tests/support/FakeDialogs.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestFiles.h"

namespace drivertest {

using testsupport::ReadFile;
using testsupport::WriteFile;

using testsupport::HttpResponse;
using testsupport::ScriptedServer;
using testsupport::ScriptStep;

// Reads the request head, sends `response`, closes.
inline std::vector<ScriptStep> Answer(const QByteArray& response) {
  return {ScriptStep::ExpectHead(), ScriptStep::SendBytes(response), ScriptStep::CloseGracefully()};
}

// Reads the request head, sends `head` and the first part of the body, then holds
// the connection open for `holdMs` before closing it.
inline std::vector<ScriptStep> AnswerSlowly(const QByteArray& head, const QByteArray& firstPart,
                                            int holdMs = 1000) {
  return {ScriptStep::ExpectHead(), ScriptStep::SendBytes(head + firstPart), ScriptStep::Sleep(holdMs),
          ScriptStep::CloseGracefully()};
}

inline QByteArray Body(int size, char seed = 'a') {
  QByteArray out(size, '\0');
  for (int i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i % 23);
  return out;
}

// A desktop fake that also notes the size of the target file at the moment the
// external program is started, and lets a test look around at a power-off.
class WatchingDesktop : public testsupport::FakeDesktop {
 public:
  QString watchedFile;
  std::vector<std::int64_t> sizeAtStart;
  std::function<void()> onPowerOff;  // runs when power-off is requested
  bool StartProgram(const QString& program, const QStringList& arguments) override {
    sizeAtStart.push_back(QFileInfo(watchedFile).size());
    return FakeDesktop::StartProgram(program, arguments);
  }
  bool RequestPowerOff() override {
    if (onPowerOff) onPowerOff();
    return FakeDesktop::RequestPowerOff();
  }
};

// Limits the size of files this process writes (writes beyond fail with EFBIG)
// while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &m_old);
    rlimit limited = m_old;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_oldHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit m_old{};
  void (*m_oldHandler)(int) = nullptr;
};

class DriverFixture : public ::testing::Test {
 protected:
  DriverFixture() {
    store = std::make_unique<platform::TRegIniFile>(dir.filePath(QStringLiteral("Vextoro.ini")));
    QDir(dir.path()).mkpath(QStringLiteral("data"));
    QDir(dir.path()).mkpath(QStringLiteral("dl"));
    QDir(dir.path()).mkpath(QStringLiteral("outside"));
    // The defaults of these tests: no Save As dialog, downloads into dl/.
    Set("PopUpDialog", QStringLiteral("False"));
    Set("DefaultDL", DownloadDir());
  }

  app::TForm1& Create(QStringList arguments = {}) {
    app::FormDependencies deps;
    deps.settings = store.get();
    deps.dialogs = &dialogs;
    deps.desktop = &desktop;
    deps.secrets = &secrets;
    deps.dataDir = dir.filePath(QStringLiteral("data"));
    deps.terminate = [this](int code) { terminations.push_back(code); };
    deps.arguments = std::move(arguments);
    form = std::make_unique<app::TForm1>(deps);
    return *form;
  }

  void Set(const char* name, const QString& value) { store->WriteString(QLatin1String(name), value); }
  QString Setting(const char* name) const {
    return store->ReadString(QLatin1String(name), QStringLiteral("<none>"));
  }

  // "<dir>/dl/", ending in "/" as a chosen directory does.
  QString DownloadDir() const { return dir.filePath(QStringLiteral("dl")) + QLatin1Char('/'); }
  QString Target(const char* name) const { return DownloadDir() + QLatin1String(name); }
  QString DataFile(const char* name) const {
    return dir.filePath(QStringLiteral("data/") + QLatin1String(name));
  }
  QByteArray Url(const QByteArray& path) const {
    return "http://127.0.0.1:" + QByteArray::number(server.Port()) + path;
  }

  template <typename T>
  T* Get(const char* name) {
    T* child = form->findChild<T*>(QLatin1String(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
  }
  QCheckBox* Box(const char* name) { return Get<QCheckBox>(name); }
  QLineEdit* Edit(const char* name) { return Get<QLineEdit>(name); }
  QString LabelText(const char* name) { return Get<QLabel>(name)->text(); }
  QString Caption() { return Get<QPushButton>("Button4")->text(); }
  platform::TGauge* Gauge() { return Get<platform::TGauge>("DLGauge"); }
  QString Hint() { return form->TrayIcon()->Hint(); }

  // The history row of `url`, if any.
  std::optional<app::HistoryRow> Row(const QByteArray& url) {
    for (const app::HistoryRow& row : form->HistoryRows())
      if (row.caption == url) return row;
    return std::nullopt;
  }
  QByteArray Status(const QByteArray& url) {
    const auto row = Row(url);
    return row && !row->subItems.isEmpty() ? row->subItems[0] : QByteArray("<no row>");
  }

  // Queues the URLs and clicks "Start queue"; the click returns when the run has ended.
  void RunQueue(const QList<QByteArray>& urls) {
    for (const QByteArray& url : urls) form->AddToQueue(url);
    form->Button4Click();
  }
  // Runs the driver on one URL outside a queue run.
  void Download(const QByteArray& url) {
    form->Driver().CurrentDownload.Url = url;
    form->StartDownload();
  }

  // Runs `action` once, from inside the first block of body data of HTTP
  // (after the driver's own handler), i.e. while the transfer is under way.
  void DuringTransfer(std::function<void()> action) {
    auto original = form->Driver().HTTP->OnDocData;
    auto pending = std::make_shared<std::function<void()>>(std::move(action));
    form->Driver().HTTP->OnDocData = [original, pending](http::THttpCli* c, const char* data,
                                                         std::int64_t len) {
      original(c, data, len);
      if (*pending) {
        auto run = std::move(*pending);
        *pending = nullptr;
        run();
      }
    };
  }

  QTemporaryDir dir;
  std::unique_ptr<platform::TRegIniFile> store;
  testsupport::FakeDialogs dialogs;
  WatchingDesktop desktop;
  platform::SecretBox secrets{dir.filePath(QStringLiteral("secret.key"))};
  std::vector<int> terminations;
  testsupport::ScriptedServer server;
  std::unique_ptr<app::TForm1> form;
};

}  // namespace drivertest
