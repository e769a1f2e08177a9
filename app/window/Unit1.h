// app/window: the main window TForm1 and its units (one .cpp per concern:
// queue, history, settings, progress, queue run, closing, start-up switches,
// and DriverWindowSide.cpp, the window's side of the download driver), the
// list models, the enabling rules, the progress texts, window placement and
// the program icon. It may use app/download, app/store, app/startup, the
// protocol clients and all of platform/, the GUI half included; nothing
// below it may use the window.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

#include "app/download/DownloadDriver.h"
#include "app/download/DriverSettings.h"
#include "app/startup/HandOver.h"
#include "app/store/HistoryFile.h"

class QAction;
class QCheckBox;
class QComboBox;
class QSpinBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTabWidget;
class QTableView;

namespace ftp {
class TCustomFtpCli;
}  // namespace ftp

namespace http {
class THttpCli;
enum class THttpRequest;
}  // namespace http

namespace platform {
class Desktop;
class Dialogs;
class NoticeWindow;
class SecretBox;
class TBigClipboardMonitor;
class TCoolTrayIcon;
class TGauge;
class TRegIniFile;
}  // namespace platform

namespace app {

class THistoryModel;
class TQueueModel;

// What the main window works with; none of it is owned by the window.
struct FormDependencies {
  platform::TRegIniFile* settings = nullptr;
  platform::Dialogs* dialogs = nullptr;
  platform::Desktop* desktop = nullptr;
  platform::SecretBox* secrets = nullptr;
  QString dataDir;  // directory of the queue and history files; created (mode 0700) on first save
  // Where a queue or history file missing from dataDir is read instead (the
  // executable's directory of an installed copy); empty when none.
  QString readAlsoDataDir;
  // Ends the program with the given exit status. Unset: asks the event loop to
  // quit with that status.
  std::function<void(int exitCode)> terminate;
  // The command-line arguments after the program name, handled after the first paint.
  QStringList arguments;
  // The default download directory of a first start (no "DefaultDL" stored
  // yet), made when missing; empty: none.
  QString firstStartDownloadDir;
};

// Names and texts shared by the window's parts.
inline constexpr const char* kQueueFileName = "Vextoro.queue";
inline constexpr const char* kHistoryFileName = "Vextoro.history";
inline constexpr const char* kExtrasFileName = "Vextoro.extras";
QString IdleTrayHint();  // "Vextorium v2.0"

// The main window: the pages "Queue", "History" and "Settings", the settings
// write-back, the queue, the history, clipboard capture, the tray icon and the
// exit sequence. Every control carries its name as objectName. Construction
// runs the start-up sequence (FormCreate). The queue is what QListBx shows and
// the history what HistoryListView shows: each view's model holds the rows, with
// every text's original bytes, and shows them decoded as UTF-8. Downloads are
// the DownloadDriver's: the window gives it the settings of its controls, and
// shows and records what the driver's events tell.
class TForm1 : public QMainWindow, public DriverSettings {
  Q_OBJECT
 public:
  explicit TForm1(const FormDependencies& dependencies, QWidget* parent = nullptr);
  ~TForm1() override;

  // The download driver, its item record (CurrentDownload) and its clients.
  DownloadDriver& Driver() { return *m_driver; }

  // --- Settings (write-back handlers: each stores the control's state at once)
  void DefaultSaveEditChange();
  void ExtProgEditChange();
  void ArgsEditChange();
  void HTTPProxyHostEditChange();
  void HTTPProxyPortEditChange();
  void HTTPProxyUserEditChange();
  void HTTPProxyPassEditChange();  // stores the protected form
  void FTPProxyHostEditChange();
  void FTPProxyPortEditChange();
  void AutoStartChkBxClick();
  void ResumeChkBxClick();
  void ExitWhenDoneChkBxClick();
  void RunProgChkBxClick();
  void ShutDownChkBxClick();
  void AskCloseChkBxClick();
  void HTTPProxyChkBxClick();
  void FTPProxyChkBxClick();
  void HttpsChkBxClick();
  void FTPPassiveChkBxClick();
  void ClpMonChkBxClick();  // also switches clipboard capture
  // The SOCKS proxy.
  void SocksProxyChkBxClick();
  void SocksProxyHostEditChange();
  void SocksProxyPortEditChange();
  void SocksProxyLevelBoxChange();
  void ConnectionsSpinChange();
  void SocksProxyUserEditChange();
  void SocksProxyPassEditChange();  // stores the protected form

