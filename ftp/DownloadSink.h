#pragma once

#include <cstdint>
#include <functional>

namespace ftp {

// Where a download's bytes go in place of a local file: the bytes of each
// read; false when the sink wants no more, which stops the transfer.
using TDownloadSink = std::function<bool(const char* data, std::int64_t len)>;
// The same for `len` bytes waiting in the pipe behind `pipeFd`, which go on
// without passing through this process; a sink that answers false may leave
// some of them there, and they are dropped.
using TDownloadPipeSink = std::function<bool(int pipeFd, std::int64_t len)>;

}  // namespace ftp
