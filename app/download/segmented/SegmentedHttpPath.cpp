// One HTTP item over several connections: the probe, the parts handed out and
// taken over, the target written at offsets, the state file and the outcome.
#include "app/download/segmented/SegmentedHttpPath.h"

#include <algorithm>
#include <utility>

#include "app/download/DownloadDriver.h"
#include "app/download/HttpOutcome.h"
#include "app/download/segmented/SegmentConnection.h"
#include "http/ContentRangeCheck.h"
#include "http/HttpHeaderParser.h"
#include "http/HttpProt.h"
#include "platform/MessageWait.h"

namespace app {

using Kind = DriverProgress::Kind;

// One per connection of the plan; `index` is the plan's connection number given to Take, Busy,
// Drop and Write. `state` goes Idle to Running in StartRequest, Running to Stopping when this code
// aborts on purpose, and to Dead once given up. The callbacks hold a raw pointer to it, which
// stays valid while m_connections owns it; Finish clears that vector only after every request has
// ended.
struct SegmentedHttpPath::Connection {
  using State = SegmentConnectionState;
  int index = 0;
  std::unique_ptr<http::THttpCli> client;
  State state = State::Idle;
  SegmentRange range;
  bool fitted = false;  // the answer carries exactly the range asked for
};

// Names match without regard to case. The first ETag returns at once wherever it stands, and only
// the first Last-Modified is kept. For "Last-Modified: X" followed by "ETag: \"a\"" the result is
// "\"a\"", quotes kept, since only white space is trimmed. Lines with no colon or a colon at the
// start are skipped.
QByteArray DocumentValidator(const QList<QByteArray>& headerLines) {
  QByteArray lastModified;
  for (const QByteArray& line : headerLines) {
    const int colon = line.indexOf(':');
    if (colon <= 0) continue;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "etag") return value;
    if (name == "last-modified" && lastModified.isEmpty()) lastModified = value;
  }
  return lastModified;
}

SegmentedHttpPath::SegmentedHttpPath(DownloadDriver& driver, std::function<void(http::THttpCli*)> configure)
    : m_driver(driver),
      m_item(driver.CurrentDownload),
      m_configure(std::move(configure)),
      m_target(driver, {"Failed: ", "200 - Downloaded successfully", "206 - Resumed successfully"}) {}

SegmentedHttpPath::~SegmentedHttpPath() = default;

SegmentedHttpPath::Result SegmentedHttpPath::Run(std::int64_t size, const QByteArray& validator,
                                                 int connections,
                                                 const std::optional<SegmentState>& continued) {
  // Every per-run flag and the connections are reset, so one object can run item after item.
  m_phase = Phase::Probing;
  m_aborted = false;
  m_fallBack = false;
  m_writeFailed = false;
  m_failure.clear();
  m_removeHead = true;
  m_connections.clear();
  // Begin fails when the parts of `continued` do not fit `size`. Nothing has been opened yet, so
  // the one-request path can take the item.
  if (!m_target.Begin(m_item.LocalPath, size, validator, SegmentStateUrlKey(m_item.Url), connections,
                      m_minPartSize, continued))
    return Result::FallBack;
  SegmentPlan& plan = m_target.Plan();
  // The bytes an earlier run left, so Received counts only what this run writes.
  m_startDone = plan.Done();

  // As many clients as the plan holds connections, which can be fewer than `connections`.
  for (int i = 0; i < plan.Connections(); ++i) {
    auto c = std::make_unique<Connection>();
    c->index = i;
    c->client = std::make_unique<http::THttpCli>();
    c->client->SetName("HTTP" + QByteArray::number(i + 1));
    m_configure(c->client.get());
    // The raw pointer lets each callback reach its own connection without owning it.
    Connection* raw = c.get();
    c->client->OnDocBegin = [this, raw](http::THttpCli*) { DocBegin(*raw); };
    c->client->OnDocData = [this, raw](http::THttpCli*, const char* data, std::int64_t len) {
      DocData(*raw, data, len);
    };
    c->client->OnRequestDone = [this, raw](http::THttpCli*, http::THttpRequest, int) { RequestDone(*raw); };
    m_connections.push_back(std::move(c));
  }

  m_active = true;
  m_item.Resuming = m_target.Continued();
  m_item.ResumeOffset = m_startDone;
  m_item.ExpectedSize = size;
  m_driver.Progress(Kind::TransferStarted);
  m_driver.Progress(Kind::SizeKnown, size);
  // A continued run reports the bytes already in the file, so the progress starts from there.
  if (m_target.Continued()) m_driver.Progress(Kind::Received, plan.Done());

  // The probe: one range first, so that a server without ranges costs one request.
  if (const std::optional<SegmentRange> range = plan.Take(0)) {
    // Only connection 0 asks at first. The others stay Idle until DocBegin sets Running, and then
    // HandOutParts feeds them.
    StartRequest(*m_connections[0], *range);
  } else if (plan.Complete() && OpenTarget()) {
    m_phase = Phase::Running;
  }
  while (true) {
    if (plan.Complete() && m_phase == Phase::Running) break;
    if (m_phase == Phase::Done && !AnyTransferRunning(m_connections)) break;
    // First: the part of a connection given up goes out at once, before the run looks for work left.
    if (m_phase == Phase::Running && !m_aborted) HandOutParts();
    // Nothing can move on: no request runs and no idle connection waits for its client. While
    // Probing, AnyWaitingForReady is false, so an ended probe ends the loop.
    if (!AnyTransferRunning(m_connections) && !AnyWaitingForReady()) break;
    platform::WaitForMessage(50);
    platform::ProcessAllPending();
  }
  return Finish();
}