  void Button1Click();  // "Browse..." for the download directory
  void Button2Click();  // "Browse..." for the external program
  void Button5Click();  // "Open folder"

  QString ProtectProxyPassword(const QString& password);
  QString UnprotectProxyPassword(const QString& stored);

  // The HTTP user agent built at start-up.
  QString UserAgent() const { return m_userAgent; }
  // Initial directory of the "Save As" dialog (follows the default directory).
  QString SaveAsInitialDir() const { return m_saveAsInitialDir; }

  // --- Queue
  // Appends `text` without the blanks around it, unless that is empty or an
  // equal entry (byte for byte) is queued already. Extras given go with the
  // entry, in place of any it had (the browser's cookies are the fresher).
  void AddToQueue(const QByteArray& text, const LinkExtras& extras = {});
  // Queues the URLs of a text file; an unreadable file gets the error box.
  void LoadUrlList(const QString& fileName);
  QList<QByteArray> QueueEntries() const;
  int QueueCount() const;
  QByteArray QueueEntry(int index) const;
  // Removes the entry at `index` (no-op when out of range), keeping the index
  // of queued texts right. For the queue run's removal of the head.
  void RemoveQueueEntry(int index);

  void Button6Click();  // "Add URL"
  void UpButtonClick();
  void DownButtonClick();
  void QListBxClick();  // re-evaluates the Move buttons
  void QListBxKeyDown(int key);
  void Delete2Click();
  void Clearlist1Click();
  void Loadfromfile1Click();
  void QMenuPopup();

  // --- Download driver (thin calls into Driver())
  // Downloads CurrentDownload.Url to its outcome; returns once the item has been
  // handed back to the queue run (the next entry starts from the run's loop).
  void StartDownload();
  // End of an item that ended before a transfer began: the head leaves the queue.
  void FinishItem();
  // The document's size as a HEAD request on CheckHTTP reports it (-1: no length),
  // 0 when the check failed or took longer than 30 seconds.
  std::int64_t RemoteFileSize(const QByteArray& url);
  // How long RemoteFileSize waits for the answer (30 seconds unless a test shortens it).
  void SetSizeCheckTimeoutMs(int ms);
  void HTTPHeaderEnd(http::THttpCli* client);
  void HTTPDocBegin(http::THttpCli* client);
  void HTTPDocData(http::THttpCli* client, const char* block, std::int64_t len);
  void HTTPRequestDone(http::THttpCli* client, http::THttpRequest rqType, int errCode);
  void CheckHTTPRequestDone(http::THttpCli* client, http::THttpRequest rqType, int errCode);
  // The FTP client's progress: the length the local file has reached.
  void FTPProgress(ftp::TCustomFtpCli* client, std::int64_t count, bool& abort);

  // --- The settings the driver reads, from the controls and the store as they stand now.
  QString DownloadDirectory() const override;
  bool AskForTarget() const override;
  bool HttpsEnabled() const override;
  bool ResumeEnabled() const override;
  bool RunProgramEnabled() const override;
  QString ProgramToRun() const override;
  QString ProgramArguments() const override;
  bool FtpPassive() const override;
  ProxySettings Proxies() const override;
  // The "IdleTimeout" setting in seconds (0: no limit), read afresh for every
  // transfer; the one place any transfer takes its idle limit from.
  int IdleTimeoutSeconds() const override;
  // The "Connections" setting, from its box on the Settings page.
  int Connections() const override;
  // The "FTPAnonPassword" setting: the password of anonymous FTP logins.
  QByteArray FtpAnonymousPassword() const override;

  // --- Queue run
  void Button4Click();  // "Start queue" / "Stop queue"
  // Clears the display, removes the head when asked, and starts the new head or
  // ends the run with the end-of-queue actions.
  void AdvanceQueue(bool removeHead);
  // Cancels the download in progress, if any, and lets the run go on.
  void CancelCurrentDownload();
  // Starts `program` with the placeholders of `arguments` filled from `filePath`.
  void RunExternalProgram(const QString& program, const QString& arguments, const QString& filePath);

  // --- Progress display
  void DownloadTimerTimer();

