#pragma once

#include <QByteArray>

#include <cstdint>

// Pure reading of the control connection: the reply line assembler and the
// routines that take results out of reply lines. No sockets involved.
namespace ftp {

// Assembles reply lines in a fixed buffer of kBufferSize bytes. The caller
// reads from the socket into Space() (at most Room() bytes), hands the count
// to Commit, then takes lines out with NextLine until it gives None.
class TFtpReplyReader {
 public:
  static constexpr int kBufferSize = 4096;

  enum class TResult {
    None,    // no complete line held; the bytes stay for the next read
    Line,    // a line was taken out
    TooLong  // the buffer is full and holds no line end: the line can never complete
  };

  void Clear() { m_fill = 0; }
  int Fill() const { return m_fill; }
  char* Space() { return m_buffer + m_fill; }
  // One byte stays free, as the reader always keeps a NUL after the data.
  int Room() const { return kBufferSize - 1 - m_fill; }
  void Commit(int count);

  // With acceptLF a lone LF ends a line (the LF is consumed); without it only
  // a CR LF pair does (both consumed). The line handed out has every trailing
  // CR and LF removed.
  TResult NextLine(bool acceptLF, QByteArray& line);

 private:
  char m_buffer[kBufferSize] = {};
  int m_fill = 0;
};

// The code at the start of a reply line: TAB, LF, CR and spaces are skipped,
// one "+" or "-" is accepted, then decimal digits are read. `next` is the
// character after the digits (0 at the end of the line). False when there is
// no digit or the number does not fit in 32 bits.
bool ParseReplyCode(const QByteArray& line, int& code, char& next);

// True when the line starts with a digit and ends a reply: its code is not
// directly followed by "-".
bool IsFinalReplyLine(const QByteArray& line);

// The size in a SIZE reply ("213 1234"): the decimal digits after the code,
// with spaces around them. -1 when the reply holds anything else (no number,
// a sign, other characters, or more than 64 bits hold): no size at all.
std::int64_t ParseSizeReply(const QByteArray& line);

// The first double-quoted text after the code ("257 \"/a \"\"b\"\"\" made"),
// a doubled quote standing for one quote. Empty when there is no quote; an
// unterminated text runs to the end of the line.
QByteArray ParseQuotedDirectory(const QByteArray& line);

// A 251 reply to MD5: the quoted (or else the first) word after the code is
// the file name, the next word the checksum. False for any other code.
bool ParseMd5Reply(const QByteArray& line, QByteArray& fileName, QByteArray& checksum);

// The data address of a 227 reply. The text after the first "(" (the whole
// line when there is none) holds six comma-separated numbers, the last ended
// by ")" or the end of the line. Each may have leading blanks and a sign and
// must lie in 0..255; the port (fifth times 256 plus sixth) must not be 0.
struct TPassiveReply {
  QByteArray address;  // "a.b.c.d" as named by the server
  int port = 0;
};
bool ParsePassiveReply(const QByteArray& line, TPassiveReply& out);

// The data port of a 229 reply to EPSV: after the first "(" come three equal
// delimiters, the port in decimal digits, the delimiter again and ")"
// ("229 Entering Extended Passive Mode (|||6446|)"). The delimiter is any
// printable character but a digit; the port must lie in 1..65535. The address
// fields stay empty: the data goes to the control connection's peer. 0 when
// the reply has another form.
int ParseExtendedPassiveReply(const QByteArray& line);

// Extensions announced by a FEAT reply, one flag each.
enum TFtpFeature : unsigned {
  ftpFeatMdtm = 1u << 0,
  ftpFeatMdtmYy = 1u << 1,  // "MDTM YYYYMMDDHHMMSS[+-TZ]": MDTM can also set a time
  ftpFeatSize = 1u << 2,
  ftpFeatRest = 1u << 3,  // "REST STREAM"
  ftpFeatMfmt = 1u << 4,
  ftpFeatMd5 = 1u << 5,
  ftpFeatPbsz = 1u << 6,
  ftpFeatCcc = 1u << 7,
  ftpFeatMlst = 1u << 8,
  ftpFeatAuthSsl = 1u << 9,
  ftpFeatAuthTls = 1u << 10,
  ftpFeatProtC = 1u << 11,
  ftpFeatProtP = 1u << 12,
  ftpFeatModeZ = 1u << 13,
};

// The flags a FEAT reply line sets (0 for none; an AUTH or PROT line may name
// two); the line is trimmed first.
// For an "MLST" line `mlstFacts` receives its fact list (the rest from the
// sixth character, at most 99 characters, trimmed) and is left alone otherwise.
unsigned FeatureFromLine(const QByteArray& line, QByteArray& mlstFacts);

}  // namespace ftp
