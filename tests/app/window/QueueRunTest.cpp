// The queue run: Start and its refusals, Stop, cancels from queue edits, the
// flat loop over many entries and the end-of-queue actions.
#include <gtest/gtest.h>

#include <QTimer>

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QTableView>

#include <algorithm>

#include "tests/app/window/DriverFixture.h"

namespace drivertest {
namespace {

class QueueRun : public DriverFixture {
 protected:
  void SelectQueueRow(int row) {
    auto* view = Get<QTableView>("QListBx");
    view->setCurrentIndex(view->model()->index(row, 0));
  }
};

TEST_F(QueueRun, StartRefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(app::TForm1&)> setUp;
    const char* text;
  };
  const Case cases[] = {
      {"in progress", [](app::TForm1& f) { f.Driver().CurrentDownload.InProgress = true; },
       "Download in progress, cannot start queue"},
      {"empty queue", [](app::TForm1& f) { f.RemoveQueueEntry(0); }, "No URLs in queue..."},
      {"no directory", [this](app::TForm1&) { Edit("DefaultSaveEdit")->clear(); },
       "No default download directory!"},
      {"missing directory",
       [this](app::TForm1&) { Edit("DefaultSaveEdit")->setText(dir.filePath(QStringLiteral("missing"))); },
       "Default download directory does not exist!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.log.clear();
    app::TForm1& f = Create();
    f.AddToQueue(Url("/a.bin"));
    c.setUp(f);
    const int queued = f.QueueCount();
    f.Button4Click();
    EXPECT_EQ(dialogs.log, std::vector<QString>{QStringLiteral("Information: ") + QLatin1String(c.text)});
    EXPECT_EQ(Caption(), QStringLiteral("Start queue"));
    EXPECT_FALSE(f.Driver().CurrentDownload.QueueRunning);
    EXPECT_EQ(f.QueueCount(), queued);
    EXPECT_TRUE(f.HistoryRows().isEmpty());
  }
  EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST_F(QueueRun, WithTheSaveAsDialogNoDirectoryIsNeeded) {
  Set("PopUpDialog", QStringLiteral("True"));
  Set("DefaultDL", QString());
  app::TForm1& f = Create();
  RunQueue({Url("/a.bin")});  // the dialog is cancelled
  EXPECT_EQ(dialogs.CountOf(QStringLiteral("Information")), 0);
  EXPECT_EQ(dialogs.CountOf(QStringLiteral("SaveFile")), 1);
  EXPECT_EQ(Status(Url("/a.bin")), QByteArray("Download cancelled..."));
  EXPECT_EQ(f.QueueCount(), 0);
}

TEST_F(QueueRun, ARunGoesThroughEveryEntryAndEndsWithTheEndOfQueueActions) {
  server.AddConnection(Answer(HttpResponse(200, "OK", "one")));
  server.AddConnection(Answer(HttpResponse(404, "Not Found", "")));
  server.AddConnection(Answer(HttpResponse(200, "OK", "three")));
  Set("ShutDown", QStringLiteral("True"));
  Set("AutoExit", QStringLiteral("True"));
  app::TForm1& f = Create();
  bool queueFileAtPowerOff = true;
  desktop.onPowerOff = [&] {
    queueFileAtPowerOff = QFileInfo::exists(DataFile("Vextoro.queue"));
    EXPECT_FALSE(f.Driver().CurrentDownload.QueueRunning);
    EXPECT_EQ(Caption(), QStringLiteral("Start queue"));
  };
  QString captionDuring;
  bool runningDuring = false;
  DuringTransfer([&] {
    captionDuring = Caption();
    runningDuring = f.Driver().CurrentDownload.QueueRunning && f.Driver().CurrentDownload.InProgress;
  });
  RunQueue({Url("/1.bin"), Url("/2.bin"), Url("/3.bin")});

  // Start returns only once the run is over.
  EXPECT_EQ(captionDuring, QStringLiteral("Stop queue"));
  EXPECT_TRUE(runningDuring);
  EXPECT_EQ(Caption(), QStringLiteral("Start queue"));
  EXPECT_FALSE(f.Driver().CurrentDownload.QueueRunning || f.Driver().CurrentDownload.InProgress);
  EXPECT_EQ(f.QueueCount(), 0);
  const QList<app::HistoryRow> rows = f.HistoryRows();
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[0].caption, Url("/1.bin"));
  EXPECT_EQ(rows[1].subItems[0], QByteArray("Failed: 404 Not Found"));
  EXPECT_EQ(rows[2].subItems[0], QByteArray("200 - Downloaded successfully"));
  for (const char* label : {"URLLabel", "SaveAsLabel", "SizeLabel", "TimeLabel"}) {
    EXPECT_TRUE(LabelText(label).isEmpty()) << label;
  }

  // Power-off first, then the exit writes both files and ends the program.
  EXPECT_EQ(desktop.log, std::vector<QString>{QStringLiteral("RequestPowerOff")});
  EXPECT_FALSE(queueFileAtPowerOff);
  EXPECT_EQ(terminations, std::vector<int>{0});
  EXPECT_EQ(ReadFile(DataFile("Vextoro.queue")), QByteArray());
  EXPECT_EQ(app::DecodeHistory(ReadFile(DataFile("Vextoro.history"))).rows, rows);
}

TEST_F(QueueRun, EndOfQueueActionsFollowTheirBoxes) {
  struct Case {
    bool shutDown;
    bool exit;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(std::to_string(c.shutDown) + std::to_string(c.exit));
    desktop.powerOffRequests = 0;
    terminations.clear();
    QFile::remove(DataFile("Vextoro.queue"));
    app::TForm1& f = Create();
    Box("ShutDownChkBx")->setChecked(c.shutDown);
    Box("ExitWhenDoneChkBx")->setChecked(c.exit);
    RunQueue({"http://127.0.0.1:1/"});  // fails at once
    EXPECT_EQ(desktop.powerOffRequests, c.shutDown ? 1 : 0);
    EXPECT_EQ(terminations.size(), c.exit ? 1u : 0u);
    EXPECT_EQ(QFileInfo::exists(DataFile("Vextoro.queue")), c.exit);
    EXPECT_EQ(f.QueueCount(), 0);
  }
}

TEST_F(QueueRun, StopKeepsTheEntryAndThePartialFileForALaterResume) {
  const QByteArray body = Body(20000);
  server.AddConnection(AnswerSlowly("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n", body.left(6000)));
  server.AddConnection(Answer("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n"));
  server.AddConnection(Answer(
      HttpResponse(206, "Partial Content", body.mid(6000), {"Content-Range: bytes 6000-19999/20000"})));
  Set("ShutDown", QStringLiteral("True"));
  Set("AutoExit", QStringLiteral("True"));
  app::TForm1& f = Create();
  QString captionAfterStop;
  std::vector<QString> infoAfterStop;
  DuringTransfer([&] {
    f.Button4Click();  // Stop
    captionAfterStop = Caption();
    EXPECT_FALSE(f.Driver().CurrentDownload.QueueRunning);
    f.Button4Click();  // Start again before the transfer has wound down
    infoAfterStop = dialogs.AllOf(QStringLiteral("Information"));
  });
  RunQueue({Url("/part.bin"), Url("/other.bin")});

  EXPECT_EQ(captionAfterStop, QStringLiteral("Start queue"));
  EXPECT_EQ(infoAfterStop, std::vector<QString>{QStringLiteral("Download in progress, cannot start queue")});
  EXPECT_EQ(Status(Url("/part.bin")), QByteArray("Failed: 404 Connection aborted on request"));
  EXPECT_EQ(Row(Url("/other.bin")), std::nullopt);  // the run did not go on
  EXPECT_EQ(f.QueueEntries(), (QList<QByteArray>{Url("/part.bin"), Url("/other.bin")}));
  EXPECT_EQ(ReadFile(Target("part.bin")), body.left(6000));
  EXPECT_EQ(desktop.powerOffRequests, 0);
  EXPECT_TRUE(terminations.empty());
  EXPECT_FALSE(f.Driver().CurrentDownload.InProgress);

  // Started again with resume on, the file is continued from where it stopped.
  Box("ResumeChkBx")->setChecked(true);
  f.RemoveQueueEntry(1);
  f.Button4Click();
  EXPECT_TRUE(server.Received(2).contains("\r\nRange: bytes=6000-\r\n")) << server.Received(2).constData();
  EXPECT_EQ(Status(Url("/part.bin")), QByteArray("206 - Resumed successfully"));
  EXPECT_EQ(ReadFile(Target("part.bin")), body);
  EXPECT_EQ(terminations, std::vector<int>{0});  // this run ran the queue empty
}

TEST_F(QueueRun, ClearListStopsTheRunFirst) {
  server.AddConnection(AnswerSlowly("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n", Body(3000)));
  Set("ShutDown", QStringLiteral("True"));
  Set("AutoExit", QStringLiteral("True"));
  app::TForm1& f = Create();
  DuringTransfer([&] { f.findChild<QAction*>(QStringLiteral("Clearlist1"))->trigger(); });
  RunQueue({Url("/c.bin"), Url("/d.bin")});
  EXPECT_EQ(f.QueueCount(), 0);
  EXPECT_EQ(Status(Url("/c.bin")), QByteArray("Failed: 404 Connection aborted on request"));
  EXPECT_EQ(Row(Url("/d.bin")), std::nullopt);
  EXPECT_EQ(Caption(), QStringLiteral("Start queue"));
  EXPECT_EQ(desktop.powerOffRequests, 0);
  EXPECT_TRUE(terminations.empty());
  EXPECT_EQ(server.ConnectionCount(), 1);
}

// Queue edits that touch the head, or any Delete, interrupt the download in
// progress; the run goes on with whatever is the head then.
TEST_F(QueueRun, QueueEditsDuringATransferCancelItAndTheRunGoesOn) {
  enum class Edit { Delete, MoveDown, MoveUp };
  struct Case {
    const char* name;
    int row;  // the entry selected for the edit
    Edit edit;
    std::vector<QByteArray> order;  // the requests made, in order
  };
  const Case cases[] = {
      {"delete the head", 0, Edit::Delete, {"/a.bin", "/b.bin"}},
      {"delete another entry", 1, Edit::Delete, {"/a.bin", "/a.bin"}},
      {"move the head down", 0, Edit::MoveDown, {"/a.bin", "/b.bin", "/a.bin"}},
      {"move the second up", 1, Edit::MoveUp, {"/a.bin", "/b.bin", "/a.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer one;
    one.AddConnection(AnswerSlowly("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n", Body(3000)));
    for (std::size_t i = 1; i < c.order.size(); ++i)
      one.AddConnection(Answer(HttpResponse(200, "OK", "full")));
    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(one.Port());
    app::TForm1& f = Create();
    DuringTransfer([&] {
      SelectQueueRow(c.row);
      if (c.edit == Edit::Delete) f.QListBxKeyDown(Qt::Key_Delete);
      if (c.edit == Edit::MoveDown) f.DownButtonClick();
      if (c.edit == Edit::MoveUp) f.UpButtonClick();
    });
    RunQueue({base + "/a.bin", base + "/b.bin"});
    ASSERT_TRUE(one.WaitForConnections(static_cast<int>(c.order.size())));
    EXPECT_EQ(one.ConnectionCount(), static_cast<int>(c.order.size()));
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      EXPECT_TRUE(one.Received(static_cast<int>(i)).startsWith("GET " + c.order[i] + " "))
          << i << ": " << one.Received(static_cast<int>(i)).constData();
    }
    EXPECT_EQ(f.QueueCount(), 0);
    EXPECT_EQ(Caption(), QStringLiteral("Start queue"));
    // The interrupted entry, if it ran again, ends with its own latest outcome.
    const bool aRanAgain = std::count(c.order.begin(), c.order.end(), QByteArray("/a.bin")) > 1;
    EXPECT_EQ(Status(base + "/a.bin"), aRanAgain ? QByteArray("200 - Downloaded successfully")
                                                 : QByteArray("Failed: 404 Connection aborted on request"));
    QFile::remove(Target("a.bin"));
    QFile::remove(Target("b.bin"));
  }
}

// A Stop or a cancel that arrives while the item is still being prepared ends it
// as an aborted transfer: nothing is fetched, the file stays as it was.
TEST_F(QueueRun, StopOrCancelWhilePreparingEndsTheItemAsAborted) {
  struct Case {
    const char* name;
    bool duringSizeCheck;  // else: while the Save As dialog is open
    bool stop;             // else: delete another entry, and the run goes on
  };
  const Case cases[] = {
      {"stop during the size check", true, true},
      {"delete during the size check", true, false},
      {"stop in the Save As dialog", false, true},
      {"delete in the Save As dialog", false, false},
  };
  const QByteArray onDisk = Body(1000, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer one;
    dialogs.saveAnswers.clear();
    dialogs.onCall = nullptr;
    Set("AutoResume", QStringLiteral("True"));
    Set("PopUpDialog", c.duringSizeCheck ? QStringLiteral("False") : QStringLiteral("True"));
    WriteFile(Target("prep.bin"), onDisk);
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(one.Port()) + "/prep.bin";
    app::TForm1& f = Create();
    const auto interrupt = [this, &f, &c] {
      if (c.stop) {
        f.Button4Click();
      } else {
        SelectQueueRow(1);
        f.QListBxKeyDown(Qt::Key_Delete);
      }
    };
    if (c.duringSizeCheck) {
      // The first check is interrupted once connected; the retry is told the same size.
      one.AddConnection({ScriptStep::ExpectHead(), ScriptStep::Sleep(2000), ScriptStep::CloseGracefully()});
      one.AddConnection(Answer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"));
      auto fired = std::make_shared<bool>(false);
      f.Driver().CheckHTTP->OnSessionConnected = [interrupt, fired](http::THttpCli*) {
        if (!*fired) {
          *fired = true;
          interrupt();
        }
      };
    } else {
      // The first dialog is interrupted and then confirmed; the retry is cancelled.
      dialogs.saveAnswers = {Target("prep.bin"), std::nullopt};
      auto fired = std::make_shared<bool>(false);
      dialogs.onCall = [interrupt, fired](const QString& entry) {
        if (entry.startsWith(QStringLiteral("SaveFile")) && !*fired) {
          *fired = true;
          interrupt();
        }
      };
    }
    RunQueue({url, Url("/other.bin")});
    dialogs.onCall = nullptr;

    EXPECT_EQ(ReadFile(Target("prep.bin")), onDisk);
    EXPECT_FALSE(f.Driver().CurrentDownload.InProgress);
    EXPECT_EQ(Caption(), QStringLiteral("Start queue"));
    if (c.stop) {
      EXPECT_EQ(Status(url), QByteArray("Failed: 404 Connection aborted on request"));
      EXPECT_EQ(f.QueueEntries(), (QList<QByteArray>{url, Url("/other.bin")}));
    } else {
      // The same entry, still the head, was tried again and ended on its own.
      EXPECT_EQ(Status(url),
                c.duringSizeCheck
                    ? QByteArray("Could not resume, file on disk equal or larger than source file.")
                    : QByteArray("Download cancelled..."));
      EXPECT_EQ(f.QueueCount(), 0);
    }
    // No GET was ever sent for it.
    for (int i = 0; i < one.ConnectionCount(); ++i) EXPECT_TRUE(one.Received(i).startsWith("HEAD ")) << i;
    EXPECT_EQ(server.ConnectionCount(), 0);
  }
}

// The next entry starts from a loop, not from inside the end of the previous
// one, so a long queue of entries that fail at once neither deepens the stack
// nor changes the order of outcomes.
TEST_F(QueueRun, AHundredThousandEntriesThatFailAtOnceRunToTheEnd) {
  constexpr int kEntries = 100000;
  // An HTTP entry that names no file, and an FTP entry that gets as far as the
  // FTP path and fails on its target name there.
  const struct {
    const char* prefix;
    const char* suffix;
    const char* status;
  } cases[] = {{"http://h/x", "/", "URL contains no file!"},
               {"ftp://h/x", "/a%01b", "Invalid file name: it holds a control character."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const auto url = [&](int i) { return c.prefix + QByteArray::number(i) + c.suffix; };
    form.reset();
    QFile::remove(DataFile("Vextoro.history"));
    QFile::remove(DataFile("Vextoro.queue"));
    app::TForm1& f = Create();
    for (int i = 0; i < kEntries; ++i) f.AddToQueue(url(i));
    ASSERT_EQ(f.QueueCount(), kEntries);
    f.Button4Click();
    EXPECT_EQ(f.QueueCount(), 0);
    EXPECT_FALSE(f.Driver().CurrentDownload.QueueRunning);
    const QList<app::HistoryRow> rows = f.HistoryRows();
    ASSERT_EQ(rows.size(), kEntries);
    for (const int i : {0, 1, kEntries / 2, kEntries - 1}) {
      EXPECT_EQ(rows[i].caption, url(i));
      EXPECT_EQ(rows[i].subItems[0], QByteArray(c.status));
    }
  }
}

// Entries that end at once still let the window answer now and then, so a Stop
// clicked during such a run takes effect before the queue is through.
TEST_F(QueueRun, StopReachesARunOfEntriesThatFailAtOnce) {
  constexpr int kEntries = 50000;
  Set("ShutDown", QStringLiteral("True"));
  app::TForm1& f = Create();
  for (int i = 0; i < kEntries; ++i) f.AddToQueue("http://h/x" + QByteArray::number(i) + "/");
  QTimer::singleShot(0, &f, [&] { f.Button4Click(); });
  f.Button4Click();
  EXPECT_GT(f.QueueCount(), 0);
  EXPECT_LT(f.QueueCount(), kEntries);
  EXPECT_FALSE(f.Driver().CurrentDownload.QueueRunning);
  EXPECT_FALSE(f.Driver().CurrentDownload.InProgress);
  EXPECT_EQ(Caption(), QStringLiteral("Start queue"));
  EXPECT_TRUE(desktop.log.empty());  // a stopped run performs no end-of-queue action
  // The entries not reached are still queued from the head on.
  EXPECT_EQ(f.QueueEntry(0), "http://h/x" + QByteArray::number(kEntries - f.QueueCount()) + "/");
}

}  // namespace
}  // namespace drivertest
