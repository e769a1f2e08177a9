#!/usr/bin/python3
"""Runs a server made for inetd on 127.0.0.1: each connection gets a process
of its own, with the connection as its standard input and output.

Usage: inetd_launcher.py PORT LOG PROGRAM [ARGUMENT...]
PROGRAM's standard error goes to LOG. Ends on SIGTERM; the processes of open
connections are in its process group.
"""

import os
import signal
import socket
import sys


def main():
    port = int(sys.argv[1])
    log = sys.argv[2]
    command = sys.argv[3:]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    # Ended connections are reaped by the system.
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    while True:
        connection, _ = listener.accept()
        if os.fork() == 0:
            listener.close()
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            os.dup2(connection.fileno(), 0)
            os.dup2(connection.fileno(), 1)
            errors = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            os.dup2(errors, 2)
            connection.close()
            os.close(errors)
            os.execv(command[0], command)
        connection.close()


if __name__ == "__main__":
    main()