// True only while Running and not aborted, for an idle connection whose client has not yet
// returned to httpReady after its last request.
bool SegmentedHttpPath::AnyWaitingForReady() const {
  if (m_phase != Phase::Running || m_aborted) return false;
  return std::any_of(m_connections.begin(), m_connections.end(), [](const std::unique_ptr<Connection>& c) {
    return c->state == Connection::State::Idle && c->client->State() != http::THttpCliState::httpReady;
  });
}

// SegmentRange's end is exclusive and the header's is inclusive. From 0 to 1000 asks for bytes
// 0-999. With no receive stream, the body reaches the file only through OnDocData.
void SegmentedHttpPath::StartRequest(Connection& c, const SegmentRange& range) {
  c.range = range;
  c.fitted = false;
  c.state = Connection::State::Running;
  http::THttpCli& client = *c.client;
  client.SetURL(m_item.Url);
  client.SetContentRangeBegin(QByteArray::number(range.from));
  client.SetContentRangeEnd(QByteArray::number(range.to - 1));
  client.SetRcvdStream(nullptr);
  try {
    client.GetAsync();
  } catch (const std::exception& e) {
    // A request that cannot start gives its part back to the plan at once.
    GiveUp(c, QByteArray("Failed: ") + e.what());
  }
}

// Only idle connections with a ready client get work. Take returns nothing once no part is left to
// give or split.
void SegmentedHttpPath::HandOutParts() {
  for (const std::unique_ptr<Connection>& c : m_connections) {
    if (c->state != Connection::State::Idle) continue;
    if (c->client->State() != http::THttpCliState::httpReady) continue;
    if (const std::optional<SegmentRange> range = m_target.Plan().Take(c->index)) StartRequest(*c, *range);
  }
}

void SegmentedHttpPath::DocBegin(Connection& c) {
  // `fitted` makes the check run once per request. A relocation's later answer comes back here
  // with `fitted` still false.
  if (c.state != Connection::State::Running || c.fitted) return;
  http::THttpCli& client = *c.client;
  const int status = client.StatusCode();
  // Error pages and the bodies of relocations are no part of the file.
  if (status != 200 && status != 206) return;
  if (client.LocationChangePending()) return;
  // Checks the status, Content-Range and Content-Length against the inclusive range and the plan's
  // size.
  const http::RangeAnswer answer =
      http::RangeAnswerFits(c.range.from, c.range.to - 1, m_target.Plan().Size(), status,
                            client.ContentRange(), client.ContentLength());
  if (answer.fits) {
    c.fitted = true;
    if (m_phase == Phase::Probing) {
      // The first fitting answer creates or opens the file. If that fails, Open has set m_failure
      // and the run ends with it.
      if (!OpenTarget()) {
        m_phase = Phase::Done;
        client.Abort();
        return;
      }
      m_phase = Phase::Running;
    }
    return;
  }
  if (m_phase == Phase::Probing) {
    // The server gives no such ranges: the item goes the one-request way.
    m_fallBack = true;
    m_phase = Phase::Done;
    // Stopping makes RequestDone mark it Dead, since with m_fallBack set no part follows.
    c.state = Connection::State::Stopping;
    client.Abort();
    return;
  }
  // A later connection whose answer does not fit is given up. Its part goes back to the plan for
  // the others.
  GiveUp(c, "Failed: " + answer.reason);
}

void SegmentedHttpPath::DocData(Connection& c, const char* data, std::int64_t len) {
  // Bytes before a fitting answer, after a stop, or before the file opens are dropped.
  if (c.state != Connection::State::Running || !c.fitted || !m_target.IsOpen()) return;
  // Write keeps only what fits the part's room and can return fewer bytes than `len`.
  if (m_target.Write(c.index, data, len, m_failure) == SegmentedTarget::kWriteFailed) {
    m_removeHead = true;
    m_writeFailed = true;
    m_phase = Phase::Done;
    // A failed write ends the whole item, not just this connection. m_failure already holds the
    // write's text.
    AbortAll();
    return;
  }
  // Busy turns false once the part's last byte is recorded.
  if (!m_target.Plan().Busy(c.index)) {
    // Its part is complete; the server may go on with bytes another connection fetches.
    c.state = Connection::State::Stopping;
    c.client->Abort();
  }
}

