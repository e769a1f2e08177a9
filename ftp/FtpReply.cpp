/*
 * Splits control-connection replies into parts. TFtpReplyReader gathers socket bytes in a fixed
 * buffer and cuts them into lines. The free functions read codes, sizes, quoted paths, MD5
 * results, passive addresses and FEAT flags from single lines, and none of them keeps state. They
 * share AfterCode, which skips the code at the start of a line, and ToInteger, a strict decimal
 * reader that checks for overflow. A caller of the reader must Commit after each read into Space
 * before it asks NextLine for lines.
 */
#include "ftp/FtpReply.h"

#include <cstring>
#include <limits>

namespace ftp {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Index just after the reply code's digits (and the blanks before them).
int AfterCode(const QByteArray& line) {
  // Stops at the first character that is neither a blank nor a digit. For "213 1234" it returns 3,
  // so the text that follows begins with the space.
  int i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  while (i < line.size() && IsDigit(line[i])) ++i;
  return i;
}

// Reads a decimal integer as the conversion routines of the reply handling
// do: leading blanks, an optional sign, at least one digit, nothing after.
bool ToInteger(const QByteArray& text, std::int64_t& value) {
  int i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  // Only one sign is taken. "+-5" then fails at the digit loop, because '-' is not a digit.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // A lone sign or an empty text fails, so the caller always gets at least one digit.
  if (i >= text.size()) return false;
  std::int64_t result = 0;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
    // Checks before multiplying that result*10+digit still fits in int64. A value one past the
    // maximum returns false, and value is left untouched.
    if (result > (std::numeric_limits<std::int64_t>::max() - (text[i] - '0')) / 10) return false;
    result = result * 10 + (text[i] - '0');
  }
  value = negative ? -result : result;
  return true;
}

}  // namespace

void TFtpReplyReader::Commit(int count) {
  if (count <= 0) return;
  // The count is clamped to Room, so m_fill never goes past kBufferSize-1 and the NUL below stays
  // inside the buffer. For example, with m_fill 4090, Room is 5, and Commit(10) adds only 5.
  m_fill += count > Room() ? Room() : count;
  m_buffer[m_fill] = '\0';
}

TFtpReplyReader::TResult TFtpReplyReader::NextLine(bool acceptLF, QByteArray& line) {
  int end = -1;  // index of the line's end
  int used = 0;  // bytes consumed with it
  if (acceptLF) {
    const void* lf = std::memchr(m_buffer, '\n', static_cast<size_t>(m_fill));
    if (lf) {
      end = static_cast<int>(static_cast<const char*>(lf) - m_buffer);
      used = end + 1;
    }
  } else {
    // A CR in the last byte held is not a line end yet. It waits for its LF in the next read.
    for (int i = 0; i + 1 < m_fill; ++i) {
      if (m_buffer[i] == '\r' && m_buffer[i + 1] == '\n') {
        end = i;
        used = i + 2;
        break;
      }
    }
  }
  // The buffer is full (4095 bytes, with one kept for the NUL) and holds no line end. Nothing can
  // be added, so the line can never complete.
  if (end < 0) return m_fill >= kBufferSize - 1 ? TResult::TooLong : TResult::None;
  int len = end;
  while (len > 0 && (m_buffer[len - 1] == '\r' || m_buffer[len - 1] == '\n')) --len;
  line = QByteArray(m_buffer, len);
  // Moves the bytes after the line to the front, so the next line always starts at index 0.
  std::memmove(m_buffer, m_buffer + used, static_cast<size_t>(m_fill - used));
  m_fill -= used;
  m_buffer[m_fill] = '\0';
  return TResult::Line;
}

bool ParseReplyCode(const QByteArray& line, int& code, char& next) {
  int i = 0;
  while (i < line.size() && (line[i] == '\t' || line[i] == '\n' || line[i] == '\r' || line[i] == ' ')) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  if (i >= line.size() || !IsDigit(line[i])) return false;
  std::int64_t value = 0;
  for (; i < line.size() && IsDigit(line[i]); ++i) {
    value = value * 10 + (line[i] - '0');
    // Checked after each digit, so a long run of digits fails as soon as it passes 2147483647,
    // before int64 itself can overflow.
    if (value > std::numeric_limits<std::int32_t>::max()) return false;
  }
  code = static_cast<int>(negative ? -value : value);
  next = i < line.size() ? line[i] : '\0';
  return true;
}

bool IsFinalReplyLine(const QByteArray& line) {
  // Requires a digit at index 0, so a line with leading blanks or a sign is never final, even
  // though ParseReplyCode would accept it. "230" alone counts as final, because next is then '\0'.
  if (line.isEmpty() || !IsDigit(line[0])) return false;
  int code = 0;
  char next = 0;
  return ParseReplyCode(line, code, next) && next != '-';
}

std::int64_t ParseSizeReply(const QByteArray& line) {
  const QByteArray text = line.mid(AfterCode(line)).trimmed();
  // Rejects a sign after the code: "213 -5" gives -1. "213 12a" fails in ToInteger and also gives
  // -1.
  if (text.isEmpty() || !IsDigit(text[0])) return -1;
  std::int64_t value = 0;
  return ToInteger(text, value) ? value : -1;
}

