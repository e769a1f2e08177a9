// A separate program: the application stays marked as terminating once asked.
#include <gtest/gtest.h>

#include <QTimer>

#include "http/HttpProt.h"
#include "platform/MessageWait.h"
#include "tests/support/ScriptedServer.h"

namespace http {
namespace {

using testsupport::ScriptedServer;
using testsupport::ScriptStep;

TEST(HttpCliTerminateTest, TerminatingDuringGetAbortsIt) {
  ScriptedServer server;
  server.AddConnection({ScriptStep::ExpectHead(), ScriptStep::Sleep(3000), ScriptStep::CloseGracefully()});
  THttpCli cli;
  cli.SetName("HTTP");
  int done = 0;
  int err = -1;
  cli.OnRequestDone = [&](THttpCli*, THttpRequest, int e) {
    ++done;
    err = e;
  };
  cli.OnHeaderBegin = [](THttpCli*) {};
  cli.SetURL("http://127.0.0.1:" + QByteArray::number(server.Port()) + "/");
  // Posted before Get, so it can only run while Get's blocking wait handles events; by then the
  // server is in its three-second pause and the request is still open.
  QTimer::singleShot(200, [] { platform::RequestTerminate(); });
  try {
    cli.Get();
    ADD_FAILURE() << "no exception";
  } catch (const EHttpException& e) {
    EXPECT_STREQ(e.what(), "Connection aborted on request");
    // Asking the application to terminate ends the open request as an abort: Get throws the abort
    // text with code 404, and OnRequestDone, checked below, carries httperrAborted.
    EXPECT_EQ(e.ErrorCode(), 404);
  }
  EXPECT_EQ(done, 1);  // fired before Get raised
  EXPECT_EQ(err, httperrAborted);
  // The client is ready again, although the server has not yet closed its side.
  EXPECT_EQ(cli.State(), THttpCliState::httpReady);
}

}  // namespace
}  // namespace http
