#!/usr/bin/python3
"""A minimal De La Rue DE122 reader with a card on a pty, for the serial line test.

Usage: delarue_line.py LINK  -- makes LINK a link to the pty's slave and answers
until killed.  It answers get state, information, setting, card on (a fixed
ATR) and card off; every other command gets 9000, except GET DATA (00 CA),
which it leaves unanswered.
"""
import os
import pty
import select
import sys
import tty

ATR = bytes.fromhex("3B8A01804341524453494D303149")


def answer(command, state):
    if command == bytes.fromhex("0060100000"):
        return bytes.fromhex("6085" if state["powered"] else "6082")
    if command == bytes.fromhex("0060200000"):
        return bytes.fromhex("00444C529002")
    if command == bytes.fromhex("0060800100"):
        return bytes.fromhex("9000")
    if command == bytes.fromhex("0060000100"):
        state["powered"] = True
        return ATR
    if command == bytes.fromhex("0090100000"):
        state["powered"] = False
        return bytes.fromhex("9000")
    if command[:2] == bytes.fromhex("00CA"):
        return None
    return bytes.fromhex("9000")


def main():
    master, slave = pty.openpty()
    tty.setraw(slave)
    link = sys.argv[1]
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.ttyname(slave), link)
    print(os.ttyname(slave), flush=True)
    state = {"powered": False}
    pending = b""
    while True:
        ready, _, _ = select.select([master], [], [], 0.5)
        if not ready:
            continue
        try:
            pending += os.read(master, 512)
        except OSError:
            continue
        while True:
            start = pending.find(b"\x15")
            if start < 0:
                pending = b""
                break
            pending = pending[start:]
            if len(pending) < 3 or len(pending) < 3 + pending[2]:
                break
            command = pending[3:3 + pending[2]]
            pending = pending[3 + pending[2]:]
            body = answer(command, state)
            if body is not None:
                os.write(master, bytes([0x15, 0x00, len(body)]) + body)


if __name__ == "__main__":
    main()
