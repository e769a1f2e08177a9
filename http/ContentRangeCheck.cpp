/*
 * Checks a ranged answer in a fixed order: status first, then the Content-Range parsed strictly
 * and compared number by number, then the Content-Length. It returns the first misfit found, with
 * a reason that quotes the expected "bytes first-last/size".
 */
#include "http/ContentRangeCheck.h"

#include "http/HttpHeaderParser.h"

namespace http {
namespace {

QByteArray Number(std::int64_t value) { return QByteArray::number(static_cast<qlonglong>(value)); }

}  // namespace

RangeAnswer RangeAnswerFits(std::int64_t first, std::int64_t last, std::int64_t size, int status,
                            const QByteArray& contentRange, std::int64_t contentLength) {
  const QByteArray wanted = "bytes " + Number(first) + '-' + Number(last) + '/' + Number(size);
  const auto misfit = [](const QByteArray& reason) { return RangeAnswer{false, reason}; };
  if (status == 200) return misfit("200 to a range request: the server sends the whole file");
  if (status != 206) return misfit(Number(status) + " to a range request");
  if (contentRange.isEmpty()) return misfit("206 without Content-Range, asked for " + wanted);
  TContentRange range;
  // A total of "*" or any other total than `size` fails here as well as a differing first or last
  // byte.
  if (!ParseByteContentRange(contentRange, range) || range.first != first || range.last != last ||
      range.total != size)
    return misfit("206 wrong range, asked for " + wanted + ", got \"" + contentRange + '"');
  // For bytes 100..199, for example, only a Content-Length of 100 fits; -1 skips this check.
  if (contentLength >= 0 && contentLength != last - first + 1)
    return misfit("206 Content-Length " + Number(contentLength) + " does not fit the range " + wanted);
  return RangeAnswer{true, {}};
}

}  // namespace http
