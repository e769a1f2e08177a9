#pragma once

#include <QByteArray>
#include <QDateTime>

// Date and time helpers of the FTP client: the "yyyymmddhhnnss" times of
// MDTM and MFMT, always in UTC.
namespace ftp {

enum class TFtpTimeParse {
  ftpTimeOk,
  ftpTimeNone,     // shorter than 14 characters, not digits, month or day out of range
  ftpTimeInvalid,  // fields in range that do not form a date and time (31 February, 25 o'clock)
};

// Reads "yyyymmddhhnnss" with optional milliseconds in characters 16 to 18
// ("20240305070809.123"). `when` is a UTC date-time when the result is
// ftpTimeOk, a null QDateTime otherwise.
TFtpTimeParse ParseFtpTime(const QByteArray& word, QDateTime& when);

// The time word of an MDTM reply line ("213 20240305070809"): the first
// word after the code.
TFtpTimeParse ParseMdtmReply(const QByteArray& line, QDateTime& when);

// "yyyymmddhhnnss" of `when` in UTC.
QByteArray FormatFtpTime(const QDateTime& when);

// Whether `when` is a modification time that can be sent: a valid date-time
// from 9 January 1900 on (earlier values stand for "none").
bool HasModificationTime(const QDateTime& when);

}  // namespace ftp
