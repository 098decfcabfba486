"""A fake job reporter on a Unix socket, speaking the protocol of ``vyrex.reporter``.

It runs in threads of its own, so tests and benches can push events from any thread or event loop:
``push(event)`` sends an event to every subscriber (date-times as ``datetime`` objects, results as
mappings with ``value``, ``reason`` and ``data``); ``testsuite`` is the tree served to explorers.
"""
import datetime
import json
import os
import queue
import select
import socket
import threading

_CLOSE = object()


def _encode(value):
    if isinstance(value, (datetime.datetime, datetime.date)):
        return value.isoformat()
    raise TypeError(f"cannot send {value!r}")


class FakeReporter:
    def __init__(self, socketpath):
        self.socketpath = str(socketpath)
        self.testsuite = None
        self.testsuite_requests = 0
        self._subscribers = []
        self._lock = threading.Lock()
        self._subscribed = threading.Condition(self._lock)
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(self.socketpath)
        self._server.listen(64)
        self._threads = []
        self._conns = []
        self._accepting = threading.Thread(target=self._accept, daemon=True)
        self._accepting.start()

    # --- used by tests ---------------------------------------------------------

    def push(self, event):
        line = json.dumps({"op": "event", "event": event}, default=_encode).encode() + b"\n"
        with self._lock:
            for q in self._subscribers:
                q.put(line)

    def wait_subscribed(self, count=1, timeout=10):
        with self._subscribed:
            if not self._subscribed.wait_for(lambda: len(self._subscribers) >= count, timeout):
                raise TimeoutError("nobody subscribed to the fake reporter")

    @property
    def subscribers(self):
        with self._lock:
            return len(self._subscribers)

    def disconnect_subscribers(self):
        """Ends every subscription, as a reporter that goes away."""
        with self._lock:
            for q in self._subscribers:
                q.put(_CLOSE)

    def close(self):
        self.disconnect_subscribers()
        try:
            self._server.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._server.close()
        with self._lock:
            conns = list(self._conns)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(5)
        if os.path.exists(self.socketpath):
            os.unlink(self.socketpath)

    # --- the server ----------------------------------------------------------------

    def _accept(self):
        while True:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, conn):
        try:
            self._answer(conn)
        finally:
            with self._lock:
                self._conns.remove(conn)

    def _answer(self, conn):
        with conn, conn.makefile("rb") as lines:
            request = lines.readline()
            if not request:
                return  # a client that only checks that the reporter is there
            op = json.loads(request).get("op")
            if op == "testsuite":
                with self._lock:
                    self.testsuite_requests += 1
                answer = {"op": "testsuite", "testsuite": self.testsuite}
                conn.sendall(json.dumps(answer, default=_encode).encode() + b"\n")
            elif op == "subscribe":
                self._stream(conn)

    def _stream(self, conn):
        q = queue.Queue()
        with self._lock:
            self._subscribers.append(q)
            self._subscribed.notify_all()
        try:
            while True:
                try:
                    line = q.get(timeout=0.1)
                except queue.Empty:
                    if select.select([conn], [], [], 0)[0] and not conn.recv(1):
                        return  # the subscriber hung up
                    continue
                if line is _CLOSE:
                    return
                conn.sendall(line)
        except OSError:
            return
        finally:
            with self._lock:
                self._subscribers.remove(q)