  // --- History
  // Sets status and local file of the first row captioned `url`, or appends a
  // row; an empty url or status records nothing.
  void RecordOutcome(const QByteArray& url, const QByteArray& status, const QByteArray& localFile);
  // Writes all rows of `listView` to `fileName` atomically; false with `error` set on failure.
  bool SaveListView(QTableView* listView, const QString& fileName, QString* error);
  // Replaces the rows of `listView` with those of `fileName` (see HistoryFile.h for
  // damaged files); false with `error` set when the file cannot be read or is damaged.
  bool LoadListView(QTableView* listView, const QString& fileName, QString* error);
  QList<HistoryRow> HistoryRows() const;

  void HistoryListViewKeyDown(int key);
  void Delete1Click();
  void Clearlist2Click();
  void Addtoqueue1Click();
  void Copytoclipboard1Click();
  void Openlocalfile1Click();
  void HistoryMenuPopup();

  // --- Clipboard, tray, exit
  void ClipboardChanged(platform::TBigClipboardMonitor* monitor);
  void TrayDblClick(platform::TCoolTrayIcon* tray);
  void Restore1Click();
  void Exit1Click();
  // The exit sequence run for SIGTERM, SIGINT or SIGHUP: no question; a file that
  // cannot be written is reported on stderr and the program ends with status 1.
  void ExitOnSignal();

  // --- First paint
  void FormPaint();
  void ProcessCommandLine();
  bool FirstPaintPending() const { return m_firstPaint; }
  // A command line handed over by a later start: the window comes to the front
  // and applies it as its own start-up switches (after those, when the first
  // paint has not come yet).
  void ReceiveCommandLine(const HandedCommandLine& commandLine);

  platform::TCoolTrayIcon* TrayIcon() const { return m_tray; }
  platform::TBigClipboardMonitor* ClipboardMonitor() const { return m_clipMon; }
  // Where the queue and history files are written, and beside them the extras
  // of queued entries, sealed.
  QString QueueFilePath() const;
  QString ExtrasFilePath() const;
  QString HistoryFilePath() const;
  // Writes the queue and history files now; false with `error` naming the file.
  bool SaveDataFiles(QString* error);

 protected:
  void closeEvent(QCloseEvent* event) override;  // FormClose
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum class ExitTrigger { User, QueueDone, Signal };

  void BuildWindow();
  void BuildQueuePage(QWidget* page);
  void BuildHistoryPage(QWidget* page);
  void BuildSettingsPage(QWidget* page);
  void BuildMenus();
  void ConnectHandlers();
  void FormCreate();

  void WriteSetting(const QString& name, const QString& value);
  void WriteSwitch(const QString& name, const QCheckBox* box);

  // Queues the URLs of a text file; false with `reason` set, nothing queued and
  // nothing shown, when it cannot be read.
  bool QueueUrlList(const QString& fileName, QString& reason);
  // The data file `name` to read at start-up: the one in dataDir, else the one in
  // readAlsoDataDir when only that exists.
  QString DataFileToRead(const char* name) const;
  void ReadQueueFile();
  bool WriteQueueFile(QString* error);
  // The extras of queued entries, sealed with the secret box; a file that
  // cannot be opened is said on stderr and left out.
  void ReadExtrasFile();
  bool WriteExtrasFile(QString* error);
  // The head of the queue, with its extras, becomes the driver's item.
  void HeadToDriver();
  int SelectedQueueIndex() const;
  void SelectQueueRow(int row);
  void UpdateMoveButtons();

  int SelectedHistoryRow() const;  // -1 unless exactly one row is selected
  void DeleteSelectedHistoryRow();

  void ExitSequence(ExitTrigger trigger);

  // Makes the download driver and turns its events into the display, the
  // history and the next step of the queue run.
  void CreateDriver();
  void ShowDriverProgress(const DriverProgress& progress);
  // The driver has ended an item: the run goes on when it is on.
  void ItemFinished(bool removeHead);
  void ResetTrayHint();
  void ClearStatusLabels();
  void StopQueue();
  void RunQueueLoop();
  void EndOfQueueActions();
  void Terminate(int exitCode);
  void LoadQueueFileSwitch(const QString& fileName);
  // Applies switches and URLs in order; a relative list file name is taken
  // relative to `workingDir` when that is set.
  // A URL among them is queued with its extras in `extras`, if any.
  void ApplyCommandLine(const QStringList& arguments, const QString& workingDir,
                        const QMap<QString, LinkExtras>& extras = {});

