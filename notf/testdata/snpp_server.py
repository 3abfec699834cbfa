#!/usr/bin/python3
# An SNPP server for the tests: asyncio on 127.0.0.1 and the port given.
# Greets with 220, answers PAGE, MESS, SEND and RESE with 250 and QUIT with
# 221 (then closes), anything else with 500; a later argument VERB=CODE
# replaces a verb's code ("PAGE=550", "GREETING=421"). Every connection
# records "(connect)" and every line received goes to the record file as it
# came, one per line, CR LF cut. Writes
# "ready" and a line end in one write once it serves; ends on SIGTERM.
import asyncio
import os
import signal
import sys

CODES = {"GREETING": 220, "PAGE": 250, "MESS": 250, "SEND": 250, "RESE": 250, "QUIT": 221}


def main():
    port = int(sys.argv[1])
    record = sys.argv[2]
    for override in sys.argv[3:]:
        verb, code = override.split("=", 1)
        CODES[verb.upper()] = int(code)

    def note(line):
        with open(record, "ab") as out:
            out.write(line + b"\n")

    async def serve(reader, writer):
        note(b"(connect)")
        writer.write(b"%d service ready\r\n" % CODES["GREETING"])
        await writer.drain()
        while True:
            line = await reader.readline()
            if not line:
                break
            note(line.rstrip(b"\r\n"))
            verb = line.split(b" ", 1)[0].strip().upper().decode("latin-1")
            code = CODES.get(verb, 500)
            writer.write(b"%d %s\r\n" % (code, verb.encode("latin-1")))
            await writer.drain()
            if verb == "QUIT":
                break
        writer.close()

    async def run():
        server = await asyncio.start_server(serve, "127.0.0.1", port)
        stop = asyncio.Event()
        asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
        # One write of the whole line: the test stops reading once it has it.
        os.write(1, b"ready\n")
        async with server:
            await stop.wait()

    asyncio.run(run())


if __name__ == "__main__":
    main()
