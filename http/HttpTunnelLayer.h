#pragma once

#include <QByteArray>
#include <QList>

#include <functional>

#include "http/HttpResponseReader.h"
#include "platform/net/SocketLayer.h"

namespace http {

// Codes with which a tunnel's setup ends. The client that handed the layer
// in turns each into its own outcome; none is ever shown.
constexpr int kTunnelRefused = 14101;    // the client has recorded why the request fails
constexpr int kTunnelReconnect = 14102;  // CONNECT again, on a new connection
constexpr int kTunnelClosed = 14103;     // the proxy's connection ended before the tunnel opened

// A tunnel through an HTTP proxy: a CONNECT to the server, answered with the
// proxy's credentials on the same connection where the proxy asks for them,
// set up over the TCP (or SOCKS) layers and below TLS. What to send and what
// an answer means is the owner's: the layer sends, reads the answer with the
// response reader, and reads past the body of an answer after which the next
// CONNECT goes on the same connection.
class THttpTunnelLayer : public platform::TSocketLayer {
 public:
  enum class TVerdict {
    Open,       // the tunnel stands
    Again,      // the next CONNECT goes on this connection, after this answer's body
    Reconnect,  // the next CONNECT goes on a new connection
    Refused,    // the request fails
  };
  struct THooks {
    std::function<QByteArray()> request;  // the CONNECT request to send now
    // The proxy's answer: its header lines, trimmed, and the reader that read them.
    std::function<TVerdict(const QList<QByteArray>& header, const THttpResponseReader& reader)> answered;
    std::function<void()> tooLarge;         // the answer's header passed its bound
    std::function<void(int error)> closed;  // 0 or the errno with which the connection ended
    std::function<void()> lost;             // the proxy dropped the connection kept for the next CONNECT
    std::function<void()> activity;         // bytes arrived
  };
  // The header of the proxy's answer has at most this many bytes.
  static constexpr int kMaxAnswerHeaderBytes = 8190;

  explicit THttpTunnelLayer(THooks hooks) : m_hooks(std::move(hooks)) {}

  TSetup Setup() override;

 private:
  enum class TPhase { Send, Answer, SkipBody };

  bool PushOutput();
  // The bytes read go through the reader; Done, Failed or WantRead (read on).
  TSetup ReadAnswer(const char* data, std::int64_t len);
  TSetup Fail(int code);

  THooks m_hooks;
  TPhase m_phase = TPhase::Send;
  QByteArray m_output;
  THttpResponseReader m_reader;
  QList<QByteArray> m_header;
  bool m_kept = false;  // this connection carries a CONNECT after a 407
};

}  // namespace http
