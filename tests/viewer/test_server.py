"""The viewer's HTTP server: JSON routes over the catalog and its errors."""
import asyncio
import http.client
import json
import socket

import pytest
from aiohttp import web
from aiohttp.test_utils import TestClient, TestServer

from vyrex.log.commands.archive import Archive
from vyrex.log.commands.server import LogViewerServer

from conftest import make_archive, raw_get, sectioned_job

UNKNOWN_HOST = (400, {"detail": "Unknown host", "status": "error"})


def serve_and(app, scenario):
    """Runs `scenario(client)` against `app` on a test server."""

    async def main():
        async with TestClient(TestServer(app)) as client:
            return await scenario(client)

    return asyncio.run(main())


async def get_json(client, path, status=200, **params):
    response = await client.get(path, params=params)
    assert response.status == status, await response.text()
    assert response.headers["Cache-Control"] == "no-store"
    return await response.json()


@pytest.fixture
def job(roots, tmp_path):
    make_archive(roots.user() / "older.zip", mtime=1000)
    return sectioned_job(tmp_path / "nightly.zip")


def test_the_archive_handed_over_is_listed_first_and_served(job):
    path, setup, check = job
    archive = Archive(path)
    app = LogViewerServer(archive=archive, latest=True)
    assert app.res_uuid == "LOG0000002" and app.archives.archive_index["LOG0000002"] is archive

    async def scenario(client):
        state = await get_json(client, "/viewer")
        assert state == {"live": False, "job": None, "result_id": "LOG0000002", "latest": True}
        page = await get_json(client, "/results")
        assert page["count"] == 2
        assert [(e["result_id"], e["status"]) for e in page["results"]] == [
            ("LOG0000002", "completed"), ("LOG0000001", "completed")]
        assert (await get_json(client, "/results", offset=1, limit=5))["results"][0]["result_id"] == "LOG0000001"

        result = await get_json(client, "/results/LOG0000002")
        assert result["overview"]["result_id"] == "LOG0000002"
        assert result["overview"]["suite_name"] == "nightly"
        assert [t["task_id"] for t in result["tasks"]] == ["Task-1"]
        scripts = (await get_json(client, "/results/LOG0000002/sections"))["scripts"]
        names = [s["section_name"] for s in scripts[0]["sections"]]
        assert names[-2:] == ["setup", "check"]
        check_id = scripts[0]["sections"][-1]["id"]

        section = await get_json(client, f"/results/LOG0000002/sections/{check_id}")
        assert section["section_name"] == "check"
        page = await get_json(client, f"/results/LOG0000002/sections/{check_id}/log", offset=0, limit=40)
        assert page["file_content"] == check[:40] and page["count"] == len(check)
        lines = await get_json(client, f"/results/LOG0000002/sections/{check_id}/log", by="lines",
                               offset=1, limit=2)
        assert lines["file_content"] == "".join(check.splitlines(True)[1:3])

        executions = await get_json(client, f"/results/LOG0000002/sections/{check_id}/executions")
        assert [(e["device"], e["execute_type"], e["title"]) for e in executions] == [
            ("R1", "execute", "show clock")]
        execution = await get_json(client, f"/results/LOG0000002/sections/{check_id}/executions/"
                                           f"{executions[0]['execute_id']}")
        assert execution["file_content"].startswith(check.splitlines(True)[0])

        files = await get_json(client, "/results/LOG0000002/files")
        assert "TaskLog.Task-1" in [f["file_name"] for f in files]
        notes = await get_json(client, "/results/LOG0000002/files/extra/notes.txt")
        assert notes["file_content"] == "notes\n"

    serve_and(app, scenario)


