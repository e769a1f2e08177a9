#pragma once

#include <QByteArray>
#include <QList>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include "app/CurrentDownload.h"
#include "app/DownloadScheme.h"
#include "app/HandOver.h"
#include "app/HistoryFile.h"
#include "app/HttpOutcome.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTabWidget;
class QTableView;

namespace ftp {
class TCustomFtpCli;
class TFtpClient;
}  // namespace ftp

namespace http {
class THttpCli;
enum class THttpRequest;
}  // namespace http

namespace platform {
class TFileStream;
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

class ReplacementFile;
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
QString IdleTrayHint();  // "Vextorium v2.0"

// The main window: the pages "Queue", "History" and "Settings", the settings
// write-back, the queue, the history, clipboard capture, the tray icon and the
// exit sequence. Every control carries its name as objectName. Construction
// runs the start-up sequence (FormCreate). The queue is what QListBx shows and
// the history what HistoryListView shows: each view's model holds the rows, with
// every text's original bytes, and shows them decoded as UTF-8.
class TForm1 : public QMainWindow {
  Q_OBJECT
 public:
  explicit TForm1(const FormDependencies& dependencies, QWidget* parent = nullptr);
  ~TForm1() override;

  TCurrentDownload CurrentDownload;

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
  // equal entry (byte for byte) is queued already.
  void AddToQueue(const QByteArray& text);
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

  // --- Download driver
  // The two HTTP clients placed on the window: HTTP downloads, CheckHTTP asks for sizes.
  http::THttpCli* HTTP = nullptr;
  http::THttpCli* CheckHTTP = nullptr;
  // Downloads CurrentDownload.Url to its outcome; returns once the item has been
  // handed back to the queue run (the next entry starts from the run's loop).
  void StartDownload();
  // End of an item that ended before a transfer began: the head leaves the queue.
  void FinishItem();
  // The document's size as a HEAD request on CheckHTTP reports it (-1: no length),
  // 0 when the check failed or took longer than 30 seconds; then
  // m_sizeCheckProblem says why.
  std::int64_t RemoteFileSize(const QByteArray& url);
  // How long RemoteFileSize waits for the answer (30 seconds unless a test shortens it).
  void SetSizeCheckTimeoutMs(int ms) { m_sizeCheckTimeoutMs = ms; }
  // The "IdleTimeout" setting in seconds (0: no limit), read afresh for every
  // transfer; the one place any transfer takes its idle limit from.
  int IdleTimeoutSeconds() const;
  void HTTPHeaderEnd(http::THttpCli* client);
  void HTTPDocBegin(http::THttpCli* client);
  void HTTPDocData(http::THttpCli* client, const char* data, std::int64_t len);
  void HTTPRequestDone(http::THttpCli* client, http::THttpRequest rqType, int errCode);
  void CheckHTTPRequestDone(http::THttpCli* client, http::THttpRequest rqType, int errCode);
  // The FTP client placed on the window.
  ftp::TFtpClient* FTP = nullptr;
  // The FTP client's progress: the length the local file has reached.
  void FTPProgress(ftp::TCustomFtpCli* client, std::int64_t count, bool& abort);
  // The "FTPAnonPassword" setting: the password of anonymous FTP logins.
  QByteArray FtpAnonymousPassword() const;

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
  // Where the queue and history files are written.
  QString QueueFilePath() const;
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
  int SelectedQueueIndex() const;
  void SelectQueueRow(int row);
  void UpdateMoveButtons();

  int SelectedHistoryRow() const;  // -1 unless exactly one row is selected
  void DeleteSelectedHistoryRow();

  void ExitSequence(ExitTrigger trigger);

