"""A small blocking websocket client (RFC 6455), enough for GraphQL subscriptions.

Frames are encoded by ``encode_frame`` and decoded by ``FrameParser``, which knows nothing
about sockets; ``WebSocket`` adds the opening handshake, message reassembly and the
replies to ping and close.
"""

from __future__ import annotations

import base64
import hashlib
import os
import socket
import ssl
import struct
from dataclasses import dataclass
from urllib.parse import urlsplit

OP_CONTINUATION = 0x0
OP_TEXT = 0x1
OP_BINARY = 0x2
OP_CLOSE = 0x8
OP_PING = 0x9
OP_PONG = 0xA

_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

# Largest message (after reassembly) accepted from the server.
MAX_MESSAGE_BYTES = 64 * 1024 * 1024
# Largest HTTP response head accepted during the handshake.
MAX_HANDSHAKE_BYTES = 64 * 1024
RECV_CHUNK = 64 * 1024


class WebSocketError(Exception):
    """Protocol violation or failed handshake."""


class ConnectionClosed(Exception):
    """The connection ended; ``code`` and ``reason`` come from the close frame, if any."""

    def __init__(self, code: int | None = None, reason: str = ""):
        if code is None:
            text = reason or "connection closed"
        else:
            text = f"connection closed with code {code}" + (f": {reason}" if reason else "")
        super().__init__(text)
        self.code = code
        self.reason = reason


@dataclass
class Frame:
    fin: bool
    opcode: int
    payload: bytes


def apply_mask(data: bytes, key: bytes) -> bytes:
    if not data:
        return b""
    # XOR as one big integer: far faster than a byte loop for large payloads.
    n = len(data)
    repeated = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(repeated, "big")).to_bytes(n, "big")


def encode_frame(opcode: int, payload: bytes, *, fin: bool = True, mask: bool = True,
                 mask_key: bytes | None = None) -> bytes:
    """One frame; clients must mask (``mask=True``), servers must not."""
    head = bytearray([(0x80 if fin else 0) | opcode])
    n = len(payload)
    mask_bit = 0x80 if mask else 0
    if n < 126:
        head.append(mask_bit | n)
    elif n < 1 << 16:
        head.append(mask_bit | 126)
        head += struct.pack("!H", n)
    else:
        head.append(mask_bit | 127)
        head += struct.pack("!Q", n)
    if mask:
        key = mask_key if mask_key is not None else os.urandom(4)
        if len(key) != 4:
            raise ValueError("mask key must be 4 bytes")
        return bytes(head) + key + apply_mask(payload, key)
    return bytes(head) + payload


class FrameParser:
    """Incremental decoder: ``feed`` bytes as they arrive, get the complete frames back."""

    def __init__(self, max_payload: int = MAX_MESSAGE_BYTES):
        self._buf = bytearray()
        self._max = max_payload

    def feed(self, data: bytes) -> list[Frame]:
        self._buf += data
        frames = []
        while True:
            frame = self._next()
            if frame is None:
                return frames
            frames.append(frame)

    def _next(self) -> Frame | None:
        buf = self._buf
        if len(buf) < 2:
            return None
        b0, b1 = buf[0], buf[1]
        if b0 & 0x70:
            raise WebSocketError("reserved bits set without a negotiated extension")
        fin, opcode = bool(b0 & 0x80), b0 & 0x0F
        masked, n = bool(b1 & 0x80), b1 & 0x7F
        pos = 2
        if n == 126:
            if len(buf) < 4:
                return None
            n = struct.unpack_from("!H", buf, 2)[0]
            pos = 4
        elif n == 127:
            if len(buf) < 10:
                return None
            n = struct.unpack_from("!Q", buf, 2)[0]
            if n >> 63:
                raise WebSocketError("payload length has its most significant bit set")
            pos = 10
        if opcode >= 0x8 and (n > 125 or not fin):
            raise WebSocketError("control frames must be unfragmented and at most 125 bytes")
        if opcode not in (OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG):
            raise WebSocketError(f"unknown opcode {opcode:#x}")
        if n > self._max:
            raise WebSocketError(f"frame of {n} bytes exceeds the limit of {self._max}")
        key = b""
        if masked:
            if len(buf) < pos + 4:
                return None
            key = bytes(buf[pos:pos + 4])
            pos += 4
        if len(buf) < pos + n:
            return None
        payload = bytes(buf[pos:pos + n])
        del buf[:pos + n]
        if masked:
            payload = apply_mask(payload, key)
        return Frame(fin, opcode, payload)


class MessageAssembler:
    """Joins data frames into messages and checks the fragmentation rules."""

    def __init__(self, max_message: int = MAX_MESSAGE_BYTES):
        self._opcode: int | None = None
        self._parts: list[bytes] = []
        self._size = 0
        self._max = max_message

    def add(self, frame: Frame) -> tuple[int, bytes] | None:
        """A complete (opcode, payload) message, or None while fragments are outstanding."""
        if frame.opcode == OP_CONTINUATION:
            if self._opcode is None:
                raise WebSocketError("continuation frame without a message to continue")
        else:
            if self._opcode is not None:
                raise WebSocketError("new message started before the previous one ended")
            self._opcode = frame.opcode
        self._size += len(frame.payload)
        if self._size > self._max:
            raise WebSocketError(f"message exceeds the limit of {self._max} bytes")
        self._parts.append(frame.payload)
        if not frame.fin:
            return None
        message = (self._opcode, b"".join(self._parts))
        self._opcode, self._parts, self._size = None, [], 0
        return message


