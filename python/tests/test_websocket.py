"""Websocket frames, message reassembly and the client's handshake and control replies."""

import base64
import os
import socket
import struct
import threading
import unittest

from quorvane.websocket import (
    OP_BINARY, OP_CLOSE, OP_CONTINUATION, OP_PING, OP_PONG, OP_TEXT,
    ConnectionClosed, Frame, FrameParser, MessageAssembler, WebSocket, WebSocketError,
    accept_key, encode_frame,
)


def server_frame(opcode, payload, fin=True):
    return encode_frame(opcode, payload, fin=fin, mask=False)


class FrameEncoding(unittest.TestCase):
    def test_rfc_6455_examples(self):
        # Section 5.7: a masked and an unmasked "Hello", and "Hello" in two fragments.
        key = bytes([0x37, 0xFA, 0x21, 0x3D])
        self.assertEqual(encode_frame(OP_TEXT, b"Hello", mask_key=key),
                         bytes([0x81, 0x85, 0x37, 0xFA, 0x21, 0x3D, 0x7F, 0x9F, 0x4D, 0x51, 0x58]))
        self.assertEqual(server_frame(OP_TEXT, b"Hello"), bytes([0x81, 0x05]) + b"Hello")
        self.assertEqual(server_frame(OP_TEXT, b"Hel", fin=False), bytes([0x01, 0x03]) + b"Hel")
        self.assertEqual(server_frame(OP_CONTINUATION, b"lo"), bytes([0x80, 0x02]) + b"lo")
        self.assertEqual(server_frame(OP_PING, b"Hello"), bytes([0x89, 0x05]) + b"Hello")

    def test_length_forms_and_masking_round_trip(self):
        # (payload length, header length without mask key, length byte)
        cases = [(0, 2, 0), (125, 2, 125), (126, 4, 126), (65535, 4, 126),
                 (65536, 10, 127), (70000, 10, 127)]
        for n, head, length_byte in cases:
            payload = os.urandom(n)
            for mask in (True, False):
                with self.subTest(n=n, mask=mask):
                    data = encode_frame(OP_BINARY, payload, mask=mask)
                    self.assertEqual(data[1] & 0x7F, length_byte)
                    self.assertEqual(bool(data[1] & 0x80), mask)
                    self.assertEqual(len(data), head + (4 if mask else 0) + n)
                    if n >= 126:
                        fmt = "!H" if length_byte == 126 else "!Q"
                        self.assertEqual(struct.unpack_from(fmt, data, 2)[0], n)
                    if mask and n:
                        self.assertNotEqual(data[-n:], payload)
                    [frame] = FrameParser().feed(data)
                    self.assertEqual(frame, Frame(True, OP_BINARY, payload))

    def test_client_frames_get_a_new_mask_each_time(self):
        a, b = encode_frame(OP_TEXT, b"same"), encode_frame(OP_TEXT, b"same")
        self.assertNotEqual(a[2:6], b[2:6])


