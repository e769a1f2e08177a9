// The codecs under the client's authentication: MD4, DES, Base64 and the NTLM
// messages, against published vectors.
#include <gtest/gtest.h>

#include <cstdint>

#include "http/Des.h"
#include "http/HttpAuth.h"
#include "http/Md4.h"
#include "http/MimeUtils.h"
#include "http/NtlmMsgs.h"

namespace http {
namespace {

QByteArray Hex(const char* hex) { return QByteArray::fromHex(hex); }

std::uint32_t Le16(const QByteArray& m, int at) {
  return static_cast<std::uint8_t>(m[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(m[at + 1]))
                                                << 8;
}
std::uint32_t Le32(const QByteArray& m, int at) { return Le16(m, at) | Le16(m, at + 2) << 16; }

TEST(Md4, Rfc1320Suite) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& [text, digest] : cases)
    EXPECT_EQ(Md4(QByteArray(text)).toHex(), QByteArray(digest)) << text;
}

TEST(Des, KeyExpansionAndPublishedBlocks) {
  struct Case {
    const char* key7;  // the 56 key bits
    const char* key8;  // the same key with parity bits
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"00451338957377", "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
      {"12695bc9b7b7f8", "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {"00000000000000", "0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},
      {"00000000000000", "0101010101010101", "dd7f121ca5015619", "4000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key8);
    EXPECT_EQ(DesKeyFrom56(Hex(c.key7)).toHex(), QByteArray(c.key8));
    EXPECT_EQ(DesEncryptBlock(Hex(c.key7), Hex(c.plain)).toHex(), QByteArray(c.cipher));
  }
}

TEST(MimeUtils, Rfc4648VectorsAndDamagedTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(EncodeBase64(plain), QByteArray(text));
    EXPECT_EQ(DecodeBase64(text), QByteArray(plain));
  }
  EXPECT_EQ(EncodeBase64(QByteArray("\xff\xfe\x00", 3)), "//4A");
  for (const char* damaged : {"Zm9v!", "Zm9v Zg==", "Zg=a", "=Zg="}) {
    EXPECT_FALSE(DecodeBase64(damaged).has_value()) << damaged;
  }
}

TEST(NtlmMsgs, NegotiateMessageIsConstant) {
  EXPECT_EQ(NtlmNegotiateMessage(), "TlRMTVNTUAABAAAAB4IAAAAAAAAAAAAAAAAAAAAAAAA=");
  const QByteArray m = *DecodeBase64(NtlmNegotiateMessage());
  ASSERT_EQ(m.size(), 32);
  EXPECT_EQ(m.left(8), QByteArray("NTLMSSP\0", 8));
  EXPECT_EQ(Le32(m, 8), 1u);
  EXPECT_EQ(Le32(m, 12), 0x8207u);
}

TEST(NtlmMsgs, PublishedVersion1Responses) {
  const QByteArray challenge = Hex("0123456789abcdef");
  EXPECT_EQ(NtlmLmResponse("Password", challenge).toHex(),
            "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  EXPECT_EQ(NtlmNtResponse("Password", challenge).toHex(),
            "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  // The LM form ignores case and everything past 14 bytes.
  EXPECT_EQ(NtlmLmResponse("PASSWORD", challenge), NtlmLmResponse("Password", challenge));
  EXPECT_EQ(NtlmLmResponse("abcdefghijklmnXYZ", challenge), NtlmLmResponse("ABCDEFGHIJKLMN", challenge));
  // Bytes above 127 are taken one by one, each followed by a zero byte.
  EXPECT_EQ(NtlmUnicode("p\xe9\xff"), QByteArray("p\0\xe9\0\xff\0", 6));
}

TEST(NtlmMsgs, AuthenticateMessageLayout) {
  TNTLM_Msg2_Info info;
  info.ChallengeReceived = true;
  info.ServerChallenge = Hex("0123456789abcdef");
  const QByteArray text = NtlmAuthenticateMessage(info, "DOM\\User", "Password", "ws1");
  const std::optional<QByteArray> decoded = DecodeBase64(text);
  ASSERT_TRUE(decoded);
  const QByteArray& m = *decoded;
  const int user = 64, userLen = 16, host = user + userLen, hostLen = 6, lm = host + hostLen, nt = lm + 24;
  ASSERT_EQ(m.size(), nt + 24);
  EXPECT_EQ(m.left(8), QByteArray("NTLMSSP\0", 8));
  EXPECT_EQ(Le32(m, 8), 3u);
  const std::uint32_t buffers[][3] = {
      {24, 24, lm}, {24, 24, nt}, {0, 0, 64}, {userLen, userLen, user}, {hostLen, hostLen, host}, {0, 0, 0}};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Le16(m, 12 + 8 * i), buffers[i][0]);
    EXPECT_EQ(Le16(m, 14 + 8 * i), buffers[i][1]);
    EXPECT_EQ(Le32(m, 16 + 8 * i), buffers[i][2]);
  }
  EXPECT_EQ(Le32(m, 60), 0x8205u);
  EXPECT_EQ(m.mid(user, userLen), NtlmUnicode("DOM\\User"));  // no domain split off
  EXPECT_EQ(m.mid(host, hostLen), NtlmUnicode("ws1"));
  EXPECT_EQ(m.mid(lm, 24), NtlmLmResponse("Password", info.ServerChallenge));
  EXPECT_EQ(m.mid(nt, 24), NtlmNtResponse("Password", info.ServerChallenge));

