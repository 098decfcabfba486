"""Reporter stand-in: the client of a running job's reporter and the explorer of its testsuite tree.

The reporter listens on the Unix socket ``reporter.sock`` of the job's run-info directory and speaks
line-delimited JSON, one object per line:

- ``{"op": "subscribe"}`` from the client; the reporter then sends ``{"op": "event", "event": {...}}``
  for every reporter event until one side closes the connection;
- ``{"op": "testsuite"}`` from the client; the reporter answers ``{"op": "testsuite", "testsuite": ...}``
  with the whole tree, or ``null`` before the job has a testsuite.

Date-times travel as ISO 8601 texts under the keys ``starttime`` and ``stoptime``; results as objects with
``value``, ``reason`` and ``data``. Both are turned back into ``datetime`` and result objects here.
Every subscription and every explorer uses a connection of its own, so explorers may run in worker
threads while the subscription runs on the event loop.
"""
import asyncio
import datetime
import json
import logging
import socket

logger = logging.getLogger(__name__)

TIME_KEYS = ("starttime", "stoptime")
# Line limit of the subscription stream: a testsuite event may carry a large mapping.
LINE_LIMIT = 16 * 1024 * 1024


class Result:
    """The result of a node: ``value``, ``reason`` and ``data``."""

    def __init__(self, value=None, reason=None, data=None):
        self.value = value
        self.reason = reason
        self.data = data

    def __repr__(self):
        return f"Result({self.value!r}, {self.reason!r}, {self.data!r})"

    def __str__(self):
        return str(self.value)


def _time(value):
    return datetime.datetime.fromisoformat(value) if isinstance(value, str) else value


def _result(value):
    return Result(value.get("value"), value.get("reason"), value.get("data")) if isinstance(value, dict) else value


def decode_event(event):
    """An event mapping as it reaches subscribers: date-times and result objects in place."""
    event = dict(event)
    for key in TIME_KEYS:
        if key in event:
            event[key] = _time(event[key])
    if "result" in event:
        event["result"] = _result(event["result"])
    return event


class Node:
    """One node of the testsuite tree; it has an attribute for every key the reporter sent."""

    def __init__(self, fields):
        for key, value in fields.items():
            setattr(self, key, _node_value(key, value))

    def __repr__(self):
        return f"<{type(self).__name__} {getattr(self, 'seq_num', '?')} {getattr(self, 'name', '')!r}>"


def _node_value(key, value):
    if key in TIME_KEYS:
        return _time(value)
    if key == "result":
        return _result(value)
    if key in ("tasks", "sections") and isinstance(value, list):
        return [Node(child) for child in value]
    if key in ("processors", "plugins") and isinstance(value, dict):
        return {name: [Node(child) for child in children] for name, children in value.items()}
    return value


def _send(sock, message):
    sock.sendall(json.dumps(message).encode() + b"\n")


class ReportClient:
    """A client of the reporter on ``socketpath``."""

    def __init__(self, socketpath):
        self.socketpath = socketpath
        self.subscribed = False
        self._socket = None
        self._writers = []

    def connect(self):
        """Opens the connection; fails when nothing listens on the socket."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(self.socketpath)
        except OSError:
            sock.close()
            raise
        self._socket = sock

    async def subscribe(self, callback):
        """Awaits ``callback(event)`` for every reporter event until unsubscribed or closed."""
        if not self._socket:
            raise ConnectionError(f"Not connected to the reporter at {self.socketpath}")
        reader, writer = await asyncio.open_unix_connection(self.socketpath, limit=LINE_LIMIT)
        self._writers.append(writer)
        self.subscribed = True
        gone = False
        try:
            writer.write(json.dumps({"op": "subscribe"}).encode() + b"\n")
            await writer.drain()
            while self.subscribed and self._socket:
                line = await reader.readline()
                if not line:
                    gone = True
                    break
                message = json.loads(line)
                if message.get("op") != "event" or not self.subscribed:
                    continue
                try:
                    await callback(decode_event(message["event"]))
                except Exception:
                    logger.warning("Reporter event callback failed", exc_info=True)
        except (ConnectionError, OSError):
            gone = True
        finally:
            if writer in self._writers:
                self._writers.remove(writer)
            writer.close()
        if gone:  # the reporter went away: the client is no longer connected
            self._close_socket()

    def close(self):
        """Ends the connection and the subscription; closing twice does no harm."""
        self._close_socket()
        for writer in self._writers:
            writer.close()
        self._writers.clear()

    def _close_socket(self):
        sock, self._socket = self._socket, None
        if sock is not None:
            sock.close()

    def request_testsuite(self):
        """The testsuite tree as the reporter sends it (a mapping, or None); blocking."""
        if not self._socket:
            raise ConnectionError(f"Not connected to the reporter at {self.socketpath}")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.connect(self.socketpath)
            _send(sock, {"op": "testsuite"})
            with sock.makefile("rb") as answer:
                line = answer.readline()
        if not line:
            raise ConnectionError("The reporter closed the connection without an answer")
        return json.loads(line).get("testsuite")


class Explorer(Node):
    """The running job's testsuite tree, fetched through ``client`` when built; false before the job has one."""

    def __init__(self, client):
        tree = client.request_testsuite()
        self._present = tree is not None
        super().__init__(tree or {})

    def __bool__(self):
        return self._present