class FrameParsing(unittest.TestCase):
    def test_frames_split_at_every_byte_boundary(self):
        stream = (server_frame(OP_TEXT, b"a" * 300) + encode_frame(OP_PING, b"p")
                  + server_frame(OP_BINARY, b"b" * 70000))
        parser = FrameParser()
        frames = []
        for i in range(0, len(stream), 7):
            frames += parser.feed(stream[i:i + 7])
        self.assertEqual([(f.opcode, len(f.payload)) for f in frames],
                         [(OP_TEXT, 300), (OP_PING, 1), (OP_BINARY, 70000)])
        self.assertEqual(frames[1].payload, b"p")

    def test_protocol_violations(self):
        cases = {
            "control frame over 125 bytes": server_frame(OP_PING, b"x" * 126),
            "fragmented control frame": server_frame(OP_PING, b"x", fin=False),
            "reserved bits": bytes([0xC1, 0x00]),
            "unknown opcode": bytes([0x83, 0x00]),
            "64-bit length with the top bit": bytes([0x82, 0x7F]) + struct.pack("!Q", 1 << 63),
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises(WebSocketError):
                    FrameParser().feed(data)

    def test_oversized_frames_are_refused_before_their_payload_arrives(self):
        with self.assertRaises(WebSocketError):
            FrameParser(max_payload=1000).feed(bytes([0x82, 0x7E]) + struct.pack("!H", 1001))


class Reassembly(unittest.TestCase):
    def test_fragmented_message(self):
        asm = MessageAssembler()
        self.assertIsNone(asm.add(Frame(False, OP_TEXT, b"Hel")))
        self.assertIsNone(asm.add(Frame(False, OP_CONTINUATION, b"l")))
        self.assertEqual(asm.add(Frame(True, OP_CONTINUATION, b"o")), (OP_TEXT, b"Hello"))
        self.assertEqual(asm.add(Frame(True, OP_BINARY, b"\x00")), (OP_BINARY, b"\x00"))

    def test_fragmentation_errors(self):
        with self.assertRaises(WebSocketError):
            MessageAssembler().add(Frame(True, OP_CONTINUATION, b"x"))
        asm = MessageAssembler()
        asm.add(Frame(False, OP_TEXT, b"x"))
        with self.assertRaises(WebSocketError):
            asm.add(Frame(True, OP_TEXT, b"y"))
        asm = MessageAssembler(max_message=5)
        asm.add(Frame(False, OP_TEXT, b"xxx"))
        with self.assertRaises(WebSocketError):
            asm.add(Frame(True, OP_CONTINUATION, b"yyy"))


class ClientOverSocketPair(unittest.TestCase):
    """The client on one end of a socket pair; the test plays the server on the other."""

    def setUp(self):
        self.client_sock, self.server = socket.socketpair()
        self.addCleanup(self.client_sock.close)
        self.addCleanup(self.server.close)
        self.server.settimeout(10)
        self.client_sock.settimeout(10)

    def read_client_frames(self, count):
        parser, frames = FrameParser(), []
        while len(frames) < count:
            data = self.server.recv(65536)
            self.assertTrue(data, "client closed early")
            frames += parser.feed(data)
        return frames

    def test_fragmented_text_with_a_ping_in_between_and_pong_reply(self):
        ws = WebSocket(self.client_sock)
        big = "é" * 40000  # 80,000 bytes of UTF-8, split inside a character
        raw = big.encode()
        self.server.sendall(server_frame(OP_TEXT, raw[:33333], fin=False)
                            + server_frame(OP_PING, b"are you there")
                            + server_frame(OP_CONTINUATION, raw[33333:]))
        self.assertEqual(ws.recv(), big)
        [pong] = self.read_client_frames(1)
        self.assertEqual((pong.opcode, pong.payload), (OP_PONG, b"are you there"))

    def test_client_frames_are_masked(self):
        ws = WebSocket(self.client_sock)
        ws.send_text('{"type":"connection_init"}')
        data = self.server.recv(65536)
        self.assertTrue(data[1] & 0x80)
        self.assertNotIn(b"connection_init", data)
        [frame] = FrameParser().feed(data)
        self.assertEqual(frame.payload, b'{"type":"connection_init"}')

    def test_close_from_the_server_is_answered_and_reported(self):
        ws = WebSocket(self.client_sock)
        self.server.sendall(server_frame(OP_CLOSE, struct.pack("!H", 4403) + b"Forbidden"))
        with self.assertRaises(ConnectionClosed) as ctx:
            ws.recv()
        self.assertEqual((ctx.exception.code, ctx.exception.reason), (4403, "Forbidden"))
        [reply] = self.read_client_frames(1)
        self.assertEqual((reply.opcode, reply.payload), (OP_CLOSE, struct.pack("!H", 4403)))

    def test_connection_lost(self):
        ws = WebSocket(self.client_sock)
        self.server.sendall(server_frame(OP_TEXT, b"partial", fin=False))
        self.server.shutdown(socket.SHUT_WR)
        with self.assertRaises(ConnectionClosed):
            ws.recv()

    def test_invalid_utf8_text(self):
        ws = WebSocket(self.client_sock)
        self.server.sendall(server_frame(OP_TEXT, b"\xff\xfe"))
        with self.assertRaises(WebSocketError):
            ws.recv()


class Handshake(unittest.TestCase):
    def handshake(self, respond):
        """Run the client handshake against `respond(request_headers) -> bytes`."""
        client, server = socket.socketpair()
        self.addCleanup(client.close)
        self.addCleanup(server.close)
        seen = {}

        def serve():
            data = b""
            while b"\r\n\r\n" not in data:
                data += server.recv(4096)
            lines = data.decode().split("\r\n")
            seen["request_line"] = lines[0]
            seen["headers"] = {k.lower(): v.strip() for k, _, v in
                               (ln.partition(":") for ln in lines[1:] if ln)}
            server.sendall(respond(seen["headers"]))

        t = threading.Thread(target=serve)
        t.start()
        from urllib.parse import urlsplit
        try:
            return WebSocket._handshake(client, urlsplit("ws://localhost:7001/query?x=1"),
                                        "localhost", 7001, ["graphql-transport-ws"]), seen
        finally:
            t.join(10)

    @staticmethod
    def accept(headers, protocol="graphql-transport-ws", extra=b""):
        lines = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Accept: " + accept_key(headers["sec-websocket-key"])]
        if protocol:
            lines.append("Sec-WebSocket-Protocol: " + protocol)
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + extra

    def test_accept_key_of_the_rfc_example(self):
        self.assertEqual(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")

    def test_successful_handshake_keeps_bytes_that_follow_the_response(self):
        ws, seen = self.handshake(lambda h: self.accept(
            h, extra=server_frame(OP_TEXT, b'{"type":"connection_ack"}')))
        self.assertEqual(seen["request_line"], "GET /query?x=1 HTTP/1.1")
        self.assertEqual(seen["headers"]["host"], "localhost:7001")
        self.assertEqual(seen["headers"]["sec-websocket-protocol"], "graphql-transport-ws")
        self.assertEqual(seen["headers"]["sec-websocket-version"], "13")
        self.assertEqual(len(base64.b64decode(seen["headers"]["sec-websocket-key"])), 16)
        self.assertNotIn("origin", seen["headers"])
        self.assertEqual(ws.subprotocol, "graphql-transport-ws")
        self.assertEqual(ws.recv(), '{"type":"connection_ack"}')

    def test_refused_handshakes(self):
        cases = {
            "status": lambda h: b"HTTP/1.1 400 Bad Request\r\n\r\nunable to upgrade",
            "accept key": lambda h: self.accept({"sec-websocket-key": "AAAAAAAAAAAAAAAAAAAAAA=="}),
            "subprotocol": lambda h: self.accept(h, protocol="graphql-ws"),
            "no subprotocol": lambda h: self.accept(h, protocol=None),
        }
        for name, respond in cases.items():
            with self.subTest(name):
                with self.assertRaises(WebSocketError):
                    self.handshake(respond)


if __name__ == "__main__":
    unittest.main()