void SegmentedHttpPath::RequestDone(Connection& c) {
  switch (c.state) {
    case Connection::State::Stopping:
      // After a deliberate stop, the connection becomes Idle to take the next part once its client
      // is ready, or Dead after a fall back.
      c.state = m_fallBack ? Connection::State::Dead : Connection::State::Idle;
      return;
    case Connection::State::Running:
      if (m_phase == Phase::Probing && !m_aborted) {
        // The probe ended without a fitting answer: no part is written, the
        // one-request path takes the item and reports what the server says.
        m_fallBack = true;
        m_phase = Phase::Done;
        c.state = Connection::State::Dead;
        // Drop returns the probe's part, so the plan shows nothing in progress.
        m_target.Plan().Drop(c.index);
        return;
      }
      // A Running request that ends short of its part's end is given up. Its text comes from what
      // the server answered.
      GiveUp(c, FailureTextOf(c));
      return;
    case Connection::State::Idle:
    case Connection::State::Dead:
      return;
  }
}

void SegmentedHttpPath::GiveUp(Connection& c, const QByteArray& why) {
  // The part goes back to the plan only if it is still in progress, so a complete part is never
  // handed out again.
  if (m_target.Plan().Busy(c.index)) m_target.Plan().Drop(c.index);
  const bool wasRequesting = c.state == Connection::State::Running;
  c.state = Connection::State::Dead;
  // After an interrupt or a failed write, their own text stays the item's outcome.
  if (!m_aborted && !m_writeFailed) m_failure = why;
  // Only a client still inside a request is aborted.
  if (wasRequesting && c.client->State() != http::THttpCliState::httpReady) c.client->Abort();
}

QByteArray SegmentedHttpPath::FailureTextOf(Connection& c) const {
  http::THttpCli& client = *c.client;
  HttpRequestResult r;
  r.status = client.StatusCode();
  r.reason = client.ReasonPhrase();
  r.contentLength = client.ContentLength();
  r.received = client.RcvdCount();
  r.progress = client.ResponseProgress();
  r.chunked = http::TransferFraming(client.TransferEncoding()) == http::TTransferFraming::tfChunked;
  r.idleTimeoutMs = client.IdleTimeoutMs();
  // The connection was still Running, so the server's end came before the part's end. The response
  // counts as a cut body, and DecideHttpOutcome reports it as short.
  if (r.progress == http::THttpResponseProgress::hrpComplete && (r.status == 200 || r.status == 206))
    r.progress = http::THttpResponseProgress::hrpBody;  // complete for the server, short of the part
  return DecideHttpOutcome(r).text;
}

bool SegmentedHttpPath::OpenTarget() { return m_target.Open(m_failure); }

void SegmentedHttpPath::Interrupt() {
  // The flag comes first: callbacks the aborts raise then record no failure text and start no fall
  // back.
  m_aborted = true;
  AbortAll();
}

void SegmentedHttpPath::AbortAll() {
  for (const std::unique_ptr<Connection>& c : m_connections) {
    // Idle and Dead connections have no request to end, and ready clients are left alone.
    if (c->state == Connection::State::Running || c->state == Connection::State::Stopping) {
      if (c->client->State() != http::THttpCliState::httpReady) c->client->Abort();
    }
  }
}

SegmentedHttpPath::Result SegmentedHttpPath::Finish() {
  // Every request ends before its client goes: no notice may reach a deleted one.
  for (const std::unique_ptr<Connection>& c : m_connections)
    if (c->client->State() != http::THttpCliState::httpReady) c->client->Abort();
  // Lets the abort notices arrive while every connection still exists.
  platform::ProcessAllPending();
  m_connections.clear();
  m_active = false;
  // The saver thread is joined and its descriptor closed before the file is finished or kept.
  m_target.EndSaves();
  // The fall back counts only if the target never opened, so nothing was written.
  if (m_fallBack && !m_target.IsOpen()) return Result::FallBack;

  // Completion needs every part, an open file, no failed write and no interrupt.
  if (m_target.Plan().Complete() && m_target.IsOpen() && !m_writeFailed && !m_aborted) {
    m_target.EndComplete();
    return Result::Ended;
  }
  // Keeps the parts in the state file, or removes a file nothing reached.
  m_target.EndIncomplete();
  if (m_aborted) {
    // Ends the entry with false, where a failure passes m_removeHead.
    m_driver.Record(FailedText(404, kAbortedReason));
    m_driver.Progress(Kind::Idle);
    m_driver.EndItem(false);
    return Result::Ended;
  }
  // A generic text when no connection left one.
  m_driver.Record(m_failure.isEmpty() ? QByteArray("Failed: the download ended incomplete") : m_failure);
  m_driver.Progress(Kind::Idle);
  m_driver.EndItem(m_removeHead);
  return Result::Ended;
}

}  // namespace app
