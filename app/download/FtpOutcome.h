#pragma once

#include <QByteArray>

#include <cstdint>

#include "app/download/ItemOutcome.h"

// The download driver's rules for an FTP item, as pure functions.
namespace app {

// What the history shows for an FTP item that Stop or a queue edit interrupted.
inline constexpr const char* kFtpCancelledText = "Download cancelled";

// "Could not get filesize from FTP server. (" + the failing reply + ")".
QByteArray FtpSizeFailureText(const QByteArray& errorMessage);

// The size query's failure when the SIZE reply held no plain number.
QByteArray FtpSizeNotANumberText(const QByteArray& reply);

// A resume the server refused by answering REST other than with 350.
QByteArray FtpRestRefusedText(const QByteArray& reply);

// True for the replies to REST that say the server does not know or implement
// the command (500, 502, 504): no resume can ever work there.
bool ServerLacksRest(int restReplyCode);

// What the driver knows when the blocking transfer (Receive or RestartGet) has returned.
struct FtpTransferResult {
  bool returnedTrue = false;
  QByteArray lastResponse;  // the client's LastResponse
  bool cancelled = false;   // Stop or a queue edit ended it: that command has recorded it
  bool binary = true;
  std::int64_t remoteSize = -1;  // what SIZE reported
  std::int64_t localSize = -1;   // the local file's size afterwards, -1 when there is none
};

// A transfer that returned true is a success only when, in binary mode, the
// local file has exactly the size the server reported (ASCII mode changes line
// ends, so its size cannot be compared). A cancelled transfer records nothing
// here and stays at the head; every other end removes the entry. No outcome
// deletes the file: what arrived stays for a resume.
ItemOutcome DecideFtpOutcome(const FtpTransferResult& result);

}  // namespace app