def accept_key(key: str) -> str:
    return base64.b64encode(hashlib.sha1((key + _GUID).encode()).digest()).decode()


class WebSocket:
    """A client connection over a connected socket (plain or TLS)."""

    def __init__(self, sock: socket.socket, subprotocol: str | None = None, leftover: bytes = b""):
        self.sock = sock
        self.subprotocol = subprotocol
        self._parser = FrameParser()
        self._assembler = MessageAssembler()
        self._pending: list[Frame] = []
        self._closed = False
        if leftover:
            self._pending += self._parser.feed(leftover)

    @classmethod
    def connect(cls, url: str, subprotocols: list[str] | None = None,
                timeout: float | None = 10.0) -> "WebSocket":
        parts = urlsplit(url)
        if parts.scheme not in ("ws", "wss"):
            raise WebSocketError(f"not a websocket address: {url}")
        host = parts.hostname or "localhost"
        port = parts.port or (443 if parts.scheme == "wss" else 80)
        sock = socket.create_connection((host, port), timeout=timeout)
        try:
            if parts.scheme == "wss":
                sock = ssl.create_default_context().wrap_socket(sock, server_hostname=host)
            ws = cls._handshake(sock, parts, host, port, subprotocols or [])
            sock.settimeout(None)
            return ws
        except BaseException:
            sock.close()
            raise

    @classmethod
    def _handshake(cls, sock: socket.socket, parts, host: str, port: int,
                   subprotocols: list[str]) -> "WebSocket":
        key = base64.b64encode(os.urandom(16)).decode()
        path = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
        default_port = 443 if parts.scheme == "wss" else 80
        host_header = host if ":" not in host else f"[{host}]"
        if port != default_port:
            host_header += f":{port}"
        lines = [
            f"GET {path} HTTP/1.1",
            f"Host: {host_header}",
            "Upgrade: websocket",
            "Connection: Upgrade",
            f"Sec-WebSocket-Key: {key}",
            "Sec-WebSocket-Version: 13",
        ]
        if subprotocols:
            lines.append("Sec-WebSocket-Protocol: " + ", ".join(subprotocols))
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                raise ConnectionClosed(None, "connection closed during the handshake")
            data += chunk
            if len(data) > MAX_HANDSHAKE_BYTES:
                raise WebSocketError("handshake response too long")
        head, leftover = data.split(b"\r\n\r\n", 1)
        status, headers = parse_response_head(head)
        if status != 101:
            raise WebSocketError(f"handshake refused with HTTP status {status}")
        if headers.get("upgrade", "").lower() != "websocket":
            raise WebSocketError("handshake response does not upgrade to websocket")
        if headers.get("sec-websocket-accept") != accept_key(key):
            raise WebSocketError("handshake response has a wrong Sec-WebSocket-Accept")
        chosen = headers.get("sec-websocket-protocol")
        if subprotocols and chosen not in subprotocols:
            raise WebSocketError(f"server did not accept subprotocol {', '.join(subprotocols)}")
        return cls(sock, chosen, leftover)

    def _send_frame(self, opcode: int, payload: bytes) -> None:
        self.sock.sendall(encode_frame(opcode, payload, mask=True))

    def send_text(self, text: str) -> None:
        if self._closed:
            raise ConnectionClosed(None, "send on a closed connection")
        self._send_frame(OP_TEXT, text.encode("utf-8"))

    def _next_frame(self) -> Frame:
        while not self._pending:
            data = self.sock.recv(RECV_CHUNK)
            if not data:
                self._closed = True
                raise ConnectionClosed(None, "connection lost")
            self._pending += self._parser.feed(data)
        return self._pending.pop(0)

    def recv(self) -> str | bytes:
        """The next data message (text as str, binary as bytes); answers pings meanwhile."""
        while True:
            frame = self._next_frame()
            if frame.opcode == OP_PING:
                self._send_frame(OP_PONG, frame.payload)
            elif frame.opcode == OP_PONG:
                continue
            elif frame.opcode == OP_CLOSE:
                code = struct.unpack("!H", frame.payload[:2])[0] if len(frame.payload) >= 2 else None
                reason = frame.payload[2:].decode("utf-8", "replace")
                if not self._closed:
                    self._closed = True
                    try:
                        self._send_frame(OP_CLOSE, frame.payload[:2])
                    except OSError:
                        pass
                raise ConnectionClosed(code, reason)
            else:
                message = self._assembler.add(frame)
                if message is None:
                    continue
                opcode, payload = message
                if opcode == OP_TEXT:
                    try:
                        return payload.decode("utf-8")
                    except UnicodeDecodeError as e:
                        raise WebSocketError("text message is not valid UTF-8") from e
                return payload

    def close(self, code: int = 1000) -> None:
        """Send a close frame (best effort) and drop the connection."""
        if not self._closed:
            self._closed = True
            try:
                self._send_frame(OP_CLOSE, struct.pack("!H", code))
            except OSError:
                pass
        try:
            self.sock.close()
        except OSError:
            pass


def parse_response_head(head: bytes) -> tuple[int, dict[str, str]]:
    lines = head.decode("latin-1").split("\r\n")
    status_line = lines[0].split(" ", 2)
    if len(status_line) < 2 or not status_line[0].startswith("HTTP/"):
        raise WebSocketError(f"not an HTTP response: {lines[0]!r}")
    try:
        status = int(status_line[1])
    except ValueError as e:
        raise WebSocketError(f"bad HTTP status line: {lines[0]!r}") from e
    headers: dict[str, str] = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers[name.strip().lower()] = value.strip()
    return status, headers
