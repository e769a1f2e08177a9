#pragma once

#include <QByteArray>

#include <cstdint>

namespace ftp {

// Turns the CR LF line ends of text sent in ASCII type into the LF this system
// stores, block by block as the data arrives. A CR that is not followed by LF
// stays; a CR at the end of a block waits for the next block to tell which it
// is, and one at the very end of the transfer stays.
class TCrLfToLf {
 public:
  // Replaces `out` with the stored form of the next `len` received bytes.
  void Convert(const char* data, std::int64_t len, QByteArray& out);
  // What is still held back at the end of the transfer ("\r" or nothing);
  // the converter is ready for a new transfer afterwards.
  QByteArray Finish();

 private:
  bool m_heldCr = false;
};

}  // namespace ftp
