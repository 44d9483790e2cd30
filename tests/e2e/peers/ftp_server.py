#!/usr/bin/env python3
"""An FTP server for the sandbox: one account whose user name and password it
checks, serving one directory read-only on 127.0.0.1:21. It creates the file
named by READY once it listens and appends one line per login attempt to LOG.

    ftp_server.py USER PASSWORD ROOT READY LOG
"""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

user, password, root, ready, log = sys.argv[1:6]


class Handler(FTPHandler):
    def on_login(self, username):
        with open(log, "a") as out:
            out.write("login ok %s\n" % username)

    def on_login_failed(self, username, password):
        with open(log, "a") as out:
            out.write("login failed %s\n" % username)


authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elr")
Handler.authorizer = authorizer
# A refused login is answered at once, as the device's servers do; the
# default pause would outlast the updater's stall limit in the fast clock.
Handler.auth_failed_timeout = 0
Handler.passive_ports = range(50000, 50100)
server = FTPServer(("127.0.0.1", 21), Handler)
open(ready, "w").close()
server.serve_forever()
