#!/usr/bin/env python3
"""Writes the golden configuration files kvserver_small.dat and
kvuser_small.dat, assembled value by value from the store order of each
class (not by the program's own writer), then scrambled by the word rotation
as the server writes its files.

Object records: a new class is WORD 0xFFFF, WORD schema, WORD name length,
the name; a class written before is WORD 0x8000|index. Classes and objects
take indexes from 1 in the order they are first written; value elements
take none. Counts are WORDs below 0xFFFF. Texts below 255 bytes are a
length byte and the bytes.

Run from this folder: python3 make_golden.py
"""
import struct


class Image:
    def __init__(self):
        self.b = bytearray()
        self.next_index = 1
        self.classes = {}

    def u16(self, v):
        self.b += struct.pack('<H', v)

    def u32(self, *vs):
        for v in vs:
            self.b += struct.pack('<I', v)

    def flag(self, *vs):
        self.u32(*[1 if v else 0 for v in vs])

    def text(self, s):
        data = s.encode('latin-1')
        assert len(data) < 255
        self.b.append(len(data))
        self.b += data

    def count(self, n):
        assert n < 0xFFFF
        self.u16(n)

    def texts(self, items):
        self.count(len(items))
        for s in items:
            self.text(s)

    def obj(self, name, schema):
        """The class reference of a new object; the body follows."""
        if name in self.classes:
            self.u16(0x8000 | self.classes[name])
        else:
            self.u16(0xFFFF)
            self.u16(schema)
            self.u16(len(name))
            self.b += name.encode('ascii')
            self.classes[name] = self.next_index
            self.next_index += 1
        self.next_index += 1  # the object itself


def serial_line(i, com, baud, bits, parity, stop, flow, journal):
    i.obj('CSerialCfg', 1)
    i.u32(1, com, baud, bits, parity, stop, flow)
    i.flag(journal)


def server_image():
    i = Image()
    i.obj('CSysCfg', 2)
    i.u32(2, 5)
    i.text('Welcome to the operations server')
    i.text('OPSRV1')
    i.u32(30)                                   # SAD time-out

    i.obj('CConfiguredHosts', 1)
    i.u32(1)
    i.count(0)                                  # host sessions
    i.count(0)                                  # macro sets

    i.obj('CConfiguredSubsystems', 1)
    i.u32(1)
    i.obj('CNotfBeeperCfg', 1)
    i.u32(1, 1, 1)                              # subsystem, notification, own
    i.text('BEEP.REX')
    i.text('BEEPCALL.REX')
    i.text('!HKBEEP')
    i.flag(True)                                # auto-start
    serial_line(i, 3, 2400, 7, 2, 1, 2, False)
    i.obj('CTimeAcqCfg', 1)
    i.u32(1)
    i.text('TIME.REX')
    i.text('TIMECALL.REX')
    i.text('13034944774')
    i.u32(1700000000)                           # next call
    i.u32(604800)                               # call interval
    i.flag(False)
    serial_line(i, 0, 38400, 8, 1, 1, 1, True)
    i.obj('CLogCfg', 2)
    i.u32(2)
    i.text('kvserver.log')
    i.u32(4)                                    # information
    i.flag(True)
    i.u32(20, 14)                               # MB, days

    i.obj('CConfiguredClasses', 1)
    i.u32(1)
    i.count(1)
    i.u32(1)                                    # CClassCfg, by value
    i.text('PRODUCTION')
    i.text('Production systems')
    i.flag(False, False)
    i.texts(['MVS1'])
    i.texts([])

    i.obj('CConfiguredClients', 1)
    i.u32(1)
    i.obj('CClientTcpipCfg', 1)
    i.u32(1, 1035)
    i.flag(True, False)
    i.obj('CClientIpcCfg', 1)
    i.u32(1)
    i.count(1)                                  # serial lines
    i.obj('CClientSerialCfg', 1)
    i.u32(1)
    serial_line(i, 5, 9600, 8, 1, 1, 3, False)
    i.count(1)                                  # modems
    i.obj('CClientModemCfg', 1)
    i.u32(1)
    i.text('Standard Modem')
    i.u32(6)

    i.obj('CConfiguredScripts', 1)
    i.u32(1)
    i.count(2)
    i.u32(7, 8)

    i.obj('CStartupCfg', 1)
    i.u32(1)
    i.flag(True, False, True, True, False, True)

    i.obj('CConfiguredPeers', 1)
    i.u32(1, 1040)
    i.flag(True, False)
    i.count(1)
    i.obj('CPeerCfg', 1)
    i.u32(1)
    i.text('hosta')
    i.text('Backup server')

    com = [0] * 33
    com[3] = com[5] = com[6] = 2
    com[7] = com[8] = 2
    i.count(len(com))
    i.u32(*com)
    pci = [0] * 17
    pci[2] = 2
    i.count(len(pci))
    i.u32(*pci)
    ip = {1035: 2, 1090: 2}
    i.count(len(ip))
    for port in sorted(ip):
        i.u32(port, ip[port])
    return bytes(i.b)


def user(i, uid, pw, last, first, group, phone, pager, mail, callback,
         counts, flags, addresses):
    i.u32(1)
    for s in (uid, pw, last, first, group, phone, pager, mail, callback):
        i.text(s)
    i.u32(*counts)
    i.flag(*flags)
    i.texts(addresses)


def user_image():
    i = Image()
    i.obj('CUserCfg', 1)
    i.u32(1, 2)
    i.count(2)
    user(i, 'ADMINISTRATOR', 'secret1', 'Admin', 'Ada', 'OPERATORS', '555-0100',
         'PG100', 'ada@example.org', '555-0101', (5, 10, 30),
         (True, True, True, True), ['10.1.2.3', '192.168.7.20'])
    user(i, 'oper1', '', '', '', '', '', '', '', '', (5, 10, 30),
         (False, True, False, True), [])
    i.count(1)
    i.u32(1)                                    # CGroupInfo, by value
    i.text('OPERATORS')
    i.text('Console operators')
    # respond, manage scripts, use scripts, log off, modify config, read-only
    i.flag(True, False, True, False, True, False)
    i.texts(['ADMINISTRATOR'])
    i.texts(['PRODUCTION'])
    return bytes(i.b)


def scramble(image):
    out = bytearray(image)
    for w in range(len(out) // 4):
        v = struct.unpack_from('<I', out, 4 * w)[0]
        r = (w + 1) % 32
        v = ((v << r) | (v >> (32 - r))) & 0xFFFFFFFF if r else v
        struct.pack_into('<I', out, 4 * w, v)
    return bytes(out)


if __name__ == '__main__':
    with open('kvserver_small.dat', 'wb') as f:
        f.write(scramble(server_image()))
    with open('kvuser_small.dat', 'wb') as f:
        f.write(scramble(user_image()))