QByteArray ParseQuotedDirectory(const QByteArray& line) {
  // Searches only after the code, so a quote must come after the digits. For 257 "/a ""b""" made
  // the result is /a "b".
  int i = line.indexOf('"', AfterCode(line));
  if (i < 0) return QByteArray();
  QByteArray out;
  for (++i; i < line.size(); ++i) {
    if (line[i] != '"') {
      out += line[i];
    } else if (i + 1 < line.size() && line[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      break;
    }
  }
  return out;
}

bool ParseMd5Reply(const QByteArray& line, QByteArray& fileName, QByteArray& checksum) {
  int code = 0;
  char next = 0;
  if (!ParseReplyCode(line, code, next) || code != 251) return false;
  int i = AfterCode(line);
  while (i < line.size() && line[i] == ' ') ++i;
  // A quoted name may contain spaces. Without a closing quote it runs to the end of the line and
  // the checksum comes out empty.
  if (i < line.size() && line[i] == '"') {
    const int close = line.indexOf('"', i + 1);
    const int end = close < 0 ? line.size() : close;
    fileName = line.mid(i + 1, end - i - 1);
    i = close < 0 ? line.size() : close + 1;
  } else {
    int end = line.indexOf(' ', i);
    if (end < 0) end = line.size();
    fileName = line.mid(i, end - i);
    i = end;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  int end = line.indexOf(' ', i);
  if (end < 0) end = line.size();
  checksum = line.mid(i, end - i);
  return true;
}

bool ParsePassiveReply(const QByteArray& line, TPassiveReply& out) {
  const int open = line.indexOf('(');
  QByteArray rest = open < 0 ? line : line.mid(open + 1);
  std::int64_t numbers[6] = {};
  for (int n = 0; n < 6; ++n) {
    // The first five numbers end at a comma; the sixth ends at ')'. Text after that ')' is
    // ignored.
    int end = rest.indexOf(n < 5 ? ',' : ')');
    if (end < 0) {
      if (n < 5) return false;
      end = rest.size();
    }
    // ToInteger takes the whole piece, so blanks after a number ("19 ,") fail. "-0" passes the
    // range check as 0.
    if (!ToInteger(rest.left(end), numbers[n]) || numbers[n] < 0 || numbers[n] > 255) return false;
    rest = rest.mid(end + 1);
  }
  const int port = static_cast<int>(numbers[4] * 256 + numbers[5]);
  if (port == 0) return false;
  out.address = QByteArray::number(numbers[0]) + '.' + QByteArray::number(numbers[1]) + '.' +
                QByteArray::number(numbers[2]) + '.' + QByteArray::number(numbers[3]);
  out.port = port;
  return true;
}

int ParseExtendedPassiveReply(const QByteArray& line) {
  const int open = line.indexOf('(');
  // Ensures that the three delimiter positions after "(" exist before they are indexed.
  if (open < 0 || line.size() < open + 4) return 0;
  const char delimiter = line[open + 1];
  // The delimiter must be a printable ASCII character other than a digit, so a digit can never be
  // taken for the start of the port.
  if (delimiter < 33 || delimiter > 126 || (delimiter >= '0' && delimiter <= '9')) return 0;
  if (line[open + 2] != delimiter || line[open + 3] != delimiter) return 0;
  int port = 0;
  int digits = 0;
  int i = open + 4;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
    // A sixth digit rejects the reply, so "(|||123456|)" gives 0 and never overflows.
    if (digits == 5) return 0;
    port = port * 10 + (line[i] - '0');
  }
  if (digits == 0 || port < 1 || port > 65535) return 0;
  // After the digits there must be the same delimiter followed by ')'. For "(|||6446|)" the result
  // is 6446.
  if (i + 1 >= line.size() || line[i] != delimiter || line[i + 1] != ')') return 0;
  return port;
}

unsigned FeatureFromLine(const QByteArray& rawLine, QByteArray& mlstFacts) {
  const QByteArray line = rawLine.trimmed();
  // Tested before the exact "MDTM" match, because that longer line would otherwise match no rule.
  if (line.startsWith("MDTM YYYYMMDDHHMMSS[+-TZ]")) return ftpFeatMdtmYy;
  if (line == "MDTM") return ftpFeatMdtm;
  if (line == "SIZE") return ftpFeatSize;
  if (line == "REST STREAM") return ftpFeatRest;
  if (line == "MFMT") return ftpFeatMfmt;
  if (line == "MD5") return ftpFeatMd5;
  if (line == "PBSZ") return ftpFeatPbsz;
  if (line == "CCC") return ftpFeatCcc;
  if (line.startsWith("MLST")) {
    // Skips "MLST" and the character after it. "MLST size*;type*;" gives "size*;type*;".
    mlstFacts = line.mid(5, 99).trimmed();
    return ftpFeatMlst;
  }
  if (line.startsWith("AUTH")) {
    // Searches from index 4, so "AUTH TLS;SSL" sets both flags and a line naming neither sets
    // none.
    return (line.indexOf("SSL", 4) >= 0 ? ftpFeatAuthSsl : 0u) |
           (line.indexOf("TLS", 4) >= 0 ? ftpFeatAuthTls : 0u);
  }
  if (line.startsWith("PROT")) {
    // Looks for single letters after the keyword, so "PROT C;P" sets both ProtC and ProtP.
    return (line.indexOf('C', 4) >= 0 ? ftpFeatProtC : 0u) | (line.indexOf('P', 4) >= 0 ? ftpFeatProtP : 0u);
  }
  if (line.startsWith("MODE Z")) return ftpFeatModeZ;
  return 0;
}

}  // namespace ftp
