/*
 * Builds the main download window in Qt: a fixed-size window with three tabs (queue, history,
 * settings), the queue, history and tray menus, and a connection from each control to a TForm1
 * handler. The constructor order matters. BuildWindow creates the widgets and the driver,
 * BuildMenus the menus, and ConnectHandlers wires signals to widgets that must already exist.
 * FormCreate fills the controls last, so each edit's textChanged and each box's toggled handler
 * runs and writes the value back to the settings store in m_deps. Data files are written in
 * dataDir and read from it, or from readAlsoDataDir when only that one has them. Enter and Delete
 * keys are routed here to buttons and list handlers.
 */
#include "app/window/Unit1.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include "app/download/ConnectionsSetting.h"
#include "app/download/ReplacementFile.h"
#include "app/download/SocksProxy.h"
#include "app/startup/OSVersion.h"
#include "app/startup/UserAgent.h"
#include "app/window/HistoryModel.h"
#include "app/window/ProgramIcon.h"
#include "app/window/QueueModel.h"
#include "app/window/WindowPlacement.h"
#include "http/HttpProt.h"
#include "platform/ClipboardMonitor.h"
#include "platform/Dialogs.h"
#include "platform/Gauge.h"
#include "platform/LabelLine.h"
#include "platform/MessageWait.h"
#include "platform/NoticeWindow.h"
#include "platform/RepaintThrottle.h"
#include "platform/SettingsStore.h"
#include "platform/Stream.h"
#include "platform/TrayIcon.h"

