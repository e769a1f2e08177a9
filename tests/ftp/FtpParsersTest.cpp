// The pure routines of the FTP client: reply lines, results taken from
// replies, times, and the texts it composes.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

#include "ftp/FtpReply.h"
#include "ftp/FtpSrvT.h"
#include "ftp/FtpText.h"
#include "ftp/LineEnds.h"
#include "ftp/ZlibStream.h"

namespace ftp {
namespace {

using TResult = TFtpReplyReader::TResult;

// Copies the bytes straight into the reader's free space and commits them, as a socket read would.
// The ASSERT stops a test from writing past Room().
void Feed(TFtpReplyReader& reader, const QByteArray& bytes) {
  ASSERT_LE(bytes.size(), reader.Room());
  std::memcpy(reader.Space(), bytes.constData(), static_cast<size_t>(bytes.size()));
  reader.Commit(static_cast<int>(bytes.size()));
}

// Drains every complete line held in the reader. It stops at the first result other than Line, so
// partial data stays buffered for the next feed.
std::vector<QByteArray> Lines(TFtpReplyReader& reader, bool acceptLF) {
  std::vector<QByteArray> out;
  QByteArray line;
  while (reader.NextLine(acceptLF, line) == TResult::Line) out.push_back(line);
  return out;
}

TEST(FtpReplyReader, CutsLinesAsTheOptionSays) {
  struct Case {
    const char* bytes;
    bool acceptLF;
    std::vector<QByteArray> lines;
    int left;  // bytes kept for the next read
  };
  // Each case gives the bytes fed, whether a lone LF ends a line, the lines expected, and the
  // bytes left unconsumed. For example, "220 a\n" without acceptLF gives no line and leaves all 6
  // bytes.
  const Case cases[] = {
      {"220 a\r\n230 b\r\n", true, {"220 a", "230 b"}, 0},
      {"220 a\n230 b\r\r\n", true, {"220 a", "230 b"}, 0},  // every trailing CR goes
      {"220 a\n230 b\r\n", false, {"220 a\n230 b"}, 0},     // a lone LF is no line end
      {"220 a\n", false, {}, 6},
      {"220 half", true, {}, 8},
      {"220 a\r\n230 hal", true, {"220 a"}, 7},
      {"\r\n\n", true, {"", ""}, 0},
  };
  for (const Case& c : cases) {
    TFtpReplyReader reader;
    Feed(reader, c.bytes);
    EXPECT_EQ(Lines(reader, c.acceptLF), c.lines) << c.bytes;
    // Fill counts the bytes still held after the lines are taken out; "220 a\r\n230 hal" leaves
    // the 7 bytes "230 hal".
    EXPECT_EQ(reader.Fill(), c.left) << c.bytes;
  }
}

// A line split across reads is joined: the "226 " left over from the second feed joins the "Done"
// of the third.
TEST(FtpReplyReader, HalfALineWaitsForTheRest) {
  TFtpReplyReader reader;
  Feed(reader, "150 Open");
  EXPECT_TRUE(Lines(reader, true).empty());
  Feed(reader, "ing\r\n226 ");
  EXPECT_EQ(Lines(reader, true), std::vector<QByteArray>{"150 Opening"});
  Feed(reader, "Done\r\n");
  EXPECT_EQ(Lines(reader, true), std::vector<QByteArray>{"226 Done"});
}

// kBufferSize - 2 bytes with no line end are held. One more byte brings Room to 0, so no line end
// can ever arrive, and the reader reports TooLong instead of None.
TEST(FtpReplyReader, ALineThatFillsTheBufferCanNeverEnd) {
  TFtpReplyReader reader;
  Feed(reader, QByteArray(TFtpReplyReader::kBufferSize - 2, 'x'));
  QByteArray line;
  EXPECT_EQ(reader.NextLine(true, line), TResult::None);
  Feed(reader, "y");
  EXPECT_EQ(reader.Room(), 0);
  EXPECT_EQ(reader.NextLine(true, line), TResult::TooLong);
  // The longest line that fits still comes out.
  TFtpReplyReader fits;
  // kBufferSize - 2 bytes plus the LF still fit, so this is the longest line returned; the LF is
  // not part of it.
  Feed(fits, QByteArray(TFtpReplyReader::kBufferSize - 2, 'x') + '\n');
  EXPECT_EQ(fits.NextLine(true, line), TResult::Line);
  EXPECT_EQ(line.size(), TFtpReplyReader::kBufferSize - 2);
}

// ParseReplyCode skips leading spaces and tabs, then takes an optional sign and the digits, and
// reports the character after them. Values past the int range are refused rather than wrapped:
// 2147483647 parses, 2147483648 fails.
TEST(FtpReplyParsers, ReplyCode) {
  struct Case {
    const char* line;
    bool ok;
    int code;
    char next;
  };
  const Case cases[] = {
      {"220 ready", true, 220, ' '},
      {"220-first", true, 220, '-'},
      {"226", true, 226, '\0'},
      {" \t331 pass", true, 331, ' '},
      {"+5x", true, 5, 'x'},
      {"-5 x", true, -5, ' '},
      {"2147483647 big", true, 2147483647, ' '},
      {"2147483648 overflow", false, 0, 0},
      {"99999999999999999999999 overflow", false, 0, 0},
      {"abc", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    int code = 0;
    char next = 0;
    EXPECT_EQ(ParseReplyCode(c.line, code, next), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(code, c.code) << c.line;
    EXPECT_EQ(next, c.next) << c.line;
  }
  // A final reply line has the code at the very start followed by a space. A hyphen marks a
  // continuation line, and leading whitespace disqualifies the line.
  EXPECT_TRUE(IsFinalReplyLine("226 done"));
  EXPECT_FALSE(IsFinalReplyLine("226-more"));
  EXPECT_FALSE(IsFinalReplyLine(" 226 indented"));
}

TEST(FtpReplyParsers, ResultsTakenFromReplies) {
  // Spaces before and after the number are accepted, and sizes beyond 32 bits come back whole as
  // 64-bit values.
  EXPECT_EQ(ParseSizeReply("213 1234"), 1234);
  EXPECT_EQ(ParseSizeReply("213    5000000000 "), 5000000000LL);
  EXPECT_EQ(ParseSizeReply("213 0"), 0);
  // Anything but a plain number is no size.
  for (const char* reply :
       {"213 -7", "213 -1", "213 +7", "213", "213 abc", "213 12abc", "213 1 2", "213 99999999999999999999"}) {
    // -1 is the result for every refused form: a signed number, a missing number, trailing text,
    // two numbers, or a number too large.
    EXPECT_EQ(ParseSizeReply(reply), -1) << reply;
  }

  EXPECT_EQ(ParseQuotedDirectory("257 \"/pub/a\" is current"), "/pub/a");
  // Doubled quotes inside the quoted name stand for a single quote, so each "" after /say becomes
  // one quote.
  EXPECT_EQ(ParseQuotedDirectory("257 \"/say \"\"hi\"\"\" created"), "/say \"hi\"");
  EXPECT_EQ(ParseQuotedDirectory("250 no quotes"), "");
  // An opening quote with no closing quote yields the rest of the line.
  EXPECT_EQ(ParseQuotedDirectory("257 \"/open"), "/open");

  QByteArray name, sum;
  // The name may be quoted, so it can hold spaces, or bare; only a 251 reply is accepted.
  EXPECT_TRUE(ParseMd5Reply("251 \"my file.txt\" 0123abcd", name, sum));
  EXPECT_EQ(name, "my file.txt");
  EXPECT_EQ(sum, "0123abcd");
  EXPECT_TRUE(ParseMd5Reply("251 file.txt ffee", name, sum));
  EXPECT_EQ(name, "file.txt");
  EXPECT_EQ(sum, "ffee");
  EXPECT_FALSE(ParseMd5Reply("250 file.txt ffee", name, sum));
}

TEST(FtpReplyParsers, PassiveReply) {
  struct Case {
    const char* line;
    bool ok;
    const char* address;
    int port;
  };
  // The six numbers are four address bytes, then the port as a high byte and a low byte: 7*256+138
  // = 1930 and 195*256+80 = 50000. Spaces and a plus sign before a number are accepted. Any number
  // over 255, a negative value, port 0, a non-number, or fewer than six numbers fails.
  const Case cases[] = {
      {"227 Entering Passive Mode (192,168,1,2,7,138)", true, "192.168.1.2", 1930},
      {"227 Entering Passive Mode (127,0,0,1,195,80).", true, "127.0.0.1", 50000},
      {"227 =(10, 0, 0, 1, +1, 2)", true, "10.0.0.1", 258},
      {"227 (10,0,0,1,1,2", true, "10.0.0.1", 258},  // the last number ends the line
      // Without parentheses the address starts at the beginning of the line.
      {"227 Entering Passive Mode 127,0,0,1,7,138", false, "", 0},
      {"227 (256,0,0,1,7,138)", false, "", 0},
      {"227 (1,2,3,4,256,0)", false, "", 0},
      {"227 (1,2,3,4,-1,0)", false, "", 0},
      {"227 (1,2,3,4,0,0)", false, "", 0},
      {"227 (1,2,3,4,x,0)", false, "", 0},
      {"227 (1,2,3,4,99999999999999999999,0)", false, "", 0},
      {"227 (1,2,3,4,5)", false, "", 0},
      {"227 ()", false, "", 0},
  };
  for (const Case& c : cases) {
    TPassiveReply reply;
    EXPECT_EQ(ParsePassiveReply(c.line, reply), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(reply.address, c.address) << c.line;
    EXPECT_EQ(reply.port, c.port) << c.line;
  }
}

TEST(FtpReplyParsers, ExtendedPassiveReply) {
  struct Case {
    QByteArray line;
    int port;  // 0: refused
  };
  // The result is the port, or 0 when the reply is refused. The delimiter may be any of several
  // printable characters, but all four must be the same. The three fields before the port must be
  // empty, and the port must be plain decimal digits from 1 to 65535; a leading zero is accepted.
  const Case cases[] = {
      {"229 Entering Extended Passive Mode (|||6446|)", 6446},
      {"229 Entering Extended Passive Mode (|||6446|).", 6446},
      {"229 (!!!1!)", 1},
      {"229 (###65535#)", 65535},
      {"229 (|||06446|)", 6446},
      {"229 (|||0|)", 0},
      {"229 (|||65536|)", 0},
      {"229 (|||99999999999999999999|)", 0},
      {"229 (|||100000|)", 0},
      {"229 (|||-1|)", 0},
      {"229 (||| 6446|)", 0},
      {"229 (|||6446 |)", 0},
      {"229 (|||+6446|)", 0},
      {"229 (|||x|)", 0},
      {"229 (||||)", 0},
      {"229 (|||6446|", 0},
      {"229 (|||6446)", 0},
      {"229 (||6446|)", 0},
      {"229 (|!|6446|)", 0},
      {"229 (|||6446!)", 0},
      {"229 (1116446|)", 0},
      {"229 ( 6446 )", 0},
      {"229 (|1|::1|6446|)", 0},
      {"229 Entering Extended Passive Mode |||6446|", 0},
      {"229 (", 0},
      {"229 (|", 0},
      {"229 (|||", 0},
      {"", 0},
      {QByteArray("229 (\0\0\0"
                  "6446\0)",
                  14),
       0},
      {"229 (\x7f\x7f\x7f"
       "6446\x7f)",
       0},
      {QByteArray("229 (|||64\0"
                  "46|)",
                  15),
       0},
  };
  // The QByteArray entries are built with explicit lengths so the embedded NUL bytes are kept;
  // they must be refused like any other bad delimiter or digit.
  for (const Case& c : cases) EXPECT_EQ(ParseExtendedPassiveReply(c.line), c.port) << c.line.constData();
}

// Each feature line, with its leading space, maps to flag bits; AUTH and PROT lines can set two
// bits. A heading line, an unknown feature, or a longer word such as SIZES gives 0 and leaves the
// facts untouched.
TEST(FtpReplyParsers, FeatureLines) {
  struct Case {
    const char* line;
    unsigned flags;
  };
  const Case cases[] = {
      {" MDTM", ftpFeatMdtm},
      {" MDTM YYYYMMDDHHMMSS[+-TZ];filename", ftpFeatMdtmYy},
      {" SIZE", ftpFeatSize},
      {" REST STREAM", ftpFeatRest},
      {" MFMT", ftpFeatMfmt},
      {" MD5", ftpFeatMd5},
      {" PBSZ", ftpFeatPbsz},
      {" CCC", ftpFeatCcc},
      {" AUTH TLS", ftpFeatAuthTls},
      {" AUTH SSL;TLS", ftpFeatAuthSsl | ftpFeatAuthTls},
      {" PROT C;P", ftpFeatProtC | ftpFeatProtP},
      {" MODE Z", ftpFeatModeZ},
      {" UTF8", 0},
      {"211-Features:", 0},
      {" SIZES", 0},
  };
  for (const Case& c : cases) {
    QByteArray facts = "untouched";
    EXPECT_EQ(FeatureFromLine(c.line, facts), c.flags) << c.line;
    EXPECT_EQ(facts, "untouched") << c.line;
  }
  QByteArray facts;
  // For MLST the fact list after the word is stored with the surrounding spaces trimmed.
  EXPECT_EQ(FeatureFromLine(" MLST type*;size*;modify*; ", facts), ftpFeatMlst);
  EXPECT_EQ(facts, "type*;size*;modify*;");
  // A 200-character fact list is cut to 99 characters.
  EXPECT_EQ(FeatureFromLine(" MLST " + QByteArray(200, 'f'), facts), ftpFeatMlst);
  EXPECT_EQ(facts.size(), 99);
}

// Text that is not a time at all gives None: a wrong length, month 13, day 0 or a letter. A
// well-formed time that names no real moment gives Invalid: 31 February or hour 25. Only Ok fills
// in a time, and that time is valid.
TEST(FtpTimes, ParseAndFormat) {
  struct Case {
    const char* word;
    TFtpTimeParse result;
    const char* utc;  // yyyyMMddHHmmsszzz
  };
  const Case cases[] = {
      {"20240305070809", TFtpTimeParse::ftpTimeOk, "20240305070809000"},
      {"20240305070809.123", TFtpTimeParse::ftpTimeOk, "20240305070809123"},
      {"2024030507080", TFtpTimeParse::ftpTimeNone, ""},
      {"20241305070809", TFtpTimeParse::ftpTimeNone, ""},
      {"20240300070809", TFtpTimeParse::ftpTimeNone, ""},
      {"2024x305070809", TFtpTimeParse::ftpTimeNone, ""},
      {"20240231070809", TFtpTimeParse::ftpTimeInvalid, ""},
      {"20240305250809", TFtpTimeParse::ftpTimeInvalid, ""},
  };
  for (const Case& c : cases) {
    QDateTime when;
    EXPECT_EQ(ParseFtpTime(c.word, when), c.result) << c.word;
    if (c.result == TFtpTimeParse::ftpTimeOk) {
      EXPECT_EQ(when.offsetFromUtc(), 0) << c.word;
      // Milliseconds after the dot are kept; without them the milliseconds are 000.
      EXPECT_EQ(when.toString(QStringLiteral("yyyyMMddHHmmsszzz")), QString::fromLatin1(c.utc)) << c.word;
    } else {
      EXPECT_FALSE(when.isValid()) << c.word;
    }
  }
  QDateTime when;
  EXPECT_EQ(ParseMdtmReply("213 19991231235959", when), TFtpTimeParse::ftpTimeOk);
  EXPECT_EQ(FormatFtpTime(when), "19991231235959");
  // A time given in another zone is sent in UTC.
  EXPECT_EQ(FormatFtpTime(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), QTimeZone(3600))), "20240102020405");
  // A null time, and any time before 1900-01-09 00:00 UTC, counts as no modification time; the
  // boundary is exactly that instant.
  EXPECT_FALSE(HasModificationTime(QDateTime()));
  EXPECT_FALSE(HasModificationTime(QDateTime(QDate(1900, 1, 8), QTime(23, 0), QTimeZone::utc())));
  EXPECT_TRUE(HasModificationTime(QDateTime(QDate(1900, 1, 9), QTime(0, 0), QTimeZone::utc())));
}

TEST(FtpText, Commands) {
  // The port is split into a high byte and a low byte, 1930 = 7*256+138. With the second argument
  // true, the address is replaced by 127,0,0,1.
  EXPECT_EQ(PortCommand("192.168.10.20", false, 1930), "PORT 192,168,10,20,7,138");
  EXPECT_EQ(PortCommand("192.168.10.20", true, 65535), "PORT 127,0,0,1,255,255");

  EXPECT_EQ(EprtCommand("192.168.10.20", 1930), "EPRT |1|192.168.10.20|1930|");
  // Family 1 is used for IPv4 and 2 for IPv6. IPv6 addresses are written in compressed lower-case
  // form.
  EXPECT_EQ(EprtCommand("::1", 65535), "EPRT |2|::1|65535|");
  EXPECT_EQ(EprtCommand("2001:DB8:0:0:0:0:0:7", 1), "EPRT |2|2001:db8::7|1|");
  // Ports outside 1..65535, an empty address, a host name, a bracketed address and a scoped
  // address all give an empty command.
  for (const auto& [address, port] : std::initializer_list<std::pair<const char*, int>>{{"::1", 0},
                                                                                        {"::1", 65536},
                                                                                        {"::1", -1},
                                                                                        {"", 21},
                                                                                        {"h.test", 21},
                                                                                        {"[::1]", 21},
                                                                                        {"fe80::1%lo", 21}})
    EXPECT_EQ(EprtCommand(address, port), QByteArray()) << address << ' ' << port;

  struct Case {
    const char* port;
    const char* argument;
  };
  // Port 21, or ftp in any case, adds no suffix; any other port, even an empty one, is appended
  // after a colon.
  const Case cases[] = {
      {"21", "bob@ftp.example"},        {"ftp", "bob@ftp.example"}, {"FTP", "bob@ftp.example"},
      {"2121", "bob@ftp.example:2121"}, {"", "bob@ftp.example:"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProxyUserArgument("bob", "ftp.example", c.port), c.argument) << c.port;
  // IPv6 hosts are bracketed, so the colon before the port cannot be confused with the address's
  // own colons.
  EXPECT_EQ(ProxyUserArgument("bob", "::1", "21"), "bob@[::1]");
  EXPECT_EQ(ProxyUserArgument("bob", "2001:db8::1", "2121"), "bob@[2001:db8::1]:2121");

  // The argument of PASS, USER and ACCT is masked, with the verb matched in any case; other
  // commands pass unchanged.
  EXPECT_EQ(CommandForDisplay("PASS secret"), "PASS ***");
  EXPECT_EQ(CommandForDisplay("user bob@host:21"), "user ***");
  EXPECT_EQ(CommandForDisplay("ACCT acc"), "ACCT ***");
  EXPECT_EQ(CommandForDisplay("RETR pass.txt"), "RETR pass.txt");
}

TEST(FtpText, StatisticsAndDisplayLines) {
  // Under one second, the time is shown in milliseconds with no rate. Otherwise whole seconds are
  // shown, and the rate is worked from the milliseconds: 10000 bytes in 5000 ms is 2000 per
  // second.
  EXPECT_EQ(TransferStatistics(11, 52), "11 bytes received/sent in 52 milliseconds");
  EXPECT_EQ(TransferStatistics(10000, 5000), "10000 bytes received/sent in 5 seconds (2000 Bytes/sec)");
  // 5000000000 bytes in 10500 ms is about 476190476 per second, but the expected text is
  // 476190000; the displayed seconds are truncated to 10.
  EXPECT_EQ(TransferStatistics(5000000000LL, 10500),
            "5000000000 bytes received/sent in 10 seconds (476190000 Bytes/sec)");

  // CR, LF and CRLF all end a line, and empty lines are dropped, so this text gives four lines.
  const QByteArray text = "a\r\nbb\n\n\rccc\rd";
  EXPECT_EQ(SplitDisplayLines(text.constData(), text.size()), (QList<QByteArray>{"a", "bb", "ccc", "d"}));
  EXPECT_TRUE(SplitDisplayLines("\r\n", 2).isEmpty());
}

// A CR at the end of a block is held back until the next byte shows whether an LF follows. Finish
// releases a CR still pending at the end.
TEST(LineEnds, CrLfBecomesLfWhereverTheBlocksAreCut) {
  const struct {
    const char* received;
    const char* stored;
  } cases[] = {
      {"a\r\nb\r\n", "a\nb\n"},
      {"lone\rcr\r\r\n", "lone\rcr\r\n"},  // a CR not followed by LF stays
      {"\n\n", "\n\n"},
      {"end\r", "end\r"},  // a CR at the very end stays
      {"\r", "\r"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const QByteArray received(c.received);
    // Every way of cutting the text into two blocks, and one block per byte.
    for (qsizetype cut = 0; cut <= received.size(); ++cut) {
      TCrLfToLf converter;
      QByteArray stored, block;
      converter.Convert(received.constData(), cut, block);
      stored += block;
      converter.Convert(received.constData() + cut, received.size() - cut, block);
      stored += block + converter.Finish();
      EXPECT_EQ(stored, QByteArray(c.stored)) << c.received << " cut at " << cut;
    }
    TCrLfToLf converter;
    QByteArray stored, block;
    for (const char byte : received) {
      converter.Convert(&byte, 1, block);
      stored += block;
    }
    EXPECT_EQ(stored + converter.Finish(), QByteArray(c.stored)) << c.received << " byte by byte";
  }
}

TEST(ZlibStream, InflatesPieceByPieceAndRefusesBadData) {
  QByteArray plain;
  // About 300000 bytes of varied letters are inflated in 777-byte slices. Finished becomes true
  // only once the end of the zlib stream has been consumed.
  for (int i = 0; i < 300000; ++i) plain += static_cast<char>('a' + (i * 7 + i / 13) % 26);
  QByteArray packed, error;
  ASSERT_TRUE(TZlibStream::Deflate(plain, packed, error));
  TZlibStream inflater;
  QByteArray out;
  const auto sink = [&](const char* data, std::int64_t len) {
    out.append(data, static_cast<qsizetype>(len));
    return true;
  };
  for (qsizetype at = 0; at < packed.size(); at += 777) {
    ASSERT_TRUE(
        inflater.Inflate(packed.constData() + at, std::min<qsizetype>(777, packed.size() - at), sink, error));
  }
  EXPECT_TRUE(inflater.Finished());
  EXPECT_EQ(out, plain);

  TZlibStream bad;
  // Input that is not a zlib stream fails and fills in error.
  EXPECT_FALSE(bad.Inflate("not zlib at all", 15, sink, error));
  EXPECT_FALSE(error.isEmpty());

  TZlibStream cut;
  out.clear();
  // Half of the stream inflates without error but leaves Finished false.
  ASSERT_TRUE(cut.Inflate(packed.constData(), packed.size() / 2, sink, error));
  EXPECT_FALSE(cut.Finished());

  TZlibStream refused;
  // A sink that returns false stops inflation and makes Inflate fail.
  EXPECT_FALSE(refused.Inflate(
      packed.constData(), packed.size(), [](const char*, std::int64_t) { return false; }, error));
}

}  // namespace
}  // namespace ftp