@pytest.mark.parametrize("path, params, detail", [
    ("/results/LOG0000099", {}, "Unknown result id LOG0000099"),
    ("/results/LOG0000002/sections/999", {}, "Unknown section 999"),
    ("/results", {"limit": "ten"}, "limit must be an integer, not 'ten'"),
    ("/results", {"offset": "-3"}, "offset must not be negative"),
    ("/results/LOG0000002/files/../../../etc/passwd", {}, None),
    ("/results/LOG0000002/files/missing.txt", {}, "No such file: missing.txt"),
])
def test_errors_answer_400_with_a_detail(job, path, params, detail):
    app = LogViewerServer(archive=Archive(job[0]), latest=False)

    async def scenario(client):
        response = await client.get(path, params=params)
        if detail is None:  # the router may refuse the path before any handler
            assert response.status in (400, 404)
            return
        assert response.status == 400
        assert await response.json() == {"detail": detail, "status": "error"}

    serve_and(app, scenario)


def test_a_file_outside_the_archive_is_refused(job, tmp_path):
    archive = Archive(job[0])
    app = LogViewerServer(archive=archive)
    secret = tmp_path / "secret.txt"
    secret.write_text("secret\n")

    async def scenario(client):
        await get_json(client, "/results/LOG0000002/files")  # unpacks the archive
        (archive.dir / "leak.txt").symlink_to(secret)
        for name in ("leak.txt", "..%2F..%2F" + "%2F".join(secret.parts[1:])):
            answer = await get_json(client, "/results/LOG0000002/files/" + name, status=400)
            assert answer == {"detail": f"No such file: {name.replace('%2F', '/')}", "status": "error"}

    serve_and(app, scenario)


def test_huge_page_asks_are_cut_down(job):
    app = LogViewerServer(archive=Archive(job[0]))

    async def scenario(client):
        page = await get_json(client, "/results", limit=str(10**30))
        assert page["count"] == 2 and len(page["results"]) == 2
        scripts = (await get_json(client, "/results/LOG0000002/sections"))["scripts"]
        section_id = scripts[0]["sections"][-1]["id"]
        log = await get_json(client, f"/results/LOG0000002/sections/{section_id}/log",
                             offset=str(10**30), limit=str(10**30))
        assert log["file_content"] == ""

    serve_and(app, scenario)


@pytest.mark.parametrize("host, answered", [
    ("127.0.0.1:8080", True),
    ("localhost", True),
    ("LOCALHOST.:8080", True),
    ("[::1]:8080", True),
    ("viewer.lab:8080", True),         # a name the viewer was announced under
    ("evil.example:8080", False),      # a rebinding domain resolving to this machine
    ("127.0.0.1.evil.example", False),
    ("viewer.lab.evil.example", False),
    ("", False),
    # Only a whole Host of a well-formed shape names a host.
    ("[::1]", True),
    ("localhost:", True),              # an empty port is one
    ("[::1].evil.example", False),
    ("[::1]evil.example:80", False),
    ("localhost:evil", False),
    ("::1", False),                    # an IPv6 address goes in brackets
    # A name announced in Unicode is asked for as browsers write it: in
    # lower-case ASCII, by the mapping browsers use today.
    ("xn--bcher-kva.example:8080", True),    # Bücher.Example
    ("XN--BCHER-KVA.EXAMPLE.", True),
    ("bucher.example", False),
    ("xn--fa-hia.example", True),            # faß.example: browsers keep the ß
    ("fass.example", False),                 # what the older mapping makes of it
    ("xn--n3h.example", True),               # ☃.example: a symbol browsers accept
    ("xn--e28h.example", True),              # 😀.example: newer than the older mapping knows
    ("xn--kxa6akbbkh", True),                # ΣΊΣΥΦΟΣ: every Σ is σ, also at the end of a word
    ("xn--kxa6ajbbmh", False),               # σίσυφος
    # Addresses are compared as addresses, whatever their text.
    ("[::ffff:7f00:1]:8080", True),          # 127.0.0.1 reached through IPv6, as Chromium writes it
    ("[::FFFF:127.0.0.1]", True),
    ("[0:0:0:0:0:0:0:1]:8080", True),
    ("[::ffff:7f00:2]", True),               # 127.0.0.2, an address the viewer was announced under
    ("[::ffff:7f00:3]", False),
    ("[::ffff:a00:1]", False),               # 10.0.0.1
    ("[::7f00:1]", False),                   # not a mapped address
    ("[::ffff:7f00:1].evil.example", False),
])
def test_only_requests_for_the_viewers_own_host_names_are_answered(job, host, answered):
    # Names no browser can ask for (an undecodable byte of the command line, a
    # character no host name may hold) are given too: they open nothing and
    # break nothing.
    app = LogViewerServer(archive=Archive(job[0]), hostnames=[
        "viewer.lab", "Bücher.Example", "faß.example", "☃.example", "😀.example", "ΣΊΣΥΦΟΣ", "127.0.0.2",
        "\udcff.example", "\ufffd.example"])

    async def scenario(client):
        for path in ("/", "/viewer", "/results", "/results/LOG0000002/files", "/static/viewer.js", "/nowhere"):
            response = await client.get(path, headers={"Host": host})
            if answered:
                assert response.status in (200, 404), path
            else:
                assert response.status == 400, path
                assert await response.json() == {"detail": "Unknown host", "status": "error"}

    serve_and(app, scenario)