  // Without a workstation name its buffer is empty and the responses move up.
  const QByteArray bare = *DecodeBase64(NtlmAuthenticateMessage(info, "u", "p", QByteArray()));
  EXPECT_EQ(bare.size(), 64 + 2 + 48);
  EXPECT_EQ(Le32(bare, 16), 66u);
}

TEST(NtlmMsgs, ChallengeIsReadOnlyFromAWholeEnoughMessage) {
  QByteArray type2("NTLMSSP\0", 8);
  type2 += Hex("02000000"
               "00000000"
               "00000000"
               "05820000") +
           Hex("1122334455667788");
  ASSERT_EQ(type2.size(), 32);
  struct Case {
    const char* name;
    QByteArray text;
    bool received;
  };
  const Case cases[] = {
      {"exactly the challenge", EncodeBase64(type2), true},
      {"with target info after it", EncodeBase64(type2 + QByteArray(40, 'x')), true},
      {"blanks around it", "  " + EncodeBase64(type2) + " ", true},
      {"empty", "", false},
      {"one byte short", EncodeBase64(type2.left(31)), false},
      {"not base64", "NTLM-is-not-base64!", false},
      {"cut inside a quantum", EncodeBase64(type2).left(21), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TNTLM_Msg2_Info info = NtlmParseChallenge(c.text);
    EXPECT_EQ(info.ChallengeReceived, c.received);
    if (c.received) {
      EXPECT_EQ(info.ServerChallenge.toHex(), "1122334455667788");
    }
  }
}

TEST(HttpAuthHelpers, ChallengesBasicValueAndKeepAlive) {
  const QList<QByteArray> challenges = {"Basic realm=\"a\"", "ntlm", "NTLM abc", "basic realm=\"b\""};
  EXPECT_EQ(FindLastChallenge(challenges, "NTLM"), 2);
  EXPECT_EQ(FindLastChallenge(challenges, "Basic"), 3);
  EXPECT_EQ(FindLastChallenge(challenges, "Digest"), -1);
  EXPECT_EQ(FindLastChallenge({}, "NTLM"), -1);
  EXPECT_EQ(BasicCredentials("Aladdin", "open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_TRUE(NeedsKeepAlive("1.0", "1.1"));
  EXPECT_TRUE(NeedsKeepAlive("1.1", "1.0"));
  EXPECT_TRUE(NeedsKeepAlive("1.1", ""));
  EXPECT_FALSE(NeedsKeepAlive("1.1", "1.1"));
}

}  // namespace
}  // namespace http
