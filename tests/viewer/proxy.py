"""A proxy for Chromium in front of the viewer: every request and tunnel
Chromium sends to it goes to the viewer, whatever host it names, so that the
browser opens the viewer under any name or address without DNS. As a site's
reverse proxy (`rewrite`), it gives the viewer the first request of each
connection with an origin-form target and the viewer's own address as Host,
the way the viewer sees a browser behind such a proxy: its Origin then names
another host than its Host."""
import asyncio
import re
import threading


class Proxy:
    def __init__(self, rewrite=False):
        self.rewrite = rewrite
        self.viewer_port = None
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait(30)

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._server = self._loop.run_until_complete(asyncio.start_server(self._handle, "127.0.0.1", 0))
        self.port = self._server.sockets[0].getsockname()[1]
        self._ready.set()
        self._loop.run_forever()

    def _rewritten(self, head):
        line, rest = head.split(b"\r\n", 1)
        method, target, version = line.split(b" ")
        target = re.sub(rb"^[a-z]+://[^/]*", b"", target) or b"/"
        rest = re.sub(rb"(?im)^host:[^\r\n]*", f"Host: 127.0.0.1:{self.viewer_port}".encode(), rest)
        return b" ".join((method, target, version)) + b"\r\n" + rest

    async def _handle(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            if head.startswith(b"CONNECT "):
                writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                head = await reader.readuntil(b"\r\n\r\n")  # the first request in the tunnel
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.viewer_port)
            up_writer.write(self._rewritten(head) if self.rewrite else head)
            await asyncio.gather(self._pipe(reader, up_writer), self._pipe(up_reader, writer))
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    @staticmethod
    async def _pipe(reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except OSError:
            pass
        finally:
            writer.close()

    def close(self):
        async def stop():
            self._server.close()
            await self._server.wait_closed()

        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(30)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(30)
