#pragma once

#include <QByteArray>

// The NTLM (version 1) messages of the client side, each as the Base64 text
// that travels in an Authorization or Proxy-Authorization value. Integers in
// the messages are little-endian.
namespace http {

// What is kept of a challenge (type 2) message.
struct TNTLM_Msg2_Info {
  // The message arrived whole enough to hold a server challenge.
  bool ChallengeReceived = false;
  QByteArray ServerChallenge = QByteArray(8, '\0');  // 8 bytes
};

// The negotiate (type 1) message: 32 bytes without domain and workstation,
// flags 0x00008207. Always the same text.
QByteArray NtlmNegotiateMessage();

// Reads a challenge (type 2) message from its Base64 text. ChallengeReceived
// is false when the text is empty, is not Base64, or decodes to fewer than the
// 32 bytes that reach past the 8-byte challenge at offset 24; nothing past the
// decoded bytes is read.
TNTLM_Msg2_Info NtlmParseChallenge(const QByteArray& base64Text);

// The 24-byte NTLMv1 responses to the 8-byte `challenge`: the LM response
// (from the password upper-cased in ASCII, cut or zero-padded to 14 bytes) and
// the NT response (from the MD4 of the password's UTF-16LE form).
QByteArray NtlmLmResponse(const QByteArray& password, const QByteArray& challenge);
QByteArray NtlmNtResponse(const QByteArray& password, const QByteArray& challenge);

// The UTF-16LE form used in the messages: each byte followed by a zero byte
// (bytes above 127 included, unchanged).
QByteArray NtlmUnicode(const QByteArray& text);

// The authenticate (type 3) message: a 64-byte head, then the empty domain,
// `user` and `workstation` in UTF-16LE, the LM and the NT response; flags
// 0x00008205. `user` goes unchanged, a "DOMAIN\user" form included. Names are
// cut to the 16-bit lengths the message can hold.
QByteArray NtlmAuthenticateMessage(const TNTLM_Msg2_Info& challenge, const QByteArray& user,
                                   const QByteArray& password, const QByteArray& workstation);

}  // namespace http