@pytest.mark.parametrize("configured, host, answered", [
    # Announced in a form browsers rewrite: asked for in the rewritten one.
    ("10.1", "10.0.0.1:8080", True),
    ("012.0.0.1", "10.0.0.1", True),
    ("0x0a000001", "10.0.0.1", True),
    ("10.1", "10.1.0.0", False),
    ("10.0.0.1", "0x0a000001:8080", True),   # either side in any form
    ("b\u00fccher.example\u3002", "xn--bcher-kva.example.:8080", True),
    ("b\u00fccher.example\u3002", "xn--bcher-kva.example", True),
    ("[FD00:0::2]:9000", "[fd00::2]:9000", True),
    ("fd00::2", "[fd00::2]", True),          # a bare IPv6 address, as --host takes it
    ("1.2.3.4.5", "1.2.3.4.5", False),       # no browser asks for it
])
def test_names_announced_in_any_form_a_browser_rewrites(job, configured, host, answered):
    app = LogViewerServer(archive=Archive(job[0]), hostnames=[configured])

    async def scenario(client):
        response = await client.get("/viewer", headers={"Host": host})
        return response.status

    assert serve_and(app, scenario) == (200 if answered else 400)


@pytest.mark.parametrize("authority, answered", [
    ("localhost:{port}", True),
    ("evil.example:{port}", False),
    ("127.0.0.1.evil.example:{port}", False),
    ("ada@localhost:{port}", False),   # nothing but a host and a port
])
def test_a_target_in_absolute_form_names_the_host(job, authority, answered):
    app = LogViewerServer(archive=Archive(job[0]))

    def get(port, target):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            connection.request("GET", target, headers={"Host": f"localhost:{port}"})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    async def scenario(client):
        for path in ("/viewer", "/static/viewer.js"):
            target = f"http://{authority.format(port=client.port)}{path}"
            status, body = await asyncio.to_thread(get, client.port, target)
            if answered:
                assert status == 200, path
            else:
                assert (status, json.loads(body)) == (400, {"detail": "Unknown host", "status": "error"}), path

    serve_and(app, scenario)


