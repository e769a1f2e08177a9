/*
 * Converts between QDateTime and the fourteen-digit UTC time words of MDTM and MFMT. Reading
 * checks the digits and the field ranges before Qt validates the date and time. Writing goes
 * through toUTC, so the text does not depend on the time zone of the value.
 */
#include "ftp/FtpSrvT.h"

#include <QTimeZone>

namespace ftp {
namespace {

// The digits of word[from, from + count) as a number, -1 when one is not a digit.
int Digits(const QByteArray& word, int from, int count) {
  int value = 0;
  for (int i = from; i < from + count; ++i) {
    // The caller ensures that the index range lies within the word; ParseFtpTime checks the length
    // first.
    if (word[i] < '0' || word[i] > '9') return -1;
    value = value * 10 + (word[i] - '0');
  }
  return value;
}

}  // namespace

TFtpTimeParse ParseFtpTime(const QByteArray& word, QDateTime& when) {
  when = QDateTime();
  if (word.size() < 14) return TFtpTimeParse::ftpTimeNone;
  const int year = Digits(word, 0, 4);
  const int month = Digits(word, 4, 2);
  const int day = Digits(word, 6, 2);
  const int hour = Digits(word, 8, 2);
  const int minute = Digits(word, 10, 2);
  const int second = Digits(word, 12, 2);
  // Month and day get their own range check below. Year, hour, minute and second only need to be
  // digits at this point.
  if (year < 0 || hour < 0 || minute < 0 || second < 0) return TFtpTimeParse::ftpTimeNone;
  if (month < 1 || month > 12 || day < 1 || day > 31) return TFtpTimeParse::ftpTimeNone;
  int millis = 0;
  if (word.size() >= 18) {
    // Characters 16 to 18 (indexes 15 to 17) hold milliseconds; index 14 is skipped. Digits that
    // do not parse count as 0, not as an error.
    millis = Digits(word, 15, 3);
    if (millis < 0) millis = 0;
  }
  const QDate date(year, month, day);
  const QTime time(hour, minute, second, millis);
  // Catches fields that are in range but impossible. "20230231000000" passes the checks above, but
  // QDate rejects 31 February, which gives ftpTimeInvalid.
  if (!date.isValid() || !time.isValid()) return TFtpTimeParse::ftpTimeInvalid;
  when = QDateTime(date, time, QTimeZone::utc());
  return TFtpTimeParse::ftpTimeOk;
}

TFtpTimeParse ParseMdtmReply(const QByteArray& line, QDateTime& when) {
  int i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  while (i < line.size() && line[i] == ' ') ++i;
  int end = line.indexOf(' ', i);
  if (end < 0) end = line.size();
  return ParseFtpTime(line.mid(i, end - i), when);
}

QByteArray FormatFtpTime(const QDateTime& when) {
  return when.toUTC().toString(QStringLiteral("yyyyMMddHHmmss")).toLatin1();
}

bool HasModificationTime(const QDateTime& when) {
  return when.isValid() && when.toUTC() >= QDateTime(QDate(1900, 1, 9), QTime(0, 0), QTimeZone::utc());
}

}  // namespace ftp
