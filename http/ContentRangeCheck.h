#pragma once

#include <QByteArray>

#include <cstdint>

namespace http {

// Whether an answer to a request for the bytes first..last (inclusive) of a
// document of `size` bytes carries exactly those bytes, so that its body may
// be written at offset `first`.
struct RangeAnswer {
  bool fits = false;
  QByteArray reason;  // why it does not fit; empty when it does
};

// It fits when `status` is 206, `contentRange` (the "content-range" value,
// empty when there was none) reads strictly as "bytes first-last/size" with the
// very numbers asked for and the known size, and `contentLength` (-1 when none
// was sent) is absent or the range's length. A 200 sends the whole document, a
// missing, unreadable or other range or total means the bytes would land at a
// wrong offset: none of these fits.
RangeAnswer RangeAnswerFits(std::int64_t first, std::int64_t last, std::int64_t size, int status,
                            const QByteArray& contentRange, std::int64_t contentLength);

}  // namespace http
