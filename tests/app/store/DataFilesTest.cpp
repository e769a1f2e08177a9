/*
 * Checks three store formats at the byte level: the queue file split into raw lines, the URL list
 * read with comment and blank handling, and the binary history with its signature, counts and
 * texts. Each parser gets crafted bytes and is compared with the entries it must return. Each
 * writer's output is parsed back to show what survives. The history cases also cover damaged
 * input, where the decoder reports the damage and keeps only rows read whole, and oversized input,
 * where saving caps row counts, sub-item counts and text lengths at 65535.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>

#include "app/store/HistoryFile.h"
#include "app/store/QueueFile.h"
#include "app/store/UrlListFile.h"

namespace {

using Bytes = QList<QByteArray>;
using app::HistoryDecodeResult;
using app::HistoryRow;

struct ParseCase {
  const char* name;
  QByteArray input;
  Bytes expected;
};

TEST(QueueFile, SplitsAtEveryKindOfLineBreak) {
  // The queue parser keeps empty lines and duplicates, and counts LF followed by CR as two breaks.
  // The NUL case passes an explicit size of 11, so the bytes after the NUL are really present and
  // the parser must stop there, dropping c and d.
  const ParseCase cases[] = {
      {"empty file", QByteArray(), {}},
      {"duplicates and empty lines stay", QByteArray("a\r\n\r\na\r\n"), {"a", "", "a"}},
      {"lone CR, lone LF and CR LF", QByteArray("x\ry\nz\r\n"), {"x", "y", "z"}},
      {"last line without break", QByteArray("a\r\nb"), {"a", "b"}},
      {"LF CR is two breaks", QByteArray("a\n\rb"), {"a", "", "b"}},
      {"NUL ends the data", QByteArray("a\r\nb\0c\r\nd\r\n", 11), {"a", "b"}},
      {"only a break", QByteArray("\r\n"), {""}},
      {"bytes kept as they are", QByteArray("http://h/\xff\xfe\r\n"), {"http://h/\xff\xfe"}},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(app::ParseQueueFile(c.input), c.expected) << c.name;
}

TEST(QueueFile, WritesEveryEntryWithCrLfAndReadsItBack) {
  EXPECT_EQ(app::FormatQueueFile({}), QByteArray());
  EXPECT_EQ(app::FormatQueueFile({"x", "y", "z"}), QByteArray("x\r\ny\r\nz\r\n"));
  // An entry holding a line break comes back as two entries.
  EXPECT_EQ(app::ParseQueueFile(app::FormatQueueFile({"http://a/1\nsecond"})),
            (Bytes{"http://a/1", "second"}));
  // An empty entry, a duplicate and bytes that are not valid UTF-8 must all come back unchanged.
  const Bytes entries{"", "a", "a", "\xc3\xa9\x80"};
  EXPECT_EQ(app::ParseQueueFile(app::FormatQueueFile(entries)), entries);
}

TEST(UrlListFile, SkipsEmptyAndCommentLinesDropsLoneCrAndBlanksAround) {
  // Unlike the queue parser, this one skips empty lines and lines whose first non-blank is #. It
  // trims blanks at both ends but keeps inner ones, deletes a CR not followed by LF without ending
  // the line, and stops at Ctrl-Z.
  const ParseCase cases[] = {
      {"duplicates are for AddToQueue, empty lines skipped", QByteArray("a\r\n\r\na\r\n"), {"a", "a"}},
      {"comments skipped, indented ones too", QByteArray("#c\n #d\nu\n"), {"u"}},
      {"blanks around a URL dropped, inner ones kept", QByteArray("\t a b \n"), {"a b"}},
      {"lone CR dropped, line goes on", QByteArray("ab\rcd\r\n"), {"abcd"}},
      {"Ctrl-Z ends the file", QByteArray("a\nb\x1a\nc\n"), {"a", "b"}},
      {"last line without LF", QByteArray("a\nb"), {"a", "b"}},
      {"a line of blanks is empty", QByteArray("  \t\n"), {}},
      {"line of CRs only is empty", QByteArray("\r\r\n"), {}},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(app::ParseUrlList(c.input), c.expected) << c.name;
}

TEST(UrlListFile, LongLinesHaveNoLimit) {
  // A 100009-byte line must come back whole, neither split nor cut.
  const QByteArray line = "http://h/" + QByteArray(100000, 'x');
  EXPECT_EQ(app::ParseUrlList(line + "\n"), Bytes{line});
}

TEST(HistoryFile, EncodesTheDocumentedBytes) {
  // The cases below name what follows the three signature bytes a two-byte row count, so an empty
  // history is five bytes.
  EXPECT_EQ(app::EncodeHistory({}), QByteArray("KTK\0\0", 5));
  // The row is spelled out byte by byte, so any change in field order, width or byte order fails
  // here. The bytes 0x12 0x00 before the status equal its 18-byte length, low byte first.
  const QByteArray row = QByteArray("\x02\x00\x00\x00\x00\x00\x01\x00u\x12\x00", 11) + "Download cancelled" +
                         QByteArray("\x00\x00", 2);
  EXPECT_EQ(app::EncodeHistory({HistoryRow{"u", 0, {"Download cancelled", ""}}}),
            QByteArray("KTK\x01\x00", 5) + row);
}

TEST(HistoryFile, RoundTripsRowsByteForByte) {
  // A case-differing duplicate, a negative number, a caption with NUL and high bytes, and an empty
  // middle sub-item must all survive unchanged.
  const QList<HistoryRow> rows{
      {"http://a/1", 0, {"200 - Downloaded successfully", "/tmp/1"}},
      {"HTTP://a/1", -7, {}},
      {"\xff\x00\xfe", 0x12345678, {"one", "", "three"}},
  };
  const QByteArray encoded = app::EncodeHistory(rows);
  const HistoryDecodeResult decoded = app::DecodeHistory(encoded);
  EXPECT_EQ(decoded.outcome, HistoryDecodeResult::Outcome::Ok);
  EXPECT_EQ(decoded.rows, rows);
  // Re-encoding the decoded rows must give the same bytes.
  EXPECT_EQ(app::EncodeHistory(decoded.rows), encoded);
}

TEST(HistoryFile, RejectsAnotherSignature) {
  for (const QByteArray& data :
       {QByteArray(), QByteArray("KT"), QByteArray("KTX\0\0", 5), QByteArray("ktk\0\0", 5)}) {
    EXPECT_EQ(app::DecodeHistory(data).outcome, HistoryDecodeResult::Outcome::BadSignature)
        << data.toHex().data();
  }
}

TEST(HistoryFile, DamagedFileKeepsTheCompleteRowsBeforeTheDamage) {
  const QByteArray good = app::EncodeHistory({{"a", 0, {"s1", "f1"}}, {"b", 0, {"s2", ""}}});
  struct Case {
    const char* name;
    QByteArray data;
    int keptRows;
  };
  // Bytes 3 and 4 become 0xff to announce 65535 rows while only two follow, so the two complete
  // rows must be kept.
  QByteArray countTooLarge = good;
  countTooLarge[3] = '\xff';
  countTooLarge[4] = '\xff';
  // Bytes 5 and 6 are, per the case label, the first row's sub-item count; announcing 65535 runs
  // that row out of data, so nothing is kept.
  QByteArray subCountTooLarge = good;
  subCountTooLarge[5] = '\xff';
  subCountTooLarge[6] = '\xff';
  // Dropping the last byte leaves only the first row whole. Keeping 7 bytes leaves the five header
  // bytes and two bytes of the first row.
  const Case cases[] = {
      {"row count missing", QByteArray("KTK"), 0},
      {"half a row count", QByteArray("KTK\x01", 4), 0},
      {"65535 rows announced, 2 present", countTooLarge, 2},
      {"huge sub-item count in the first row", subCountTooLarge, 0},
      {"cut inside the last text", good.left(good.size() - 1), 1},
      {"cut inside the image index", good.left(7), 0},
  };
  for (const Case& c : cases) {
    const HistoryDecodeResult r = app::DecodeHistory(c.data);
    EXPECT_EQ(r.outcome, HistoryDecodeResult::Outcome::Damaged) << c.name;
    EXPECT_EQ(r.rows.size(), c.keptRows) << c.name;
    EXPECT_FALSE(r.damage.isEmpty()) << c.name;
  }
  // A text length running past the end of the file.
  QByteArray lengthPastEnd("KTK\x01\x00\x00\x00\x00\x00\x00\x00\xff\xff", 13);
  EXPECT_EQ(app::DecodeHistory(lengthPastEnd).outcome, HistoryDecodeResult::Outcome::Damaged);
}

TEST(HistoryFile, SavingCapsCountsAndTextsAtWhatTheFieldsTell) {
  QList<HistoryRow> rows;
  // Captions run from 0 to 65536. Saving keeps the last 65535, so 0 and 1 are dropped and the
  // first kept caption is 2.
  for (int i = 0; i < 65537; ++i) rows.append(HistoryRow{QByteArray::number(i), 0, {}});
  HistoryDecodeResult r = app::DecodeHistory(app::EncodeHistory(rows));
  ASSERT_EQ(r.outcome, HistoryDecodeResult::Outcome::Ok);
  ASSERT_EQ(r.rows.size(), 65535);
  EXPECT_EQ(r.rows.first().caption, "2");  // the newest rows are kept
  EXPECT_EQ(r.rows.last().caption, "65536");

  // The 70000-byte caption is cut to 65535 bytes. Of 65536 sub-items the last is dropped, so the
  // marker at index 65535 must be gone while the first survives.
  HistoryRow wide{QByteArray(70000, 'u'), 0, {}};
  for (int i = 0; i < 65536; ++i) wide.subItems.append(i == 0 ? QByteArray("first") : QByteArray());
  wide.subItems[65535] = "dropped";
  r = app::DecodeHistory(app::EncodeHistory({wide}));
  ASSERT_EQ(r.outcome, HistoryDecodeResult::Outcome::Ok);
  ASSERT_EQ(r.rows.size(), 1);
  EXPECT_EQ(r.rows[0].caption, QByteArray(65535, 'u'));
  EXPECT_EQ(r.rows[0].subItems.size(), 65535);
  EXPECT_EQ(r.rows[0].subItems.first(), "first");
  EXPECT_FALSE(r.rows[0].subItems.contains("dropped"));
}

}  // namespace
