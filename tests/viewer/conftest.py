"""Fixtures of the viewer tests: job archives in the search roots of this machine,
a dashboard that records its callbacks, a raw HTTP client."""
import http.server
import json
import os
import socket
import threading
import zipfile

import pytest

from vyrex.configuration import Configuration
from vyrex.log.commands import archive_catalog

TIMES = {"starttime": "2024-01-02 03:04:05", "stoptime": "2024-01-02 03:04:09", "runtime": 4.0}


def native_results(name, host="hostA", log_text_size=0):
    """A native results document of one task with one section over its task log."""
    return {"report": {
        "name": name, "id": f"{name}-id", "submitter": "ada", "host": host,
        "summary": {"passed": 1}, **TIMES,
        "tasks": [{
            "id": "Task-1", "name": "check", "type": "Task", "summary": {"passed": 1},
            "logfile": "TaskLog.Task-1", **TIMES,
            "sections": [{"type": "Section", "name": "setup", **TIMES,
                          "logs": {"file": "TaskLog.Task-1", "begin": 0, "size": log_text_size}}],
        }],
    }}


def make_archive(path, name=None, results=True, mtime=None, extra=None):
    """A job archive at `path`: a native results document and a task log.
    `results=False` writes an archive that no reader can read."""
    path.parent.mkdir(parents=True, exist_ok=True)
    log = "hello world\n"
    with zipfile.ZipFile(path, "w") as zf:
        if results is True:
            zf.writestr("results.json", json.dumps(native_results(name or path.stem, log_text_size=len(log))))
            zf.writestr("TaskLog.Task-1", log)
        elif results is not False:
            zf.writestr("results.json", results)
        for member, content in (extra or {}).items():
            zf.writestr(member, content)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


class Roots:
    """The search roots of discovery, moved into a temporary directory."""

    def __init__(self, base, monkeypatch):
        self.venv = base / "venv"
        self.user_dir = base / "home"
        self.monkeypatch = monkeypatch
        self.config = Configuration()
        monkeypatch.setattr(archive_catalog, "VENV_PATH", self.venv)
        monkeypatch.setattr(archive_catalog, "USER_ARCHIVES_DIRECTORY", self.user_dir)
        monkeypatch.setattr(archive_catalog, "cfg", self.config)
        monkeypatch.setattr(archive_catalog.getpass, "getuser", lambda: "ada")

    def shared(self, kind="archive"):
        return self.venv / "users" / "ada" / kind

    def user(self, kind="archive"):
        return self.user_dir / kind

    def configure(self, key, directory):
        self.config.setdefault("runzel", {})[key] = str(directory)


@pytest.fixture
def roots(tmp_path, monkeypatch):
    return Roots(tmp_path, monkeypatch)


HOST = "hostA"


def task_line(seq, time, message):
    return f"{seq}: {HOST}: 2024-01-02T{time}: %SCRIPT-6-INFO: %[pid=7][pname=MainProcess]: {message}\n"


def sectioned_job(path, name="nightly", mtime=None):
    """A job archive whose task log has two sections, the second with one
    device execution; returns the path and the section texts."""
    setup = task_line(1, "03:04:05", "setup starts") + task_line(2, "03:04:06", "setup done")
    check = (task_line(3, "03:04:07", "+++ R1: executing command 'show clock' +++")
             + "Thu Jan  2 03:04:07 UTC 2024\n"
             + "".join(task_line(4 + i, "03:04:08", f"check line {i}") for i in range(30)))
    sections = []
    offset = 0
    for section_name, text in (("setup", setup), ("check", check)):
        sections.append({"type": "Section", "name": section_name, "result": "passed", **TIMES,
                         "logs": {"file": "TaskLog.Task-1", "begin": offset, "size": len(text)}})
        offset += len(text)
    document = native_results(name)
    document["report"]["tasks"][0]["sections"] = sections
    make_archive(path, results=json.dumps(document), mtime=mtime,
                 extra={"TaskLog.Task-1": setup + check, "extra/notes.txt": "notes\n"})
    return path, setup, check


@pytest.fixture
def dashboard():
    """A local HTTP server recording the POSTs it receives; answers with `status`."""
    received = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            received.append((self.path, dict(self.headers), json.loads(body)))
            self.send_response(server.status)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    server.status = 200
    server.received = received
    server.url = f"http://127.0.0.1:{server.server_port}/jobs/callback"
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def raw_get(port, target, version="HTTP/1.1", host=None, address="127.0.0.1"):
    """(status, body) of a GET written by hand, as no HTTP client library
    writes it: any request target and version, the Host as given (None: no
    Host at all)."""
    head = f"GET {target} {version}\r\n" + (f"Host: {host}\r\n" if host is not None else "")
    with socket.create_connection((address, port), timeout=30) as connection:
        connection.sendall((head + "Connection: close\r\n\r\n").encode("latin-1"))
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
    status_line, _, rest = answer.partition(b"\r\n")
    return int(status_line.split()[1]), rest.partition(b"\r\n\r\n")[2]