  // Starts the background save unless one is already due.
  void DataChanged();
  void BackgroundSave();

  FormDependencies m_deps;

  // Controls, named as their objectName.
  QTabWidget* PageControl1 = nullptr;
  QTableView* QListBx = nullptr;  // a one-column list, no headers
  TQueueModel* m_queue = nullptr;
  QPushButton* Button6 = nullptr;
  QPushButton* Button4 = nullptr;
  QPushButton* UpButton = nullptr;
  QPushButton* DownButton = nullptr;
  QLabel* URLLabel = nullptr;
  QLabel* SaveAsLabel = nullptr;
  QLabel* SizeLabel = nullptr;
  QLabel* TimeLabel = nullptr;
  platform::TGauge* DLGauge = nullptr;
  QTableView* HistoryListView = nullptr;  // a report: three columns, one row per URL
  THistoryModel* m_history = nullptr;
  QLineEdit* DefaultSaveEdit = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button5 = nullptr;
  QCheckBox* AutoStartChkBx = nullptr;
  QCheckBox* ResumeChkBx = nullptr;
  QCheckBox* ClpMonChkBx = nullptr;
  QCheckBox* ExitWhenDoneChkBx = nullptr;
  QCheckBox* RunProgChkBx = nullptr;
  QLineEdit* ExtProgEdit = nullptr;
  QPushButton* Button2 = nullptr;
  QLineEdit* ArgsEdit = nullptr;
  QCheckBox* ShutDownChkBx = nullptr;
  QCheckBox* AskCloseChkBx = nullptr;
  QCheckBox* HttpsChkBx = nullptr;  // the "HTTPS" setting: https URLs are downloaded
  QCheckBox* HTTPProxyChkBx = nullptr;
  QLineEdit* HTTPProxyHostEdit = nullptr;
  QLineEdit* HTTPProxyPortEdit = nullptr;
  QLineEdit* HTTPProxyUserEdit = nullptr;
  QLineEdit* HTTPProxyPassEdit = nullptr;
  QCheckBox* FTPProxyChkBx = nullptr;
  QCheckBox* FTPPassiveChkBx = nullptr;  // the "FTPPassive" setting: direct FTP items use PASV
  QLineEdit* FTPProxyHostEdit = nullptr;
  QLineEdit* FTPProxyPortEdit = nullptr;
  QSpinBox* ConnectionsSpin = nullptr;  // the "Connections" setting: connections per download
  // The SOCKS proxy.
  QCheckBox* SocksProxyChkBx = nullptr;
  QLineEdit* SocksProxyHostEdit = nullptr;
  QLineEdit* SocksProxyPortEdit = nullptr;
  QComboBox* SocksProxyLevelBox = nullptr;  // "4", "4A" or "5"
  QLineEdit* SocksProxyUserEdit = nullptr;
  QLineEdit* SocksProxyPassEdit = nullptr;

  QMenu* m_queueMenu = nullptr;  // "QMenu"
  QAction* Delete2 = nullptr;
  QAction* Clearlist1 = nullptr;
  QAction* Loadfromfile1 = nullptr;
  QMenu* HistoryMenu = nullptr;
  QAction* Delete1 = nullptr;
  QAction* Clearlist2 = nullptr;
  QAction* Addtoqueue1 = nullptr;
  QAction* Copytoclipboard1 = nullptr;
  QAction* Openlocalfile1 = nullptr;
  QMenu* Popup = nullptr;
  QAction* Restore1 = nullptr;
  QAction* Exit1 = nullptr;

  QTimer* DownloadTimer = nullptr;

  platform::TCoolTrayIcon* m_tray = nullptr;
  platform::TBigClipboardMonitor* m_clipMon = nullptr;
  platform::NoticeWindow* m_notices = nullptr;

  bool m_firstPaint = false;
  QList<HandedCommandLine> m_handedOver;  // received before the first paint
  bool m_ignoreClipboard = false;
  bool m_exited = false;
  QString m_userAgent;
  QString m_saveAsInitialDir;

  DownloadDriver* m_driver = nullptr;  // a child of the window
  // The flat queue run: the next entry is started by the loop, not by the end of the last.
  bool m_runLoopActive = false;
  bool m_startPending = false;

  QTimer m_saveTimer;
  bool m_saveFailureReported = false;
};

}  // namespace app
