#!/usr/bin/env python3
"""A modem on a pseudo-terminal for the AT documentation test: answers the
AT commands KVMDMTST sends, AT$ in two pages with the paging prompt. Writes
the terminal's name to the file named first, then serves until the line
closes or the time runs out."""
import os
import select
import sys
import time

ANSWERS = {
    "AT": "\r\nOK\r\n",
    "AT$": "\r\nHELP PAGE ONE\r\nA  Answer\r\nStrike a key when ready . . .",
    "ATD$": "\r\nD  Dial\r\nOK\r\n",
    "AT&$": "\r\n&F Factory\r\nOK\r\n",
    "ATS$": "\r\nS0 Rings\r\nOK\r\n",
    "ATI0": "\r\n56000\r\n\r\nOK\r\n",
    "ATI3": "\r\nFake Modem 1.0\r\n\r\nOK\r\n",
    "ATI4": "\r\nB0 E1 V1\r\n\r\nOK\r\n",
    "ATI7": "\r\nConfiguration: none\r\n\r\nOK\r\n",
}
SECOND_PAGE = "\r\nHELP PAGE TWO\r\nZ  Reset\r\nOK\r\n"


def main():
    master, slave = os.openpty()
    name = os.ttyname(slave)
    with open(sys.argv[1] + ".tmp", "w") as out:
        out.write(name)
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    pending = b""
    paged = False
    deadline = time.time() + 120
    while time.time() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if not ready:
            continue
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        pending += data
        while b"\r\n" in pending:
            line, pending = pending.split(b"\r\n", 1)
            command = line.decode("ascii", "replace").strip()
            if command == "":
                if paged:
                    paged = False
                    os.write(master, SECOND_PAGE.encode())
                continue
            answer = ANSWERS.get(command.upper(), "\r\nERROR\r\n")
            paged = "Strike a key" in answer
            os.write(master, answer.encode())


if __name__ == "__main__":
    main()