  void CreateHttpClients();
  // What is wrong with the proxy settings an item of `scheme` would use (a
  // proxy switched on without a host); empty when nothing.
  QByteArray ProxySettingsProblem(DownloadScheme scheme) const;
  // The HTTP and SOCKS proxy settings as they stand now, into `client`.
  void ApplyProxySettings(http::THttpCli* client);
  // The FTP and SOCKS proxy settings as they stand now, into FTP.
  void ApplyFtpProxySettings();
  static void ConfigureHttpClient(http::THttpCli* client);
  void RecordText(const QByteArray& status);
  void ResetTrayHint();
  void ClearStatusLabels();
  // The target file of the item into CurrentDownload.LocalPath, from the Save As
  // dialog or the default directory; false when the item has ended here.
  bool ChooseTarget(const QByteArray& decodedUrl);
  // The same for a file name chosen by the scheme's path.
  bool ChooseTargetNamed(const QByteArray& name);
  void EndCancelledBeforeTransfer();
  // What every item's end resets: the item's state, the timer, gauge and labels.
  void ResetItemState();
  void DownloadHttp(const QByteArray& decodedUrl);
  void DownloadFtp(const QByteArray& decodedUrl);
  void CreateFtpClient();
  void ResetFtpClient();
  // Runs one blocking FTP operation for the item; Stop and the queue edits reach it meanwhile.
  bool RunFtpCall(bool (ftp::TFtpClient::*call)());
  // Stop or a queue edit during a blocking FTP operation: aborts it, records the
  // cancel and ends the item here.
  void InterruptFtpCall();
  // The FTP transfers of an item. Each answers the item's outcome, or nothing
  // when Stop or a queue edit ended the item meanwhile (that command records it).
  // A file that is not there yet, or a device: fetched whole into the target.
  std::optional<ItemOutcome> FetchNewFtpFile(const QByteArray& targetPath, bool binary,
                                             std::int64_t remoteSize);
  // The rest of the file behind the part of `partSize` bytes on disk; the part
  // keeps that length when the server sends what does not fit behind it.
  std::optional<ItemOutcome> ResumeFtpFile(const QByteArray& targetPath, bool binary, std::int64_t remoteSize,
                                           std::int64_t partSize);
  // The whole file, fetched beside the target and moved over it only once it is
  // complete and checked: the file on disk stays as it was otherwise. A target
  // that is not a regular file on disk goes to FetchNewFtpFile.
  std::optional<ItemOutcome> FetchFtpWholeSafely(const QByteArray& targetPath, bool binary,
                                                 std::int64_t remoteSize);
  // The outcome of a blocking transfer into `file` that returned `done`.
  ItemOutcome JudgeFtpTransfer(bool done, bool binary, std::int64_t remoteSize, const QByteArray& file);
  // Records the failure of a size check, which left the file on disk as it
  // was: the row of a complete earlier download keeps telling of that file.
  void RecordSizeCheckFailure(const QByteArray& text);
  void RecordHttpOutcome();
  HttpRequestResult CurrentHttpResult() const;
  QByteArray TargetProblem() const;
  bool TakeTarget();
  void FinalStep();
  void EndItem(bool removeHead);
  void StopQueue();
  // Interrupts the item in progress; true when that ended it here (an FTP
  // operation), false when the driver will end it.
  bool InterruptCurrentItem();
  void RunQueueLoop();
  void EndOfQueueActions();
  void Terminate(int exitCode);
  void LoadQueueFileSwitch(const QString& fileName);
  // Applies switches and URLs in order; a relative list file name is taken
  // relative to `workingDir` when that is set.
  void ApplyCommandLine(const QStringList& arguments, const QString& workingDir);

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

  // The item being downloaded, and the path its scheme chose.
  DownloadScheme m_itemScheme = DownloadScheme::Unsupported;
  std::unique_ptr<platform::TFileStream> m_target;
  // A whole document for a file on disk, written beside it until it is complete.
  std::unique_ptr<ReplacementFile> m_replacement;
  std::unique_ptr<platform::TFileStream> m_replacementStream;
  bool m_documentTaken = false;  // the 200 or 206 document of the item is being written
  // The size the size check found, when a whole document answers a resume (-1 otherwise).
  std::int64_t m_wholeSizeExpected = -1;
  QByteArray m_sizeCheckProblem;       // why the last size check obtained no size, if it did not
  bool m_httpRequestActive = false;    // HTTP's Get for the current item is running
  bool m_httpOutcomeRecorded = false;  // its request-done has been handled
  int m_httpErrCode = 0;
  bool m_httpAborted = false;  // Stop or a cancel aborted that request
  TargetFileFacts m_targetFacts;
  std::int64_t m_remoteSize = 0;   // what the size check of a resume found
  QByteArray m_httpRejected;       // the failure found in the answer itself, if any
  bool m_documentSkipped = false;  // a 200/206 body went unwritten: its relocation was due
  bool m_runProgramAfterClose = false;
  bool m_transferSucceeded = false;  // a success has been recorded for the current item
  bool m_cancelRequested = false;    // Stop or cancel arrived before the transfer began
  bool m_ftpCallActive = false;      // a blocking FTP operation of the item is running
  bool m_ftpCancelled = false;       // ... and Stop or a queue edit ended the item during it
  bool m_sizeCheckActive = false;
  bool m_checkDone = false;  // "CheckDone"
  int m_sizeCheckTimeoutMs = 30000;
  // The flat queue run: the next entry is started by the loop, not by the end of the last.
  bool m_runLoopActive = false;
  bool m_startPending = false;

  QTimer m_saveTimer;
  bool m_saveFailureReported = false;
};

}  // namespace app