@pytest.mark.parametrize("family, address", [
    (socket.AF_INET, "127.0.0.2"),
    # An IPv6 listener takes IPv4 connections on IPv4-mapped addresses.
    (socket.AF_INET6, "::ffff:127.0.0.2"),
], ids=["ipv4", "ipv6"])
def test_the_address_a_request_came_in_on_is_a_known_host(job, family, address):
    app = LogViewerServer(archive=Archive(job[0]))
    sock = socket.socket(family)
    if family == socket.AF_INET6:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    sock.bind((address, 0))
    sock.listen()
    port = sock.getsockname()[1]

    async def main():
        runner = web.AppRunner(app)
        await runner.setup()
        try:
            await web.SockSite(runner, sock).start()
            # Bound to an address that is no loopback name: that address is
            # known in either of its forms, another address of this machine is not.
            return {host: (await asyncio.to_thread(raw_get, port, "/viewer", host=host, address="127.0.0.2"))[0]
                    for host in (f"127.0.0.2:{port}", f"[::ffff:7f00:2]:{port}", f"127.0.0.3:{port}",
                                 f"[::ffff:7f00:3]:{port}")}
        finally:
            await runner.cleanup()

    try:
        assert list(asyncio.run(main()).values()) == [200, 200, 400, 400]
    finally:
        sock.close()


@pytest.mark.parametrize("version, target, host, answer", [
    ("HTTP/1.0", "{path}", None, 200),  # HTTP/1.0 need not name its host
    ("HTTP/1.0", "http://127.0.0.1:{port}{path}", None, 200),
    ("HTTP/1.0", "http://localhost:{port}{path}", None, 200),
    ("HTTP/1.0", "http://evil.example:{port}{path}", None, UNKNOWN_HOST),
    ("HTTP/1.0", "http://evil.example:{port}{path}", "localhost:{port}", UNKNOWN_HOST),
    ("HTTP/1.0", "{path}", "evil.example:{port}", UNKNOWN_HOST),
    ("HTTP/1.0", "{path}", "", UNKNOWN_HOST),  # a Host that is there names a host, or none
    # HTTP/1.1 has to: aiohttp refuses it before the application does.
    ("HTTP/1.1", "{path}", None, 400),
    ("HTTP/1.1", "http://localhost:{port}{path}", None, 400),
    ("HTTP/1.1", "{path}", "[::ffff:7f00:1]:{port}", 200),
])
def test_a_request_without_a_host_is_answered_only_over_http_1_0(job, version, target, host, answer):
    app = LogViewerServer(archive=Archive(job[0]))

    async def scenario(client):
        for path in ("/", "/viewer", "/results/LOG0000002/files", "/static/viewer.js"):
            status, body = await asyncio.to_thread(
                raw_get, client.port, target.format(port=client.port, path=path), version,
                None if host is None else host.format(port=client.port))
            if answer == UNKNOWN_HOST:
                assert (status, json.loads(body)) == UNKNOWN_HOST, path
            else:
                assert status == answer, path

    serve_and(app, scenario)


def test_an_archive_that_cannot_be_opened_is_named(roots, tmp_path):
    broken = tmp_path / "broken.zip"
    broken.write_bytes(b"this is no zip file")
    app = LogViewerServer(archive=Archive(broken))

    async def scenario(client):
        answer = await get_json(client, f"/results/{app.res_uuid}", status=400)
        assert answer["detail"].startswith(str(broken))

    serve_and(app, scenario)


@pytest.mark.parametrize("offset, limit, lines", [(0, 10, [0, 1]), (1, 1, [1]), (1, 5, [1]), (0, 1, [0]), (2, 5, [])])
def test_the_lines_of_a_section_end_where_its_slice_ends(job, offset, limit, lines):
    path, setup, check = job
    app = LogViewerServer(archive=Archive(path))

    async def scenario(client):
        scripts = (await get_json(client, "/results/LOG0000002/sections"))["scripts"]
        setup_id = next(s["id"] for s in scripts[0]["sections"] if s["section_name"] == "setup")
        return await get_json(client, f"/results/LOG0000002/sections/{setup_id}/log", by="lines",
                              offset=offset, limit=limit)

    page = serve_and(app, scenario)
    # The next section's first line follows in the task log; it is not this section's.
    assert page["count"] == 2
    assert page["file_content"] == "".join(setup.splitlines(True)[i] for i in lines)
