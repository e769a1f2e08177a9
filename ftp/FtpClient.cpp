// TFtpClient: the blocking calls over the engine.
#include <thread>

#include "ftp/FtpCli.h"
#include "platform/MessageWait.h"

namespace ftp {

TFtpClient::TFtpClient(QObject* parent) : TCustomFtpCli(parent) {}

TFtpClient::TFtpClient(std::unique_ptr<platform::TWSocket> control, std::unique_ptr<platform::TWSocket> data,
                       QObject* parent)
    : TCustomFtpCli(std::move(control), std::move(data), parent) {}

// Each blocking call starts the matching asynchronous operation, then pumps messages until the
// engine is ready; true means the request result was 0.
bool TFtpClient::FileSize() { return RunBlocking(&TCustomFtpCli::FileSizeAsync); }

bool TFtpClient::TypedFileSize() { return RunBlocking(&TCustomFtpCli::TypedFileSizeAsync); }

bool TFtpClient::Receive() { return RunBlocking(&TCustomFtpCli::ReceiveAsync); }

bool TFtpClient::RestartGet() { return RunBlocking(&TCustomFtpCli::RestartGetAsync); }

bool TFtpClient::Abort() { return RunBlocking(&TCustomFtpCli::Abort); }

// The alive token is taken first because the operation, or a handler it triggers, may destroy the
// client; an exception gives false without waiting.
bool TFtpClient::RunBlocking(void (TCustomFtpCli::*operation)()) {
  const std::shared_ptr<bool> alive = AliveToken();
  try {
    (this->*operation)();
  } catch (const std::exception&) {
    return false;
  }
  if (!*alive) return false;
  return WaitForDone();
}

bool TFtpClient::WaitForDone() {
  const std::shared_ptr<bool> alive = AliveToken();
  // With m_timeout 30 the deadline lies 30000 ms after the current tick.
  m_deadline = platform::TickCountMs() + std::int64_t{m_timeout} * 1000;
  for (;;) {
    if (State() == TFtpState::ftpStateReady || State() == TFtpState::ftpStateStepReady) {
      return RequestResult() == 0;
    }
    if (Options() & ftpWaitUsingSleep) {
      std::this_thread::yield();
    } else {
      platform::WaitForMessage(1000);
    }
    platform::ProcessAllPending();
    // A handler run meanwhile may have destroyed the client.
    if (!*alive) return false;
    if (State() == TFtpState::ftpStateReady || State() == TFtpState::ftpStateStepReady) continue;
    if (platform::IsTerminating()) break;
    // A timeout below 1 means no deadline: only readiness or termination ends the wait.
    if (m_timeout < 1) continue;
    if (platform::TickCountMs() > m_deadline) break;
  }
  // Reaching here means timeout or termination, so the operation is aborted and recorded as 426.
  TCustomFtpCli::Abort();
  SetFailure(426, "426 Timeout");
  return false;
}

bool TFtpClient::Progress() {
  const bool go = TCustomFtpCli::Progress();
  // Each progress report restarts the deadline, so only a stalled transfer times out.
  if (m_timeout > 0) m_deadline = platform::TickCountMs() + std::int64_t{m_timeout} * 1000;
  return go;
}

}  // namespace ftp
