#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackAcceptor.h"

namespace testsupport {

// What every scripted session holds: its descriptor, its script, whether it
// has ended and the thread that serves it. A server's session type adds what
// it records.
template <class ScriptType>
struct ScriptedSession {
  using Script = ScriptType;
  int fd = -1;
  Script script;
  bool done = false;
  std::thread thread;
};

// The session runner of the scripted loopback servers: it accepts
// connections on 127.0.0.1, serves each on a thread of its own with the next
// script in the order they were added (a default script when none is left),
// and keeps what tests ask about: how many came, when each ended, and the
// failures noted while serving. `serve` runs on the session's thread, owns
// its descriptor and calls Finish when the session ends.
template <class Session>
class ScriptedSessions {
 public:
  using Script = typename Session::Script;

  explicit ScriptedSessions(std::function<void(Session*)> serve) : m_serve(std::move(serve)) {
    m_acceptor = std::make_unique<LoopbackAcceptor>([this](int fd) { Accepted(fd); });
  }
  // Stops accepting, wakes every wait and joins every session's thread.
  ~ScriptedSessions() { Stop(); }
  ScriptedSessions(const ScriptedSessions&) = delete;
  ScriptedSessions& operator=(const ScriptedSessions&) = delete;

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping) return;
      m_stopping = true;
    }
    m_acceptor->Stop();
    for (auto& session : m_sessions) {
      if (session->thread.joinable()) session->thread.join();
    }
  }

  int Port() const { return m_acceptor->Port(); }
  const LoopbackAcceptor& Acceptor() const { return *m_acceptor; }
  // Guards every field of a session that its thread and the tests share.
  std::mutex& Mutex() const { return m_mutex; }

  void AddScript(Script script) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts.push_back(std::move(script));
  }
  int Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_sessions.size());
  }
  bool WaitForCount(int count, int waitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(waitMs),
                              [&] { return static_cast<int>(m_sessions.size()) >= count; });
  }
  // Waits up to waitMs for session `index` to end, then gives read(session)
  // under the lock, or read(nullptr) when there is no such session.
  template <class Read>
  auto Inspect(int index, int waitMs, Read read) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto i = static_cast<std::size_t>(index);
    m_changed.wait_for(lock, std::chrono::milliseconds(waitMs),
                       [&] { return i < m_sessions.size() && m_sessions[i]->done; });
    return read(i < m_sessions.size() ? static_cast<const Session*>(m_sessions[i].get()) : nullptr);
  }
  // Every session under the lock, in the order they were accepted.
  template <class Visit>
  void ForEach(Visit visit) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& session : m_sessions) visit(*session);
  }

  void Note(const std::string& failure) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failures += failure + "\n";
  }
  std::string Failures() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failures;
  }
  // The session has ended (its descriptors are closed).
  void Finish(Session* session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    session->done = true;
    m_changed.notify_all();
  }

 private:
  void Accepted(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) {
      ::close(fd);
      return;
    }
    auto session = std::make_unique<Session>();
    session->fd = fd;
    if (m_nextScript < m_scripts.size()) session->script = m_scripts[m_nextScript++];
    Session* raw = session.get();
    m_sessions.push_back(std::move(session));
    raw->thread = std::thread([this, raw] { m_serve(raw); });
    m_changed.notify_all();
  }

  std::function<void(Session*)> m_serve;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Script> m_scripts;
  std::size_t m_nextScript = 0;
  std::vector<std::unique_ptr<Session>> m_sessions;
  std::string m_failures;
  bool m_stopping = false;
  std::unique_ptr<LoopbackAcceptor> m_acceptor;  // last: it calls Accepted from its thread
};

}  // namespace testsupport
