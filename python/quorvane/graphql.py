"""GraphQL over HTTP POST (queries, mutations) and over "graphql-transport-ws" (subscriptions)."""

from __future__ import annotations

import json
import urllib.error
import urllib.request
from typing import Any, Callable, Iterator
from urllib.parse import urlsplit

from .websocket import ConnectionClosed, WebSocket, WebSocketError

SUBPROTOCOL = "graphql-transport-ws"
# Time allowed for connecting, for the handshake and for the server's connection_ack.
CONNECT_TIMEOUT = 10.0
# Time allowed for one query or mutation.
REQUEST_TIMEOUT = 30.0

_LOOPBACK = {"localhost", "127.0.0.1", "::1"}


class GraphQLError(Exception):
    """The API answered with errors."""

    def __init__(self, messages: list[str]):
        super().__init__("; ".join(messages) or "unknown GraphQL error")
        self.messages = messages


class Unavailable(Exception):
    """The API could not be reached, or the connection to it broke."""


def _error_messages(errors: Any) -> list[str]:
    if not isinstance(errors, list):
        return [str(errors)]
    return [e.get("message", str(e)) if isinstance(e, dict) else str(e) for e in errors]


def _opener(url: str) -> urllib.request.OpenerDirector:
    # Proxy settings of the environment must not divert calls to the local server.
    if urlsplit(url).hostname in _LOOPBACK:
        return urllib.request.build_opener(urllib.request.ProxyHandler({}))
    return urllib.request.build_opener()


def execute(url: str, query: str, variables: dict[str, Any] | None = None,
            timeout: float = REQUEST_TIMEOUT) -> dict[str, Any]:
    """POST one operation and return its ``data``; GraphQLError when the answer has errors."""
    body = json.dumps({"query": query, "variables": variables or {}}).encode("utf-8")
    request = urllib.request.Request(url, data=body, method="POST", headers={
        "Content-Type": "application/json", "Accept": "application/json"})
    try:
        with _opener(url).open(request, timeout=timeout) as response:
            raw = response.read()
    except urllib.error.HTTPError as e:
        raw = e.read()
        try:
            doc = json.loads(raw)
        except ValueError:
            raise GraphQLError([f"HTTP status {e.code}"]) from e
        raise GraphQLError(_error_messages(doc.get("errors") if isinstance(doc, dict) else doc)) from e
    except (urllib.error.URLError, OSError) as e:
        raise Unavailable(str(getattr(e, "reason", e))) from e
    try:
        doc = json.loads(raw)
    except ValueError as e:
        raise GraphQLError(["the answer is not JSON"]) from e
    if doc.get("errors"):
        raise GraphQLError(_error_messages(doc["errors"]))
    return doc.get("data") or {}


class Subscription:
    """One subscription on its own "graphql-transport-ws" connection."""

    def __init__(self, ws_url: str, query: str, variables: dict[str, Any] | None = None,
                 connect: Callable[..., WebSocket] = WebSocket.connect):
        self._url = ws_url
        self._payload = {"query": query, "variables": variables or {}}
        self._connect = connect
        self._ws: WebSocket | None = None

    def open(self) -> None:
        try:
            self._ws = self._connect(self._url, [SUBPROTOCOL], timeout=CONNECT_TIMEOUT)
            self._send({"type": "connection_init", "payload": {}})
            self._ws.sock.settimeout(CONNECT_TIMEOUT)
            while True:
                msg = self._receive()
                if msg.get("type") == "connection_ack":
                    break
                if msg.get("type") not in ("ping", "pong"):
                    raise Unavailable(f"unexpected {msg.get('type')!r} before connection_ack")
            self._ws.sock.settimeout(None)
            self._send({"id": "1", "type": "subscribe", "payload": self._payload})
        except (OSError, WebSocketError, ConnectionClosed) as e:
            self.close()
            raise Unavailable(str(e)) from e
        except BaseException:
            self.close()
            raise

    def _send(self, msg: dict[str, Any]) -> None:
        assert self._ws is not None
        self._ws.send_text(json.dumps(msg))

    def _receive(self) -> dict[str, Any]:
        assert self._ws is not None
        raw = self._ws.recv()
        try:
            msg = json.loads(raw)
        except ValueError as e:
            raise WebSocketError("message is not JSON") from e
        if not isinstance(msg, dict):
            raise WebSocketError("message is not a JSON object")
        if msg.get("type") == "ping":
            self._send({"type": "pong"})
        return msg

    def events(self) -> Iterator[dict[str, Any]]:
        """The ``data`` of each result, until the server ends the subscription or the link."""
        try:
            while True:
                msg = self._receive()
                kind = msg.get("type")
                if kind == "next" and msg.get("id") == "1":
                    payload = msg.get("payload") or {}
                    if payload.get("errors") and not payload.get("data"):
                        raise GraphQLError(_error_messages(payload["errors"]))
                    yield payload.get("data") or {}
                elif kind == "error" and msg.get("id") == "1":
                    raise GraphQLError(_error_messages(msg.get("payload")))
                elif kind == "complete" and msg.get("id") == "1":
                    raise Unavailable("the server completed the subscription")
        except (OSError, WebSocketError, ConnectionClosed) as e:
            raise Unavailable(str(e)) from e

    def close(self) -> None:
        if self._ws is not None:
            self._ws.close()
            self._ws = None
