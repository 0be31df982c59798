#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets, fuzz/corpus/<target>/.

The seeds are the wire examples of the protocol (frames byte for byte, read
from tests/data/wire_frames.txt, upgrade documents, URLs, HTTP answers) put
into each target's input layout,
which the comment at the top of each fuzz/<target>_fuzz.cpp describes. The
files are committed beside the minimised corpus that the last campaign
(scripts/fuzz.sh --campaign) left there; run this again after changing a
layout (and remove the target's old files first, which no longer fit):

    python3 fuzz/make_corpus.py
"""
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'data'))
import wire_frames  # noqa: E402


def le16(v):
    return struct.pack('<H', v & 0xFFFF)


def frame(kind_flag, opt=b'', body=b'', checksum=0):
    return bytes([0xCC, 0xDD, kind_flag, len(opt), checksum]) + le16(len(body)) + opt + body


def checksum(opt, plain=b'', body_len=0):
    return sum(le16(body_len) + opt + plain) & 0xFF


def shared_frame(frames, name, built):
    """The frame of the shared file, after a check that this file's own
    frame builder makes the same bytes."""
    if frames[name] != built:
        raise SystemExit('make_corpus.py: %s is %s, tests/data/wire_frames.txt has %s'
                         % (name, built.hex(' '), frames[name].hex(' ')))
    return frames[name]


# Frames from the wire examples.
FRAMES = wire_frames.read()
HEARTBEAT = shared_frame(FRAMES, 'heartbeat_65000000',
                         frame(0x21, b'\x00\x00\x00\x65', checksum=checksum(b'\x00\x00\x00\x65')))
MGMT_ACK_BAD_SUM = shared_frame(FRAMES, 'management_pack_ack_11',
                                frame(0x19, b'\x0B\x00', checksum=checksum(b'\x0B\x00')))
BISS_ACK_BAD_SUM = shared_frame(FRAMES, 'bissness_pack_ack_11',
                                frame(0x1A, b'\x0B\x00', checksum=checksum(b'\x0B\x00')))
HEARTBEAT_ACK = frame(0x02)
LOGIN_ACK = frame(0x0B, b'\x00\x00', bytes(80))
LINK_ACK = frame(0x2B, b'\x00\x00', bytes(16))

NOTICE = {'pluginID': 'plug', 'fromVersion': '1.0.0', 'toVersion': '1.0.1'}
COMMAND = dict(NOTICE, url='http://127.0.0.1:8080/plug/plug.bin', fileLength=4096,
               fileMD5='0123456789abcdef0123456789abcdef', token='tok-1')


def doc(d):
    return json.dumps(d).encode()


DOCUMENTS = {
    'notice': (0, doc(NOTICE)),
    'notice_no_to': (0, doc({k: v for k, v in NOTICE.items() if k != 'toVersion'})),
    'notice_case': (0, b'{"PLUGINID":"p","fromversion":"1","TOVERSION":"2"}'),
    'command': (1, doc(COMMAND)),
    'command_no_port': (1, doc(dict(COMMAND, url='a://h/f'))),
    'command_no_token': (1, doc({k: v for k, v in COMMAND.items() if k != 'token'})),
    'command_number_types': (1, doc(dict(COMMAND, pluginID=7, fileLength='x'))),
    'command_long_md5': (1, doc(dict(COMMAND, fileMD5='f' * 80))),
    'not_json': (1, b'{"pluginID":'),
}

URLS = ['a://h/f', 'a://h:81/d/f', 'a://h:/f', 'a://h:12345678/f', 'a://h', 'a://h:81',
        'a://h/x:1/f', 'a://h/x:1', 'a:///f', 'a://' + 'h' * 31 + '/f', 'a://' + 'h' * 32 + '/f',
        'http://127.0.0.1:8080/plug/plug.bin', 'no-scheme/f', 'a://h:-5/f', 'a://h: 7/f']

BODY = bytes(range(256)) * 8


def http(head, body=b''):
    return head.replace(b'\n', b'\r\n') + b'\r\n' + body


ANSWERS = {
    'ok': http(b'HTTP/1.1 200 OK\nContent-Length: 2048\n', BODY),
    'no_blank': http(b'HTTP/1.1 200 OK\nContent-Length:2048\n', BODY),
    'exactly_1024': http(b'HTTP/1.1 200 OK\nContent-Length: 1024\n', BODY[:1024]),
    'not_found': http(b'HTTP/1.1 404 Not Found\nContent-Length: 0\n'),
    'not_found_in_field': http(b'HTTP/1.1 200 OK\nX-Note: 404 Not Found\nContent-Length: 2048\n',
                               BODY),
    'long_length_line': http(b'HTTP/1.1 200 OK\nContent-Length: ' + b'0' * 70 + b'2048\n', BODY),
    'no_length': http(b'HTTP/1.1 200 OK\nServer: x\n', BODY),
    'short_body': http(b'HTTP/1.1 200 OK\nContent-Length: 4096\n', BODY[:100]),
    'long_body': http(b'HTTP/1.1 500 Oops\nContent-Length: 1025\n', BODY),
    'no_end': b'HTTP/1.1 200 OK\r\n' + b'X' * 1100,
    # Cut short: every continuation is answered the same, so a 206 whose
    # range starts at the bytes written continues the file.
    'partial_from_zero': http(b'HTTP/1.1 206 Partial Content\nContent-Range: bytes 0-4095/4096\n'
                              b'Content-Length: 4096\nETag: "e1"\n', BODY[:100]),
    'lower_case_names': http(b'HTTP/1.1 200 OK\ncontent-length: 2048\netag: W/"w"\n'
                             b'last-modified: Tue, 15 Dec 2026 10:00:00 GMT\n', BODY[:700]),
}


def conf_seeds():
    base = open(os.path.join(HERE, '..', 'examples', 'plug.conf'), 'rb').read()
    files = {
        'example': base,
        'crlf': base.replace(b'\n', b'\r\n'),
        'loose': b'[MyDevice]\nSN=ABC\nMYSN=XYZ\n#SN=no\n  #SN=no\n;SN=semi\nSN= \tx  \r\n'
                 b'[Protool]\nKEY=k[ey\nPORT\n',
        'long_line': b'[Dev]\nSN=' + b'x' * 700 + b'\n',
        'empty_values': b'[Dev]\nPIN=\nSN=\n[Protool]\nKEY=   \n',
    }
    seeds = {}
    for name, text in files.items():
        for setting in range(5):
            # Read from the end: setting, buffer size - 1, default flag,
            # missing-file flag.
            seeds['%s_%d' % (name, setting)] = text + bytes([0, 1, 127, setting])
    return seeds


def tcpqueue_seeds():
    stream = HEARTBEAT + MGMT_ACK_BAD_SUM + LOGIN_ACK + LINK_ACK + HEARTBEAT_ACK

    def pieces(data, n):
        out = b''
        for i in range(0, len(data), n):
            out += bytes([len(data[i:i + n])]) + data[i:i + n]
        return out

    return {
        'one_piece': b'\x00' + pieces(stream, 254),
        'bytewise': b'\x00' + pieces(stream, 1),
        'stray_then_frame': b'\x00' + pieces(b'\x01\x02\x03\x04\x05' + HEARTBEAT, 254),
        'reversed_marker': b'\x00' + pieces(b'\xDD\xCC\x21\x00\x00\x00\x00' + HEARTBEAT, 254),
        'three_bytes': b'\x00' + pieces(b'\xCC\xDD\x21', 3),
        'fill': b'\x00\xFF\x00\xFF\x00\xFF\xCC' + pieces(HEARTBEAT, 20),
        # Well-formed mode: 4 frames (one with a body too large), pieces 7, 64, 1.
        'clean': b'\x01\x03' + b'\x21\x04\x65\x00\x00' + b'\x12\x00\x00\x10\x00'
                 + b'\x14\x02\x00\x00\x08' + b'\x02\x00\x00\x00\x00' + b'\x06\x3F\x00',
    }


def dispatcher_frame(kind_flag, mode, content=b'', opt=b'', checksum=0):
    return bytes([kind_flag, len(opt), checksum, mode]) + le16(len(content)) + opt + content


def dispatcher_seeds():
    login_plain = (b'\x00\x00' + b'T' * 32 + bytes([10, 0, 0, 7]) + bytes([0x92, 0x1F])
                   + b'plugin-7'.ljust(32, b'\x00'))
    login_ack = dispatcher_frame(0x0B, 1, login_plain, b'\x00\x00')
    link_ack = dispatcher_frame(0x2B, 1, b'\x00\x00\x3C\x00', b'\x00\x00')
    linked = 0x03

    def mgmt(datatype, data):
        return dispatcher_frame(0x12, 3, bytes([datatype]) + data)

    return {
        'heartbeat_ack': bytes([linked]) + dispatcher_frame(0x02, 0, b'x' * 16),
        'login_link': b'\x00' + login_ack + link_ack,
        'login_ack_error': b'\x00' + dispatcher_frame(0x0B, 1, login_plain, b'\x01\x00'),
        'link_ack_short': b'\x01' + dispatcher_frame(0x0B, 1, b'\x00\x00\x03\x00', b'\xFF\xFF'),
        'link_ack_3s': b'\x01' + dispatcher_frame(0x0B, 1, b'\x00\x00\x03\x00', b'\x00\x00'),
        'notice': bytes([linked]) + mgmt(3, DOCUMENTS['notice'][1]),
        'notice_no_to': bytes([linked]) + mgmt(3, DOCUMENTS['notice_no_to'][1]),
        'command': bytes([linked]) + mgmt(4, DOCUMENTS['command'][1]),
        'command_send_fails': bytes([linked | 4]) + mgmt(4, DOCUMENTS['command'][1]),
        'mgmt_type7': bytes([linked]) + mgmt(7, b'{}'),
        'mgmt_bad_sum': bytes([linked]) + dispatcher_frame(0x12, 1, b'\x00\x00\x03\x02\x00{}'),
        'mgmt_len_past_end': bytes([linked]) + dispatcher_frame(0x12, 2, b'\x00\x00\x03\xFF\xFF{}'),
        'biss': bytes([linked]) + dispatcher_frame(0x14, 2, b'\x00\x00hello'),
        'biss_bad_sum': bytes([linked]) + dispatcher_frame(0x14, 1, b'\x00\x00hello'),
        'acks': bytes([linked]) + dispatcher_frame(0x19, 1, b'\x00\x00ok', b'\x00\x00')
                + dispatcher_frame(0x1A, 1, b'\x00\x00ok', b'\x00\x00'),
        'unknown_kind': bytes([linked]) + dispatcher_frame(0x05, 1, b'\x00\x00'),
        'link_down_command': b'\x01' + mgmt(4, DOCUMENTS['command'][1]),
    }


def write(target, seeds):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), 'wb') as f:
            f.write(data)


def main():
    write('conf', conf_seeds())
    write('tcpqueue', tcpqueue_seeds())
    write('dispatcher', dispatcher_seeds())
    write('upgrade', {name: bytes([cmd]) + text for name, (cmd, text) in DOCUMENTS.items()})
    write('url', {'url_%02d' % i: u.encode() for i, u in enumerate(URLS)})
    # Piece size, then how the exchange goes: 0 closed, 1 silent, 2 reset,
    # 3 closed with an interrupted receive before every piece, 4 connect
    # refused, 5 request not sent, 6 a piece every 20 s, 7 a path refused.
    write('download', {name: b'\xFF\x00' + a for name, a in ANSWERS.items()}
          | {'bytewise_ok': b'\x00\x03' + ANSWERS['ok'],
             'timeout_in_body': b'\xFF\x01' + ANSWERS['short_body'],
             'timeout_in_head': b'\x0F\x01' + ANSWERS['ok'][:30],
             'reset_in_body': b'\x3F\x02' + ANSWERS['short_body'],
             'trickle': b'\x0F\x06' + ANSWERS['ok'],
             'bad_path': b'\xFF\x07' + ANSWERS['ok']})
    return 0


if __name__ == '__main__':
    sys.exit(main())
