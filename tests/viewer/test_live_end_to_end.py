"""`vyrex logs view --liveview` on a running job, as a user runs it."""
import asyncio

import pytest

import vyrex.log.commands.liveview  # noqa: E402,F401

import socketio  # noqa: E402

from conftest import raw_get  # noqa: E402
from live_job import running_job, tail_processes  # noqa: E402,F401
from test_view_end_to_end import start, wait_until  # noqa: E402,F401

RUNNING = {"detail": "Job is still running, please try liveview with socket connetion", "status": "running"}


def test_the_list_waits_for_the_job_and_the_dashboard_learns_where_to_look(start, running_job, dashboard):
    view = start(str(running_job.directory), "--liveview", "--no-browser", "--callback-url", dashboard.url,
                 "--callback-token", "t0k", "--job-uid", "job-42")
    url = view.wait_for_url()
    assert view.get("/results") == (400, RUNNING)
    ((path, headers, body),) = dashboard.received
    assert body["port"] == int(url.rsplit(":", 1)[1].strip("/")) and body["job_uid"] == "job-42"
    assert len(body["host"].split(".")) == 4 and headers["authorization"] == "t0k"
    assert view.stop() == 0
    assert "Bye..." not in view.output()


def test_a_signal_stops_the_live_tails_and_leaves_nothing_behind(start, running_job, tmp_path):
    view = start(str(running_job.directory), "--liveview", "--no-browser")
    url = view.wait_for_url()

    async def tail_then_stop():
        client = socketio.AsyncClient()
        received = asyncio.Queue()
        client.on("liveview", received.put, namespace="/liveview")
        await client.connect(url, namespaces=["/liveview"], transports=["websocket"])
        try:
            await client.emit("liveview", {"cmd": "tasklog"}, namespace="/liveview")
            text = ""
            while "starting 4" not in text:
                message = await asyncio.wait_for(received.get(), 30)
                if message["cmd"] == "tasklog":
                    text += message["data"]
            assert tail_processes(str(running_job.directory))
            return await asyncio.to_thread(view.stop)
        finally:
            await client.disconnect()

    assert asyncio.run(tail_then_stop()) == 0
    assert tail_processes(str(running_job.directory)) == []
    assert list(view.tmp.iterdir()) == []


def test_a_directory_without_a_reporter_names_the_missing_socket(start, tmp_path):
    directory = tmp_path / "runinfo"
    directory.mkdir()
    view = start(str(directory), "--liveview", "--no-browser")
    assert view.process.wait(timeout=60) != 0
    assert f"No such file or directory: '{directory / 'reporter.sock'}'" in view.process.stdout.read()


def test_the_socketio_handshake_is_refused_for_a_foreign_host(start, running_job):
    view = start(str(running_job.directory), "--liveview", "--no-browser", "--hostname", "Bücher.Example")
    url = view.wait_for_url()
    assert url.startswith("http://Bücher.Example:")
    port = int(url.rsplit(":", 1)[1].strip("/"))

    path = "/socket.io/?EIO=4&transport=polling"

    own = f"127.0.0.1:{port}"
    answers = {(version, host, target): raw_get(port, target, version, host)[0] for version, host, target in [
        ("HTTP/1.1", own, path),
        ("HTTP/1.1", own, f"http://{own}{path}"),
        ("HTTP/1.1", f"rebound.example:{port}", path),
        ("HTTP/1.1", "[::1].evil.example", path),
        ("HTTP/1.1", "[::1]evil.example:80", path),
        ("HTTP/1.1", "localhost:evil", path),
        ("HTTP/1.1", own, f"http://evil.example:{port}{path}"),  # the target names the host
        # As a browser asks for the name shown and for 127.0.0.1 written as IPv6.
        ("HTTP/1.1", f"xn--bcher-kva.example:{port}", path),
        ("HTTP/1.1", f"[::ffff:7f00:1]:{port}", path),
        # HTTP/1.0 need not name the host; a target that does still has to name this one.
        ("HTTP/1.0", None, path),
        ("HTTP/1.0", None, f"http://{own}{path}"),
        ("HTTP/1.0", None, f"http://evil.example:{port}{path}"),
        ("HTTP/1.1", None, path),
    ]}
    assert list(answers.values()) == [200, 200, 400, 400, 400, 400, 400, 200, 200, 200, 200, 400, 400], answers
    assert view.stop() == 0
