#!/usr/bin/env python3
"""A TFTP server that never answers: it takes every request on 127.0.0.1:69
and sends nothing back. It creates the file named by READY once it listens.

    silent_udp.py READY
"""
import socket
import sys

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 69))
open(sys.argv[1], "w").close()
while True:
    sock.recvfrom(65536)
