#!/usr/bin/python3
# An SMTP server for the tests: aiosmtpd's Controller on 127.0.0.1 and the
# port given; every message's envelope and data go to the record file as
# one JSON line. Writes "ready" and a line end once it serves; ends on
# SIGTERM.
import json
import os
import signal
import sys
import threading

from aiosmtpd.controller import Controller


class Recorder:
    def __init__(self, path):
        self.path = path

    async def handle_DATA(self, server, session, envelope):
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.content.decode("latin-1"),
        }
        with open(self.path, "a", encoding="utf-8") as out:
            out.write(json.dumps(record) + "\n")
        return "250 Message accepted for delivery"


def main():
    port = int(sys.argv[1])
    controller = Controller(Recorder(sys.argv[2]), hostname="127.0.0.1", port=port)
    controller.start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    # One write of the whole line: the test stops reading once it has it.
    os.write(1, b"ready\n")
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
