// The driver's rules for an HTTP item: outcome texts, the check of partial
// answers, and what becomes of the target file.
#include "app/download/HttpOutcome.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using http::THttpResponseProgress;

HttpRequestResult Result(int status, THttpResponseProgress progress, std::int64_t received = 0,
                         std::int64_t length = -1) {
  HttpRequestResult r;
  r.status = status;
  r.reason = status == 200 ? "OK" : status == 206 ? "Partial Content" : "Not Found";
  r.progress = progress;
  r.received = received;
  r.contentLength = length;
  return r;
}

TEST(HttpOutcome, TextsSuccessAndRemoval) {
  struct Case {
    const char* name;
    HttpRequestResult result;
    const char* text;
    bool success;
    bool removeHead;
  };
  const auto with = [](HttpRequestResult r, auto change) {
    change(r);
    return r;
  };
  const Case cases[] = {
      {"whole 200", Result(200, THttpResponseProgress::hrpComplete, 5, 5), "200 - Downloaded successfully",
       true, true},
      {"whole 206", Result(206, THttpResponseProgress::hrpComplete, 5, 5), "206 - Resumed successfully", true,
       true},
      {"length not reached", Result(200, THttpResponseProgress::hrpBody, 400, 1000),
       "Failed: 200 incomplete download, received 400 of 1000 bytes", false, true},
      {"chunked cut", with(Result(200, THttpResponseProgress::hrpBody, 5), [](auto& r) { r.chunked = true; }),
       "Failed: 200 incomplete download, the body ended before its last chunk, received 5 bytes", false,
       true},
      {"reset", with(Result(200, THttpResponseProgress::hrpBody, 7), [](auto& r) { r.errCode = 104; }),
       "Failed: 200 incomplete download, Connection reset by peer (Error #104), received 7 bytes", false,
       true},
      {"idle",
       with(Result(200, THttpResponseProgress::hrpBody, 5, 100),
            [](auto& r) {
              r.errCode = http::httperrIdleTimeout;
              r.idleTimeoutMs = 60000;
            }),
       "Failed: 200 incomplete download, no data for 60 seconds, received 5 of 100 bytes", false, true},
      {"header cut", Result(200, THttpResponseProgress::hrpHeader),
       "Failed: 200 incomplete download, the response header was cut short", false, true},
      {"server error", Result(404, THttpResponseProgress::hrpComplete), "Failed: 404 Not Found", false, true},
      {"write failure",
       with(Result(0, THttpResponseProgress::hrpBody),
            [](auto& r) {
              r.errCode = http::httperrStreamWrite;
              r.writeError = "No space left on device";
            }),
       "Failed: cannot write the local file (No space left on device)", false, true},
      {"our abort",
       with(Result(404, THttpResponseProgress::hrpBody),
            [](auto& r) {
              r.reason = kAbortedReason;
              r.abortedByUs = true;
            }),
       "Failed: 404 Connection aborted on request", false, false},
      {"the server's text of our abort",
       with(Result(404, THttpResponseProgress::hrpComplete), [](auto& r) { r.reason = kAbortedReason; }),
       "Failed: 404 Connection aborted on request", false, true},
      {"rejected answer",
       with(Result(206, THttpResponseProgress::hrpBody),
            [](auto& r) { r.rejected = "Failed: 206 wrong range"; }),
       "Failed: 206 wrong range", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ItemOutcome outcome = DecideHttpOutcome(c.result);
    EXPECT_EQ(outcome.text, QByteArray(c.text));
    EXPECT_EQ(outcome.success, c.success);
    EXPECT_EQ(outcome.removeHead, c.removeHead);
  }
}

TEST(HttpOutcome, PartialAnswersMustContinueTheFile) {
  struct Case {
    int status;
    bool resuming;
    const char* range;
    std::int64_t length;
    const char* problem;  // "" when the answer may be written
  };
  const Case cases[] = {
      {200, false, "", 30, ""},
      {200, true, "", 30, ""},  // the whole document: the file starts anew
      {206, true, "bytes 10-29/30", 20, ""},
      {206, true, "bytes 10-29/*", -1, ""},
      {206, true, "bytes 0-29/30", 30,
       "Failed: 206 wrong range, asked for bytes 10-29/30, got \"bytes 0-29/30\""},
      {206, true, "bytes 10-19/30", 10,
       "Failed: 206 wrong range, asked for bytes 10-29/30, got \"bytes 10-19/30\""},
      {206, true, "bytes 10-39/40", 30,
       "Failed: 206 wrong range, asked for bytes 10-29/30, got \"bytes 10-39/40\""},
      {206, true, "", 20, "Failed: 206 wrong range, asked for bytes 10-29/30, got no Content-Range"},
      {206, true, "bytes 10-29/30", 25,
       "Failed: 206 Content-Length 25 does not fit the range bytes 10-29/30"},
      {206, false, "bytes 10-29/30", 20, "Failed: 206 partial content that was not asked for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    EXPECT_EQ(PartialAnswerProblem(c.status, c.resuming, 10, 30, c.range, c.length), QByteArray(c.problem));
  }
}

TEST(HttpOutcome, OnlyWhatTheRequestCreatedOrWroteIsRemoved) {
  using A = TargetFileAction;
  struct Case {
    const char* name;
    HttpRequestResult result;
    TargetFileFacts facts;
    A action;
  };
  HttpRequestResult ourAbort = Result(404, THttpResponseProgress::hrpBody);
  ourAbort.reason = kAbortedReason;
  ourAbort.abortedByUs = true;
  HttpRequestResult malformed = Result(0, THttpResponseProgress::hrpBody);
  malformed.errCode = http::httperrMalformedBody;
  const Case cases[] = {
      {"success", Result(200, THttpResponseProgress::hrpComplete), {false, true, false}, A::Keep},
      {"our abort of a new file", ourAbort, {false, false, false}, A::Keep},
      {"404 over an earlier file",
       Result(404, THttpResponseProgress::hrpComplete),
       {true, false, false},
       A::Keep},
      {"404 on a new file",
       Result(404, THttpResponseProgress::hrpComplete),
       {false, false, false},
       A::Delete},
      {"302 past the limit on a new file",
       Result(302, THttpResponseProgress::hrpComplete),
       {false, false, false},
       A::Delete},
      {"200 cut short", Result(200, THttpResponseProgress::hrpBody), {false, true, false}, A::Keep},
      {"206 cut short", Result(206, THttpResponseProgress::hrpBody), {true, true, true}, A::Keep},
      {"malformed body replacing a file", malformed, {true, true, false}, A::Delete},
      {"malformed body behind a resumed part", malformed, {true, true, true}, A::RestoreResumedPart},
      {"malformed body over a rewritten part", malformed, {true, true, false}, A::Delete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TargetFileActionFor(c.result, DecideHttpOutcome(c.result), c.facts), c.action);
  }
}

}  // namespace
}  // namespace app
