#!/usr/bin/python3
"""An FTP server for tests, run by PyftpdFixture: pyftpdlib on 127.0.0.1.

Usage: pyftpd_server.py CONFIG.json, where the JSON object holds
  port_file   where the listening port is written once the server listens
  log         the server's log: every command, reply and transfer
  banner      the text of the 220 greeting (optional)
  users       [{"name", "password", "home", "perm"}]: in-memory logins
  anonymous   a directory served read-only to "anonymous", or null
  refuse      {"SIZE": "502 ..."}: commands answered with that reply only
Passive mode listens on 127.0.0.1 on a port the system picks; active mode
connects back to the client's address only (pyftpdlib's default).
"""

import json
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)

    logging.basicConfig(filename=config["log"], level=logging.DEBUG,
                        format="%(asctime)s %(message)s")

    authorizer = DummyAuthorizer()
    for user in config.get("users", []):
        authorizer.add_user(user["name"], user["password"], user["home"],
                            perm=user.get("perm", "elradfmwMT"))
    if config.get("anonymous"):
        authorizer.add_anonymous(config["anonymous"], perm="elr")

    refused = {name.upper(): reply
               for name, reply in config.get("refuse", {}).items()}

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            if cmd in refused:
                self.logline("<- %s (refused)" % line)
                self.respond(refused[cmd])
                return
            super().pre_process_command(line, cmd, arg)

    Handler.authorizer = authorizer
    if config.get("banner"):
        Handler.banner = config["banner"]
    # A failed login is answered at once, not after pyftpdlib's 3 s.
    Handler.auth_failed_timeout = 0

    server = FTPServer(("127.0.0.1", 0), Handler)
    port = server.socket.getsockname()[1]
    temporary = config["port_file"] + ".new"
    with open(temporary, "w", encoding="ascii") as f:
        f.write("%d\n" % port)
    os.rename(temporary, config["port_file"])
    server.serve_forever()


if __name__ == "__main__":
    main()
