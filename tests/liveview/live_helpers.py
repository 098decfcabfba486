"""A live view served on 127.0.0.1 with real Socket.IO browsers, for the live view tests and bench."""
import asyncio
import contextlib
import os
import time

import socketio
from aiohttp import web

from vyrex.log.commands.liveview import LiveViewSIO

NAMESPACE = "/liveview"


class Catalog:
    """Stands in for the viewer's archive catalog: it hands out result ids."""

    def __init__(self):
        self.paths = []

    def add_archive(self, path):
        if path not in self.paths:
            self.paths.append(path)
        return "LOG%07d" % (self.paths.index(path) + 1)


class Browser:
    """One Socket.IO client in the live view's namespace, keeping what it receives in order."""

    def __init__(self, **client_options):
        self.sio = socketio.AsyncClient(**client_options)
        self.messages = asyncio.Queue()
        self.sio.on("liveview", self._received, namespace=NAMESPACE)
        self.sio.on("terminate", self._terminated, namespace=NAMESPACE)

    async def _received(self, message):
        await self.messages.put(message)

    async def _terminated(self, payload):
        await self.messages.put({"terminate": payload})

    async def connect(self, url, headers=None):
        await self.sio.connect(url, namespaces=[NAMESPACE], transports=["websocket"], headers=headers or {})
        return self

    @property
    def sid(self):
        return self.sio.get_sid(NAMESPACE)

    async def send(self, cmd=None, **request):
        if cmd is not None:
            request["cmd"] = cmd
        await self.sio.emit("liveview", request, namespace=NAMESPACE)

    async def next(self, timeout=10):
        return await asyncio.wait_for(self.messages.get(), timeout)

    async def next_of(self, cmd, timeout=10):
        """The next message with `cmd`, skipping others (such as section broadcasts)."""
        while True:
            message = await self.next(timeout)
            if message.get("cmd") == cmd:
                return message

    async def silent(self, seconds=0.7):
        """The messages that arrive within `seconds` (there should usually be none)."""
        await asyncio.sleep(seconds)
        received = []
        while not self.messages.empty():
            received.append(self.messages.get_nowait())
        return received

    async def text_until(self, cmd, ending, timeout=10):
        """Joins the `data` of `cmd` messages until the text ends with `ending`."""
        text = ""
        while not text.endswith(ending):
            text += (await self.next_of(cmd, timeout))["data"]
        return text


@contextlib.asynccontextmanager
async def served(app):
    """`app` served by aiohttp on 127.0.0.1; yields its URL."""
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    try:
        yield f"http://127.0.0.1:{port}"
    finally:
        await runner.cleanup()


@contextlib.asynccontextmanager
async def live_view(runinfo_dir, reporter, browsers=1, keep_alive=False, **kwargs):
    """A started live view with `browsers` connected clients; yields (view, [Browser, ...])."""
    view = LiveViewSIO(runinfo_dir, keep_alive, **kwargs)
    view.archives = Catalog()
    async with served(view) as url:
        view.url = url
        await asyncio.to_thread(reporter.wait_subscribed)
        clients = [await Browser().connect(url) for _ in range(browsers)]
        try:
            for client in clients:
                assert await client.next() == {"cmd": "connect_successfully", "data": "Connected"}
            yield view, clients
        finally:
            for client in clients:
                await client.sio.disconnect()


def tail_children():
    """Pids of this process's `tail` children, zombies included."""
    me = os.getpid()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if name == "tail" and ppid == me:
            found.append(int(pid))
    return found


def tail_children_left(timeout=10):
    """`tail_children()` once the children of stopped tails have been reaped: they are reaped on
    their own once they have ended, so this waits up to `timeout` seconds for none."""
    deadline = time.monotonic() + timeout
    while (found := tail_children()) and time.monotonic() < deadline:
        time.sleep(0.01)
    return found


async def until(condition, timeout=10):
    """Waits until `condition()` is true; fails after `timeout` seconds."""
    async def poll():
        while not condition():
            await asyncio.sleep(0.05)
    await asyncio.wait_for(poll(), timeout)


def log_lines(count, start=0):
    return "".join(f"line {i:03d}\n" for i in range(start, start + count))
