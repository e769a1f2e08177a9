/*
 * Builds the client's NTLMv1 messages byte by byte. Head writes the signature and type, and
 * AppendBuffer writes security buffers whose offsets point into a payload appended after the fixed
 * head. Each message is Base64-encoded at the end. The challenge parser keeps only the server
 * challenge. The authenticate message carries the user and workstation names in UTF-16LE, then the
 * LM and NT responses, both made by DES-encrypting that challenge under keys derived from the
 * password.
 */
#include "http/NtlmMsgs.h"

#include <cstdint>

#include "http/Des.h"
#include "http/Md4.h"
#include "http/MimeUtils.h"

namespace http {
namespace {

constexpr char kSignature[] = "NTLMSSP";  // with its terminating zero: 8 bytes
constexpr int kChallengeOffset = 24;
constexpr int kChallengeSize = 8;
constexpr int kResponseSize = 24;
// 8 signature bytes + 4 type bytes + six 8-byte buffers + 4 flag bytes = 64, the offset where the
// payload begins.
constexpr int kType3HeadSize = 64;
// The longest name whose UTF-16LE form fits a 16-bit length.
constexpr int kMaxNameBytes = 0x7FFF;

// Writes low byte first; bits above 16 are dropped.
void AppendUint16(QByteArray& out, std::uint32_t value) {
  out.append(static_cast<char>(value & 0xFF));
  out.append(static_cast<char>((value >> 8) & 0xFF));
}

void AppendUint32(QByteArray& out, std::uint32_t value) {
  AppendUint16(out, value & 0xFFFF);
  AppendUint16(out, value >> 16);
}

// A security buffer: length, allocated length, offset.
void AppendBuffer(QByteArray& out, int length, int offset) {
  // The length is written twice because the allocated length equals the used length.
  AppendUint16(out, static_cast<std::uint32_t>(length));
  AppendUint16(out, static_cast<std::uint32_t>(length));
  AppendUint32(out, static_cast<std::uint32_t>(offset));
}

QByteArray Head(std::uint32_t type) {
  QByteArray out(kSignature, sizeof kSignature);
  AppendUint32(out, type);
  return out;
}

// Three DES encryptions of the challenge under the 7-byte thirds of `hash`
// padded with zero bytes to 21 bytes.
QByteArray Response(QByteArray hash, const QByteArray& challenge) {
  // A 16-byte hash (MD4 or LM) gets 5 zero bytes here, giving exactly three 7-byte keys whose
  // encryptions are concatenated.
  hash.append(QByteArray(21 - hash.size(), '\0'));
  return DesEncryptBlock(hash.mid(0, 7), challenge) + DesEncryptBlock(hash.mid(7, 7), challenge) +
         DesEncryptBlock(hash.mid(14, 7), challenge);
}

}  // namespace

QByteArray NtlmNegotiateMessage() {
  QByteArray message = Head(1);
  AppendUint32(message, 0x00008207);
  // Both buffers are empty with offset 0, so the message ends right after its 8 + 4 + 4 + 8 + 8 =
  // 32-byte head.
  AppendBuffer(message, 0, 0);  // domain
  AppendBuffer(message, 0, 0);  // workstation
  return EncodeBase64(message);
}

TNTLM_Msg2_Info NtlmParseChallenge(const QByteArray& base64Text) {
  TNTLM_Msg2_Info info;
  const QByteArray text = base64Text.trimmed();
  // Empty text, a failed decode and a short message all return the default info, with
  // ChallengeReceived false.
  if (text.isEmpty()) return info;
  const std::optional<QByteArray> message = DecodeBase64(text);
  // At least 24 + 8 = 32 bytes are required, so mid reads exactly the 8 challenge bytes.
  if (!message || message->size() < kChallengeOffset + kChallengeSize) return info;
  info.ChallengeReceived = true;
  info.ServerChallenge = message->mid(kChallengeOffset, kChallengeSize);
  return info;
}

QByteArray NtlmUnicode(const QByteArray& text) {
  QByteArray out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    out.append(c);
    out.append('\0');
  }
  return out;
}

QByteArray NtlmLmResponse(const QByteArray& password, const QByteArray& challenge) {
  // The password is cut to 14 bytes, then zero-padded back to 14. Its two 7-byte halves each
  // encrypt the fixed 8-byte text, giving a 16-byte LM hash.
  QByteArray key = password.toUpper().left(14);
  key.append(QByteArray(14 - key.size(), '\0'));
  const QByteArray magic("KGS!@#$%", 8);
  const QByteArray lmHash = DesEncryptBlock(key.mid(0, 7), magic) + DesEncryptBlock(key.mid(7, 7), magic);
  return Response(lmHash, challenge);
}

QByteArray NtlmNtResponse(const QByteArray& password, const QByteArray& challenge) {
  return Response(Md4(NtlmUnicode(password)), challenge);
}

QByteArray NtlmAuthenticateMessage(const TNTLM_Msg2_Info& challenge, const QByteArray& user,
                                   const QByteArray& password, const QByteArray& workstation) {
  // Cutting to 0x7FFF bytes keeps the doubled UTF-16LE length at or below 0xFFFE, so it fits the
  // 16-bit length field.
  const QByteArray userText = NtlmUnicode(user.left(kMaxNameBytes));
  const QByteArray hostText = NtlmUnicode(workstation.left(kMaxNameBytes));
  // Example: user "bob" (6 bytes) and host "PC" (4 bytes) give user at 64, host at 70, LM at 74,
  // NT at 98, and a 122-byte message.
  const int domainOffset = kType3HeadSize;
  const int userOffset = domainOffset;  // the domain is empty
  const int hostOffset = userOffset + static_cast<int>(userText.size());
  const int lmOffset = hostOffset + static_cast<int>(hostText.size());
  const int ntOffset = lmOffset + kResponseSize;

  // The head lists the buffers as LM, NT, domain, user, host, session key. The payload below is
  // laid out as user, host, LM, NT, which the offsets above account for.
  QByteArray message = Head(3);
  AppendBuffer(message, kResponseSize, lmOffset);
  AppendBuffer(message, kResponseSize, ntOffset);
  AppendBuffer(message, 0, domainOffset);
  AppendBuffer(message, static_cast<int>(userText.size()), userOffset);
  AppendBuffer(message, static_cast<int>(hostText.size()), hostOffset);
  AppendBuffer(message, 0, 0);  // session key
  AppendUint32(message, 0x00008205);
  message += userText;
  message += hostText;
  message += NtlmLmResponse(password, challenge.ServerChallenge);
  message += NtlmNtResponse(password, challenge.ServerChallenge);
  return EncodeBase64(message);
}

}  // namespace http