namespace app {
namespace {

// Masks the password edit with '*' whatever the platform style uses.
class StarPasswordStyle : public QProxyStyle {
 public:
  // Only the password-character hint is answered here, so a Password-mode edit shows '*' for each
  // character. Every other hint falls through to the wrapped style.
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

// Sets the object name and hands back the same pointer, so a widget can be created, named and
// stored in one expression. The names given match the member names.
template <typename T>
T* Named(T* object, const char* name) {
  object->setObjectName(QLatin1String(name));
  return object;
}

// A table view set up as a list: whole rows are selected, one at a time, rows
// have one fixed height (so a long list costs what is visible), no grid, and Tab
// leaves the view.
QTableView* RowListView(QWidget* parent, QAbstractItemModel* model, const char* name) {
  auto* view = Named(new QTableView(parent), name);
  view->setModel(model);
  // The view becomes the model's parent, so the model is deleted with the view and needs no other
  // owner.
  model->setParent(view);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setShowGrid(false);
  view->setWordWrap(false);
  view->setTabKeyNavigation(false);
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  view->verticalHeader()->hide();
  view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Every row is the font height plus 4 pixels, for example 20 pixels with a 16-pixel font. Fixed
  // mode stops the header from measuring each row.
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 4);
  view->horizontalHeader()->setHighlightSections(false);
  view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return view;
}

// Puts a label in column 0 and the edit in column 1 of the given grid row. The label's object name
// is the edit's name plus "Label", for example "HTTPProxyHostEditLabel". As the buddy, the edit
// takes focus from the label's mnemonic.
QLineEdit* LabelledEdit(QWidget* parent, QGridLayout* grid, int row, const QString& caption,
                        const char* name) {
  auto* edit = Named(new QLineEdit(parent), name);
  auto* label = Named(new QLabel(caption, parent), (QByteArray(name) + "Label").constData());
  label->setBuddy(edit);
  grid->addWidget(label, row, 0);
  grid->addWidget(edit, row, 1);
  return edit;
}

}  // namespace

// The tray tooltip shown while no download runs; FormCreate sets it on the tray.
QString IdleTrayHint() { return QStringLiteral("Vextorium v2.0"); }

// The widgets must exist before ConnectHandlers wires them, and the handlers must be connected
// before FormCreate loads values into the controls.
TForm1::TForm1(const FormDependencies& dependencies, QWidget* parent)
    : QMainWindow(parent), m_deps(dependencies) {
  BuildWindow();
  BuildMenus();
  ConnectHandlers();
  // FormPaint posts the first command-line pass through this notice window, so it must exist
  // before the first paint.
  m_notices = new platform::NoticeWindow(this);
  // A run of entries that end quickly changes the window far more often than a
  // screen shows; it repaints once a frame.
  new platform::RepaintThrottle(this);
  // Single-shot with a one-second interval: starting it again before it fires pushes the save
  // back. A burst of changes therefore ends in one BackgroundSave, a second after the last start.
  m_saveTimer.setSingleShot(true);
  m_saveTimer.setInterval(1000);
  connect(&m_saveTimer, &QTimer::timeout, this, [this] { BackgroundSave(); });
  // Runs after every handler is connected, so filling the controls writes each value back through
  // its handler.
  FormCreate();
}

TForm1::~TForm1() {
  // The monitor and the tray talk to this window; end them before the controls go.
  delete m_clipMon;
  m_clipMon = nullptr;
}

void TForm1::BuildWindow() {
  setObjectName(QStringLiteral("Form1"));
  // With a fixed size and no maximize hint, the window keeps 634 by 588. FormCreate's screen check
  // uses this size.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(634, 588);

  PageControl1 = Named(new QTabWidget(this), "PageControl1");
  setCentralWidget(PageControl1);
  auto* queuePage = Named(new QWidget, "TabSheet1");
  auto* historyPage = Named(new QWidget, "TabSheet2");
  auto* settingsPage = Named(new QWidget, "TabSheet3");
  PageControl1->addTab(queuePage, QStringLiteral("Queue"));
  PageControl1->addTab(historyPage, QStringLiteral("History"));
  PageControl1->addTab(settingsPage, QStringLiteral("Settings"));
  BuildQueuePage(queuePage);
  BuildHistoryPage(historyPage);
  BuildSettingsPage(settingsPage);
  // The queue page is index 0; keyPressEvent checks that index before Enter clicks "Add URL".
  PageControl1->setCurrentIndex(0);

  // The timer is created here with a one-second tick for DownloadTimerTimer but is not started.
  DownloadTimer = Named(new QTimer(this), "DownloadTimer");
  DownloadTimer->setInterval(1000);
  connect(DownloadTimer, &QTimer::timeout, this, &TForm1::DownloadTimerTimer);
  // The driver is created last in BuildWindow; FormCreate reads and resets
  // m_driver->CurrentDownload, so the driver must exist first.
  CreateDriver();
}

void TForm1::BuildQueuePage(QWidget* page) {
  auto* pageLayout = new QVBoxLayout(page);

  auto* queueGroup = Named(new QGroupBox(QStringLiteral("Queue"), page), "GroupBox1");
  auto* queueLayout = new QHBoxLayout(queueGroup);
  // The model is handed to the list view by RowListView, which makes the view its owner.
  m_queue = new TQueueModel;
  QListBx = RowListView(queueGroup, m_queue, "QListBx");
  // One visible column with no header: the last section stretches to the view's width, and rows
  // cannot be edited in place.
  QListBx->horizontalHeader()->hide();
  QListBx->horizontalHeader()->setStretchLastSection(true);
  QListBx->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A URL too long for the list keeps its host and its file name in view.
  QListBx->setTextElideMode(Qt::ElideMiddle);
  queueLayout->addWidget(QListBx, 1);
  auto* buttons = new QVBoxLayout;
  Button6 = Named(new QPushButton(QStringLiteral("Add URL"), queueGroup), "Button6");
  Button4 = Named(new QPushButton(QStringLiteral("Start queue"), queueGroup), "Button4");
  UpButton = Named(new QPushButton(QStringLiteral("Move up"), queueGroup), "UpButton");
  DownButton = Named(new QPushButton(QStringLiteral("Move down"), queueGroup), "DownButton");
  // Default button: keyPressEvent clicks it for an Enter no control used.
  Button6->setDefault(true);
  // Both move buttons start disabled; QListBxClick, connected to selection changes, is the handler
  // that follows the selection.
  UpButton->setEnabled(false);
  DownButton->setEnabled(false);
  for (QPushButton* b : {Button6, Button4, UpButton, DownButton}) {
    b->setMinimumWidth(100);
    buttons->addWidget(b);
  }
  buttons->addStretch(1);
  queueLayout->addLayout(buttons);
  // The queue group takes three parts of the page height to the status group's two.
  pageLayout->addWidget(queueGroup, 3);

  auto* statusGroup = Named(new QGroupBox(QStringLiteral("Status"), page), "GroupBox2");
  auto* statusLayout = new QVBoxLayout(statusGroup);
  URLLabel = Named(new QLabel(statusGroup), "URLLabel");
  SaveAsLabel = Named(new QLabel(statusGroup), "SaveAsLabel");
  SizeLabel = Named(new QLabel(statusGroup), "SizeLabel");
  TimeLabel = Named(new QLabel(statusGroup), "TimeLabel");
  for (QLabel* l : {URLLabel, SaveAsLabel, SizeLabel, TimeLabel}) {
    // A long text is cut, it never widens the window; a new text every second
    // repaints only its line.
    l->setTextFormat(Qt::PlainText);
    statusLayout->addWidget(new platform::LabelLine(l, statusGroup));
  }
  DLGauge = Named(new platform::TGauge(statusGroup), "DLGauge");
  // The gauge starts empty, before any download has reported progress.
  DLGauge->SetProgress(0);
  statusLayout->addWidget(DLGauge);
  statusLayout->addStretch(1);
  pageLayout->addWidget(statusGroup, 2);
}

void TForm1::BuildHistoryPage(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  m_history = new THistoryModel;
  HistoryListView = RowListView(page, m_history, "HistoryListView");
  // The first three history columns are 210, 210 and 200 pixels wide.
  HistoryListView->setColumnWidth(0, 210);
  HistoryListView->setColumnWidth(1, 210);
  HistoryListView->setColumnWidth(2, 200);
  // Only the URL column is editable (the model says so).
  HistoryListView->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
  layout->addWidget(HistoryListView);
}

void TForm1::BuildSettingsPage(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setSpacing(4);

  auto* dirLabel = Named(new QLabel(QStringLiteral("Default download directory:"), page), "Label1");
  layout->addWidget(dirLabel);
  auto* dirGrid = new QGridLayout;
  DefaultSaveEdit = Named(new QLineEdit(page), "DefaultSaveEdit");
  // Right-to-left reading keeps the end of a long path in view; the alignment stays left.
  DefaultSaveEdit->setLayoutDirection(Qt::RightToLeft);
  // AlignAbsolute keeps "left" meaning the left edge even under the right-to-left direction set
  // just above.
  DefaultSaveEdit->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
  dirLabel->setBuddy(DefaultSaveEdit);
  Button1 = Named(new QPushButton(QStringLiteral("Browse..."), page), "Button1");
  Button5 = Named(new QPushButton(QStringLiteral("Open folder"), page), "Button5");
  dirGrid->addWidget(DefaultSaveEdit, 0, 0);
  dirGrid->addWidget(Button1, 0, 1);
  dirGrid->addWidget(Button5, 1, 1);
  dirGrid->setColumnStretch(0, 1);
  layout->addLayout(dirGrid);

  // The caption and the object name differ in meaning. This box is the "Save As" dialog switch,
  // stored under "PopUpDialog" in FormCreate and in ApplyCommandLine.
  AutoStartChkBx = Named(new QCheckBox(QStringLiteral("Pop up \"Save As\" dialog"), page), "AutoStartChkBx");
  ResumeChkBx = Named(new QCheckBox(QStringLiteral("Resume if file exists"), page), "ResumeChkBx");
  ClpMonChkBx =
      Named(new QCheckBox(QStringLiteral("Scan clipboard and add URLs to queue"), page), "ClpMonChkBx");
  ExitWhenDoneChkBx =
      Named(new QCheckBox(QStringLiteral("Exit program when queue is done"), page), "ExitWhenDoneChkBx");
  RunProgChkBx =
      Named(new QCheckBox(QStringLiteral("Run external program when file is done"), page), "RunProgChkBx");
  for (QCheckBox* box : {AutoStartChkBx, ResumeChkBx, ClpMonChkBx, ExitWhenDoneChkBx, RunProgChkBx}) {
    layout->addWidget(box);
  }

  auto* progGrid = new QGridLayout;
  auto* progLabel = Named(new QLabel(QStringLiteral("External program:"), page), "ExtProgEditLabel");
  ExtProgEdit = Named(new QLineEdit(page), "ExtProgEdit");
  progLabel->setBuddy(ExtProgEdit);
  Button2 = Named(new QPushButton(QStringLiteral("Browse..."), page), "Button2");
  auto* argsLabel =
      Named(new QLabel(QStringLiteral("Arguments you want to pass the program:"), page), "ArgsEditLabel");
  ArgsEdit = Named(new QLineEdit(page), "ArgsEdit");
  argsLabel->setBuddy(ArgsEdit);
  progGrid->addWidget(progLabel, 0, 0);
  progGrid->addWidget(ExtProgEdit, 1, 0);
  progGrid->addWidget(Button2, 1, 1);
  progGrid->addWidget(argsLabel, 2, 0);
  progGrid->addWidget(ArgsEdit, 3, 0);
  progGrid->setColumnStretch(0, 1);
  layout->addLayout(progGrid);
  // Three fixed captions explain the placeholders accepted in the arguments edit; only the label
  // names and texts vary.
  const char* placeholderNames[] = {"Label2", "Label3", "Label4"};
  const QString placeholderTexts[] = {QStringLiteral("%s = Downloaded file (full path)"),
                                      QStringLiteral("%f = Downloaded file (filename only)"),
                                      QStringLiteral("%d = Directory where file was saved")};
  for (int i = 0; i < 3; ++i)
    layout->addWidget(Named(new QLabel(placeholderTexts[i], page), placeholderNames[i]));

  ShutDownChkBx =
      Named(new QCheckBox(QStringLiteral("Shut down computer when queue is done"), page), "ShutDownChkBx");
  AskCloseChkBx =
      Named(new QCheckBox(QStringLiteral("Show confirmation dialog on exit"), page), "AskCloseChkBx");
  HttpsChkBx = Named(new QCheckBox(QStringLiteral("Download HTTPS URLs (certificates are checked)"), page),
                     "HttpsChkBx");
  layout->addWidget(ShutDownChkBx);
  layout->addWidget(AskCloseChkBx);
  // The connections of a download share the HTTPS row: the page has no height to spare.
  auto* httpsRow = new QHBoxLayout;
  httpsRow->addWidget(HttpsChkBx);
  httpsRow->addStretch(1);
  auto* connectionsLabel =
      Named(new QLabel(QStringLiteral("Connections per download:"), page), "ConnectionsSpinLabel");
  ConnectionsSpin = Named(new QSpinBox(page), "ConnectionsSpin");
  // QSpinBox clamps any value outside 1..kMaxConnections, so the loaded or command-line count
  // cannot leave that range.
  ConnectionsSpin->setRange(1, kMaxConnections);
  ConnectionsSpin->setValue(kDefaultConnections);
  ConnectionsSpin->setToolTip(QStringLiteral("1 to 16; 1: one request"));
  connectionsLabel->setBuddy(ConnectionsSpin);
  httpsRow->addWidget(connectionsLabel);
  httpsRow->addWidget(ConnectionsSpin);
  layout->addLayout(httpsRow);

  auto* proxies = new QHBoxLayout;
  auto* httpColumn = new QVBoxLayout;
  HTTPProxyChkBx = Named(new QCheckBox(QStringLiteral("Use HTTP proxy"), page), "HTTPProxyChkBx");
  httpColumn->addWidget(HTTPProxyChkBx);
  auto* httpGrid = new QGridLayout;
  HTTPProxyHostEdit =
      LabelledEdit(page, httpGrid, 0, QStringLiteral("Proxy host / IP:"), "HTTPProxyHostEdit");
  HTTPProxyPortEdit = LabelledEdit(page, httpGrid, 1, QStringLiteral("Proxy port:"), "HTTPProxyPortEdit");
  HTTPProxyUserEdit = LabelledEdit(page, httpGrid, 2, QStringLiteral("Proxy username:"), "HTTPProxyUserEdit");
  HTTPProxyPassEdit = LabelledEdit(page, httpGrid, 3, QStringLiteral("Proxy password:"), "HTTPProxyPassEdit");
  HTTPProxyPassEdit->setEchoMode(QLineEdit::Password);
  // QWidget::setStyle does not take ownership of the style, so each style is parented to its edit
  // and deleted with it.
  auto* star = new StarPasswordStyle;
  star->setParent(HTTPProxyPassEdit);
  HTTPProxyPassEdit->setStyle(star);
  httpColumn->addLayout(httpGrid);
  httpColumn->addStretch(1);

  auto* ftpColumn = new QVBoxLayout;
  FTPPassiveChkBx = Named(new QCheckBox(QStringLiteral("Passive FTP"), page), "FTPPassiveChkBx");
  ftpColumn->addWidget(FTPPassiveChkBx);
  FTPProxyChkBx = Named(new QCheckBox(QStringLiteral("Use FTP proxy"), page), "FTPProxyChkBx");
  ftpColumn->addWidget(FTPProxyChkBx);
  auto* ftpGrid = new QGridLayout;
  FTPProxyHostEdit = LabelledEdit(page, ftpGrid, 0, QStringLiteral("Proxy host / IP:"), "FTPProxyHostEdit");
  FTPProxyPortEdit = LabelledEdit(page, ftpGrid, 1, QStringLiteral("Proxy port:"), "FTPProxyPortEdit");
  ftpColumn->addLayout(ftpGrid);
  ftpColumn->addStretch(1);

  // The SOCKS proxy carries the connections of every scheme: a column of its own.
  auto* socksColumn = new QVBoxLayout;
  SocksProxyChkBx = Named(new QCheckBox(QStringLiteral("Use SOCKS proxy"), page), "SocksProxyChkBx");
  socksColumn->addWidget(SocksProxyChkBx);
  // The level sits beside the port, so the column is no taller than the HTTP one;
  // the other edits reach under it.
  auto* socksGrid = new QGridLayout;
  // LabelledEdit places the edit in column 1 only. It is taken out again and re-added spanning
  // columns 1 and 2, so host, user and password reach under the level box in column 2.
  const auto socksRow = [&](int row, const QString& caption, const char* name) {
    QLineEdit* edit = LabelledEdit(page, socksGrid, row, caption, name);
    socksGrid->removeWidget(edit);
    socksGrid->addWidget(edit, row, 1, 1, 2);
    return edit;
  };
  SocksProxyHostEdit = socksRow(0, QStringLiteral("Proxy host / IP:"), "SocksProxyHostEdit");
  // The port row is left in column 1, so the level combo box fits beside it in column 2.
  SocksProxyPortEdit = LabelledEdit(page, socksGrid, 1, QStringLiteral("Port, level:"), "SocksProxyPortEdit");
  SocksProxyLevelBox = Named(new QComboBox(page), "SocksProxyLevelBox");
  // The box offers exactly the kSocksLevels entries and starts on kDefaultSocksLevel, before
  // FormCreate loads the stored level.
  for (const char* level : kSocksLevels) SocksProxyLevelBox->addItem(QLatin1String(level));
  SocksProxyLevelBox->setCurrentText(QLatin1String(kDefaultSocksLevel));
  SocksProxyLevelBox->setToolTip(QStringLiteral("SOCKS level"));
  SocksProxyLevelBox->setAccessibleName(QStringLiteral("SOCKS level"));
  socksGrid->addWidget(SocksProxyLevelBox, 1, 2);
  SocksProxyUserEdit = socksRow(2, QStringLiteral("Proxy username:"), "SocksProxyUserEdit");
  SocksProxyPassEdit = socksRow(3, QStringLiteral("Proxy password:"), "SocksProxyPassEdit");
  SocksProxyPassEdit->setEchoMode(QLineEdit::Password);
  auto* socksStar = new StarPasswordStyle;
  socksStar->setParent(SocksProxyPassEdit);
  SocksProxyPassEdit->setStyle(socksStar);
  socksColumn->addLayout(socksGrid);
  socksColumn->addStretch(1);

  // The HTTP, FTP and SOCKS columns get equal stretch with 12-pixel gaps between them.
  proxies->addLayout(httpColumn, 1);
  proxies->addSpacing(12);
  proxies->addLayout(ftpColumn, 1);
  proxies->addSpacing(12);
  proxies->addLayout(socksColumn, 1);
  layout->addLayout(proxies);
  layout->addStretch(1);
}

void TForm1::BuildMenus() {
  m_queueMenu = Named(new QMenu(this), "QMenu");
  Delete2 = Named(m_queueMenu->addAction(QStringLiteral("Delete")), "Delete2");
  Clearlist1 = Named(m_queueMenu->addAction(QStringLiteral("Clear list")), "Clearlist1");
  Loadfromfile1 = Named(m_queueMenu->addAction(QStringLiteral("Load from file")), "Loadfromfile1");

  HistoryMenu = Named(new QMenu(this), "HistoryMenu");
  Delete1 = Named(HistoryMenu->addAction(QStringLiteral("Delete")), "Delete1");
  Clearlist2 = Named(HistoryMenu->addAction(QStringLiteral("Clear list")), "Clearlist2");
  Addtoqueue1 = Named(HistoryMenu->addAction(QStringLiteral("Add to queue")), "Addtoqueue1");
  Copytoclipboard1 = Named(HistoryMenu->addAction(QStringLiteral("Copy to clipboard")), "Copytoclipboard1");
  Openlocalfile1 = Named(HistoryMenu->addAction(QStringLiteral("Open local file")), "Openlocalfile1");

  Popup = Named(new QMenu(this), "Popup");
  Restore1 = Named(Popup->addAction(QStringLiteral("Restore")), "Restore1");
  Exit1 = Named(Popup->addAction(QStringLiteral("Exit")), "Exit1");
  // Restore is marked as the tray menu's default action; the tray double-click is wired separately
  // in FormCreate.
  Popup->setDefaultAction(Restore1);
}

void TForm1::ConnectHandlers() {
  // Each edit's textChanged reaches its write-back handler. textChanged also fires on setText,
  // which FormCreate and ApplyCommandLine rely on to store values.
  const std::pair<QLineEdit*, void (TForm1::*)()> edits[] = {
      {DefaultSaveEdit, &TForm1::DefaultSaveEditChange},
      {ExtProgEdit, &TForm1::ExtProgEditChange},
      {ArgsEdit, &TForm1::ArgsEditChange},
      {HTTPProxyHostEdit, &TForm1::HTTPProxyHostEditChange},
      {HTTPProxyPortEdit, &TForm1::HTTPProxyPortEditChange},
      {HTTPProxyUserEdit, &TForm1::HTTPProxyUserEditChange},
      {HTTPProxyPassEdit, &TForm1::HTTPProxyPassEditChange},
      {FTPProxyHostEdit, &TForm1::FTPProxyHostEditChange},
      {FTPProxyPortEdit, &TForm1::FTPProxyPortEditChange},
      {SocksProxyHostEdit, &TForm1::SocksProxyHostEditChange},
      {SocksProxyPortEdit, &TForm1::SocksProxyPortEditChange},
      {SocksProxyUserEdit, &TForm1::SocksProxyUserEditChange},
      {SocksProxyPassEdit, &TForm1::SocksProxyPassEditChange},
  };
  for (const auto& [edit, handler] : edits) connect(edit, &QLineEdit::textChanged, this, handler);

  const std::pair<QCheckBox*, void (TForm1::*)()> boxes[] = {
      {AutoStartChkBx, &TForm1::AutoStartChkBxClick},
      {ResumeChkBx, &TForm1::ResumeChkBxClick},
      {ExitWhenDoneChkBx, &TForm1::ExitWhenDoneChkBxClick},
      {RunProgChkBx, &TForm1::RunProgChkBxClick},
      {ShutDownChkBx, &TForm1::ShutDownChkBxClick},
      {AskCloseChkBx, &TForm1::AskCloseChkBxClick},
      {HTTPProxyChkBx, &TForm1::HTTPProxyChkBxClick},
      {FTPProxyChkBx, &TForm1::FTPProxyChkBxClick},
      {HttpsChkBx, &TForm1::HttpsChkBxClick},
      {FTPPassiveChkBx, &TForm1::FTPPassiveChkBxClick},
      {ClpMonChkBx, &TForm1::ClpMonChkBxClick},
      {SocksProxyChkBx, &TForm1::SocksProxyChkBxClick},
  };
  // toggled fires only when the state really changes, like a check box's click.
  for (const auto& [box, handler] : boxes) connect(box, &QCheckBox::toggled, this, handler);

  // Like the edits, these fire on programmatic changes, so FormCreate's setCurrentText and
  // setValue store through their handlers.
  connect(SocksProxyLevelBox, &QComboBox::currentTextChanged, this, &TForm1::SocksProxyLevelBoxChange);
  // The value is written back by ConnectionsSpinChange whenever the spin box value changes,
  // whether from the user or from code.
  connect(ConnectionsSpin, &QSpinBox::valueChanged, this, &TForm1::ConnectionsSpinChange);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
  connect(Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
  connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
  connect(UpButton, &QPushButton::clicked, this, &TForm1::UpButtonClick);
  connect(DownButton, &QPushButton::clicked, this, &TForm1::DownButtonClick);

  // Hooked to selection changes rather than mouse clicks, so moving the selection with the
  // keyboard also reaches QListBxClick.
  connect(QListBx->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TForm1::QListBxClick);
  // For a scroll area the requested position is in viewport coordinates, so it is mapped from the
  // viewport, not the view, to place the menu under the pointer.
  connect(QListBx, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { m_queueMenu->popup(QListBx->viewport()->mapToGlobal(pos)); });
  // QMenuPopup runs just before the menu shows, so it can adjust the actions for the current
  // queue.
  connect(m_queueMenu, &QMenu::aboutToShow, this, &TForm1::QMenuPopup);
  connect(Delete2, &QAction::triggered, this, &TForm1::Delete2Click);
  connect(Clearlist1, &QAction::triggered, this, &TForm1::Clearlist1Click);
  connect(Loadfromfile1, &QAction::triggered, this, &TForm1::Loadfromfile1Click);
  // Delete in the queue list goes through eventFilter to QListBxKeyDown.
  QListBx->installEventFilter(this);

  connect(HistoryListView, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { HistoryMenu->popup(HistoryListView->viewport()->mapToGlobal(pos)); });
  connect(HistoryMenu, &QMenu::aboutToShow, this, &TForm1::HistoryMenuPopup);
  connect(Delete1, &QAction::triggered, this, &TForm1::Delete1Click);
  connect(Clearlist2, &QAction::triggered, this, &TForm1::Clearlist2Click);
  connect(Addtoqueue1, &QAction::triggered, this, &TForm1::Addtoqueue1Click);
  connect(Copytoclipboard1, &QAction::triggered, this, &TForm1::Copytoclipboard1Click);
  connect(Openlocalfile1, &QAction::triggered, this, &TForm1::Openlocalfile1Click);
  // An in-place edit of a history URL is reported through DataChanged.
  connect(m_history, &THistoryModel::CaptionEdited, this, &TForm1::DataChanged);
  HistoryListView->installEventFilter(this);

  connect(Restore1, &QAction::triggered, this, &TForm1::Restore1Click);
  connect(Exit1, &QAction::triggered, this, &TForm1::Exit1Click);
}

void TForm1::FormCreate() {
  // 1. The command line waits for the first paint.
  m_firstPaint = true;
  // 2.
  setWindowTitle(WindowCaption());
  QApplication::setApplicationDisplayName(WindowCaption());
  // 3.
  m_tray = new platform::TCoolTrayIcon(this);
  // 4. The settings store is given to the window.
  platform::TRegIniFile& store = *m_deps.settings;
  // 5. Both edges or none; a value that is not an integer leaves the designed place.
  const QString top = store.ReadString(QStringLiteral("Top"), QString());
  const QString left = store.ReadString(QStringLiteral("Left"), QString());
  if (!top.isEmpty() && !left.isEmpty()) {
    bool topOk = false;
    bool leftOk = false;
    const int y = top.toInt(&topOk);
    const int x = left.toInt(&leftOk);
    if (topOk && leftOk) move(x, y);
  }
  // Saved on another screen or at another scale, the place may lie off the
  // screens there are now: the window goes where it can be seen whole.
  QList<QRect> screens;
  for (const QScreen* screen : QGuiApplication::screens()) screens.append(screen->availableGeometry());
  // The window size plus kTitleBarAllowance stands for the whole frame with its title bar, so
  // PlaceOnScreen checks what is really seen.
  const QRect frame(pos().x(), pos().y(), width(), height() + kTitleBarAllowance);
  const QPoint place = PlaceOnScreen(frame, screens);
  // The window moves only when PlaceOnScreen returns a point other than the current one.
  if (place != pos()) move(place);
  // 6.
  m_clipMon = new platform::TBigClipboardMonitor(this);
  // Each clipboard change from the monitor is passed to ClipboardChanged with the monitor itself.
  m_clipMon->OnClipboardChange = [this](platform::TBigClipboardMonitor* monitor) {
    ClipboardChanged(monitor);
  };
  // 7. Filling an edit runs its write-back handler when the text changes.
  // A first start saves into the user's download directory; an empty value
  // stored on purpose stays empty.
  if (!m_deps.firstStartDownloadDir.isEmpty() && !store.ValueExists(QStringLiteral("DefaultDL"))) {
    QDir().mkpath(m_deps.firstStartDownloadDir);
    store.WriteString(QStringLiteral("DefaultDL"), m_deps.firstStartDownloadDir);
  }
  DefaultSaveEdit->setText(store.ReadString(QStringLiteral("DefaultDL"), QString()));
  ExtProgEdit->setText(store.ReadString(QStringLiteral("ExtRunProg"), QString()));
  ArgsEdit->setText(store.ReadString(QStringLiteral("RunArgs"), QString()));
  HTTPProxyHostEdit->setText(store.ReadString(QStringLiteral("HPHost"), QString()));
  HTTPProxyPortEdit->setText(store.ReadString(QStringLiteral("HPPort"), QString()));
  HTTPProxyUserEdit->setText(store.ReadString(QStringLiteral("HPUser"), QString()));
  // The stored password goes through UnprotectProxyPassword before the edit shows it.
  HTTPProxyPassEdit->setText(UnprotectProxyPassword(store.ReadString(QStringLiteral("HPPass"), QString())));
  FTPProxyHostEdit->setText(store.ReadString(QStringLiteral("FTPPHost"), QString()));
  FTPProxyPortEdit->setText(store.ReadString(QStringLiteral("FTPPPort"), QString()));
  // The SOCKS proxy; a level that is not one of the offered ones reads as the default.
  SocksProxyHostEdit->setText(store.ReadString(QStringLiteral("SPHost"), QString()));
  SocksProxyPortEdit->setText(store.ReadString(QStringLiteral("SPPort"), QString()));
  // A stored level that SocksLevelFromText rejects, such as "6", shows as kDefaultSocksLevel
  // instead.
  SocksProxyLevelBox->setCurrentText(
      QString::fromLatin1(SocksLevelFromText(store.ReadString(QStringLiteral("SPLevel"), QString()))
                              .value_or(kDefaultSocksLevel)));
  // The stored text goes through ParseConnections; the spin box range then bounds the result.
  ConnectionsSpin->setValue(
      ParseConnections(store.ReadString(QLatin1String(kConnectionsSetting), QString())));
  SocksProxyUserEdit->setText(store.ReadString(QStringLiteral("SPUser"), QString()));
  SocksProxyPassEdit->setText(UnprotectProxyPassword(store.ReadString(QStringLiteral("SPPass"), QString())));
  // 8. Only the exact "True" is on; setting a box runs its handler when the state changes.
  const std::pair<const char*, QCheckBox*> switches[] = {
      {"PopUpDialog", AutoStartChkBx}, {"AutoResume", ResumeChkBx},     {"AutoExit", ExitWhenDoneChkBx},
      {"RunProg", RunProgChkBx},       {"ShutDown", ShutDownChkBx},     {"AskClose", AskCloseChkBx},
      {"HTTPProxy", HTTPProxyChkBx},   {"FTPProxy", FTPProxyChkBx},     {"ClpMon", ClpMonChkBx},
      {"HTTPS", HttpsChkBx},           {"FTPPassive", FTPPassiveChkBx}, {"SocksProxy", SocksProxyChkBx},
  };
  // PopUpDialog and FTPPassive default to "True" when unset; the other switches default to
  // "False". The comparison is exact, so a stored "true" reads as off.
  for (const auto& [name, box] : switches) {
    const bool onByDefault = QLatin1String(name) == QLatin1String("PopUpDialog") ||
                             QLatin1String(name) == QLatin1String("FTPPassive");
    const QString fallback = onByDefault ? QStringLiteral("True") : QStringLiteral("False");
    box->setChecked(store.ReadString(QLatin1String(name), fallback) == QLatin1String("True"));
  }
  // ClpMonChkBxClick has set the monitor when the box changed; an unchanged box is off,
  // like the monitor.
  // 9.
  m_driver->CurrentDownload.LocalPath.clear();
  // 10.
  m_userAgent = BuildUserAgent(OSVersionText());
  // The user agent is built from the OS version text and given to the driver as UTF-8 bytes.
  m_driver->SetUserAgent(BuildUserAgent(OSVersionText()).toUtf8());
  // 11.
  m_driver->CurrentDownload.ExpectedSize = 0;
  m_driver->CurrentDownload.ElapsedSeconds = 0;
  m_driver->CurrentDownload.Resuming = false;
  m_driver->CurrentDownload.InProgress = false;
  m_driver->CurrentDownload.QueueRunning = false;
  m_driver->ClearUrl();
  // 12.
  ReadQueueFile();
  // 13.
  const QString historyFile = DataFileToRead(kHistoryFileName);
  if (QFileInfo::exists(historyFile)) {
    QString error;
    if (!LoadListView(HistoryListView, historyFile, &error)) m_deps.dialogs->ShowError(error);
  }
  // 14.
  m_tray->SetHint(IdleTrayHint());
  m_tray->SetMinimizeToTray(true);
  m_tray->OnDblClick = [this](platform::TCoolTrayIcon* tray) { TrayDblClick(tray); };
  m_tray->SetPopupMenu(Popup);
  // The program's own icon, for the window and the tray. It goes in before the
  // icon is shown, so the tray never shows an empty one.
  // The application's icon is drawn once at start; a window made without one draws its own.
  QIcon icon = QApplication::windowIcon();
  // The icon falls back in order: the application icon, then ProgramIcon, then the style's
  // down-arrow icon.
  if (icon.isNull()) icon = ProgramIcon();
  if (icon.isNull()) icon = style()->standardIcon(QStyle::SP_ArrowDown);
  setWindowIcon(icon);
  m_tray->SetIcon(icon);
  // The tray icon is made visible only after SetIcon, so it never appears empty.
  m_tray->SetIconVisible(true);
}

// The queue, extras and history paths are always in dataDir, which is where these files are
// written.
QString TForm1::QueueFilePath() const { return QDir(m_deps.dataDir).filePath(QLatin1String(kQueueFileName)); }

QString TForm1::ExtrasFilePath() const {
  return QDir(m_deps.dataDir).filePath(QLatin1String(kExtrasFileName));
}

QString TForm1::HistoryFilePath() const {
  return QDir(m_deps.dataDir).filePath(QLatin1String(kHistoryFileName));
}

// Returns the dataDir path when there is no second directory or the file exists there. Otherwise
// it returns the readAlsoDataDir copy if that exists, else still the dataDir path. For example,
// with history only in readAlsoDataDir, that copy is read.
QString TForm1::DataFileToRead(const char* name) const {
  const QString own = QDir(m_deps.dataDir).filePath(QLatin1String(name));
  if (m_deps.readAlsoDataDir.isEmpty() || QFileInfo::exists(own)) return own;
  const QString other = QDir(m_deps.readAlsoDataDir).filePath(QLatin1String(name));
  return QFileInfo::exists(other) ? other : own;
}

void TForm1::paintEvent(QPaintEvent* event) {
  QMainWindow::paintEvent(event);
  // FormPaint runs after each paint; it posts the command-line pass only while m_firstPaint is
  // set, and ProcessCommandLine clears that flag.
  FormPaint();
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Outside a dialog a push button lets Enter pass up to here. A focused button
    // uses it as it uses Space: it is pressed.
    auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
    // The focused button must be enabled and belong to this window; a button in another window
    // does not take this Enter.
    if (focused && focused->window() == this && focused->isEnabled()) {
      event->accept();
      focused->click();
      return;
    }
    // "Add URL" is the default button: Enter that no control used clicks it while
    // the "Queue" page shows.
    if (PageControl1->currentIndex() == 0) {
      event->accept();
      Button6->click();
      return;
    }
  }
  QMainWindow::keyPressEvent(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Delete in either list is handed to its key handler and consumed, so the view itself does not
    // also act on the key. All other events go on to QMainWindow.
    if (watched == QListBx && key == Qt::Key_Delete) {
      QListBxKeyDown(key);
      return true;
    }
    if (watched == HistoryListView && key == Qt::Key_Delete) {
      HistoryListViewKeyDown(key);
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace app
