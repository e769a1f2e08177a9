// Whether the answer to a range request holds exactly the bytes asked for.
#include <gtest/gtest.h>

#include "http/ContentRangeCheck.h"

namespace {

TEST(RangeAnswerFits, OnlyA206OfExactlyTheRangeAndSizeFits) {
  const std::int64_t big = std::int64_t{6} << 30;  // beyond 32 bits
  struct Case {
    std::int64_t first, last, size;
    int status;
    const char* contentRange;
    std::int64_t contentLength;
    const char* reason;  // empty: fits
  } cases[] = {
      {0, 999, 4000, 206, "bytes 0-999/4000", 1000, ""},
      {1000, 3999, 4000, 206, "bytes 1000-3999/4000", -1, ""},
      {1000, 3999, 4000, 206, " bytes 1000-3999/4000 ", -1, ""},
      {5, 5, 6, 206, "bytes 5-5/6", 1, ""},
      {big - 10, big - 1, big, 206, "bytes 6442450934-6442450943/6442450944", 10, ""},
      {1000, 1999, 4000, 200, "", 4000, "200 to a range request: the server sends the whole file"},
      {1000, 1999, 4000, 200, "bytes 1000-1999/4000", 1000, "200 to a range request"},
      {1000, 1999, 4000, 416, "bytes */4000", -1, "416 to a range request"},
      {1000, 1999, 4000, 503, "", -1, "503 to a range request"},
      {1000, 1999, 4000, 206, "", 1000, "206 without Content-Range, asked for bytes 1000-1999/4000"},
      {1000, 1999, 4000, 206, "bytes 0-999/4000", 1000,
       "206 wrong range, asked for bytes 1000-1999/4000, got \"bytes 0-999/4000\""},
      {1000, 1999, 4000, 206, "bytes 1000-3999/4000", 3000, "206 wrong range"},  // more than asked
      {1000, 1999, 4000, 206, "bytes 1000-1998/4000", 999, "206 wrong range"},   // less
      {1000, 1999, 4000, 206, "bytes 1000-1999/5000", 1000, "206 wrong range"},  // another size
      {1000, 1999, 4000, 206, "bytes 1000-1999/*", 1000, "206 wrong range"},     // size not said
      {1000, 1999, 4000, 206, "bytes=1000-1999/4000", 1000, "206 wrong range"},
      {1000, 1999, 4000, 206, "items 1000-1999/4000", 1000, "206 wrong range"},
      {1000, 1999, 4000, 206, "bytes 1000-1999", 1000, "206 wrong range"},
      {1000, 1999, 4000, 206, "bytes -1000-1999/4000", 1000, "206 wrong range"},
      {1000, 1999, 4000, 206, "bytes 1000-1999/4000/4000", 1000, "206 wrong range"},
      {1000, 1999, 4000, 206, "bytes 1000-99999999999999999999999/4000", 1000, "206 wrong range"},
      {1000, 1999, 4000, 206, "bytes 1000-1999/4000", 2000,
       "206 Content-Length 2000 does not fit the range bytes 1000-1999/4000"},
  };
  for (const Case& c : cases) {
    const http::RangeAnswer answer =
        http::RangeAnswerFits(c.first, c.last, c.size, c.status, c.contentRange, c.contentLength);
    const bool shouldFit = *c.reason == '\0';
    EXPECT_EQ(answer.fits, shouldFit) << c.status << " " << c.contentRange;
    EXPECT_EQ(answer.reason.isEmpty(), shouldFit) << c.contentRange;
    EXPECT_TRUE(answer.reason.startsWith(c.reason)) << c.contentRange << ": " << answer.reason.toStdString();
  }
}

}  // namespace
