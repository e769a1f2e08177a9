#include "tests/support/PureFtpdFixture.h"

namespace testsupport {

bool PureFtpdFixture::Configure(int port, QList<QByteArray>* command) {
  // Everything is a switch: no configuration file.
  *command = {Program(),
              "--bind",
              "127.0.0.1," + QByteArray::number(port),
              "--ipv4only",
              "--login",
              "unix",
              "--noanonymous",
              "--dontresolve",
              "--passiveportrange",
              QByteArray::number(PassiveMinPort()) + ':' + QByteArray::number(PassiveMaxPort()),
              "--forcepassiveip",
              "127.0.0.1",
              "--altlog",
              "clf:" + FilePath("transfers.log").toUtf8()};
  // Nothing here can fail. The transfer log written by --altlog is the file that Logs() names.
  return true;
}

}  // namespace testsupport
