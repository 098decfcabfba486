"""The `vyrex logs` command: its options, the run of `view`, the browser
opener, host guessing and the dashboard callback."""
import logging
import subprocess
import sys
import types
from unittest import mock

import pytest

# Importing the command applies the package's logging configuration to the
# whole process, which closes every handler made before it (those of other
# tests among them); that set-up is checked in child processes below.
with mock.patch("logging.config.dictConfig"):
    from vyrex.log.commands import logs

from vyrex.configuration import Configuration  # noqa: E402

LOGGER = "vyrex.log.commands.logs"


def view(argv=(), config=None, monkeypatch=None):
    if monkeypatch is not None:
        monkeypatch.setattr(logs, "cfg", Configuration(config or {}))
    sub = logs.ViewSubcommand()
    return sub, sub.parser.parse_args(list(argv))


def test_options_and_their_defaults(monkeypatch):
    _, args = view(monkeypatch=monkeypatch)
    assert vars(args) == {
        "archive": None, "latest": False, "host": "localhost", "port": 0, "hostname": None,
        "displayed_url": None, "reuse_port": False, "open_browser": True, "liveview": False,
        "callback_url": None, "callback_token": None, "job_uid": "", "keepalive": False}
    _, args = view(["a.zip", "--latest", "--host", "0.0.0.0", "--port", "9000", "--hostname", "h",
                    "--displayed-url", "http://x/", "--reuse-port", "--no-browser", "--liveview",
                    "--callback-url", "http://cb/", "--callback-token", "t", "--job-uid", "j", "--keepalive"])
    assert vars(args) == {
        "archive": "a.zip", "latest": True, "host": "0.0.0.0", "port": 9000, "hostname": "h",
        "displayed_url": "http://x/", "reuse_port": True, "open_browser": False, "liveview": True,
        "callback_url": "http://cb/", "callback_token": "t", "job_uid": "j", "keepalive": True}


def test_configured_defaults_leave_the_help_naming_the_built_in_ones(monkeypatch):
    sub, args = view(config={"logs": {"server": {"port": 8080, "host": "0.0.0.0"}}}, monkeypatch=monkeypatch)
    assert (args.host, args.port) == ("0.0.0.0", 8080)
    helps = {a.dest: a.help for a in sub.parser._actions}
    assert helps["host"] == "Host interface to bind to.\nDefault to: localhost"
    assert helps["port"] == "Interface port to bind to.\n Default to: 0"


def test_class_texts():
    description = logs.ViewSubcommand.description.split("\n")
    assert description[0] == "" and description[-1] == "    "
    assert description[7] == "    - set environment variable $BROWSER to your browser executable to force using"
    assert (logs.ViewSubcommand.name, logs.ViewSubcommand.usage) == ("view", "{prog} [archive] [options]")
    assert logs.ViewSubcommand._open_browser.__doc__ == "opens default web browser"
    assert logs.LogsCommand.SUBCOMMANDS == [logs.ViewSubcommand, logs.ListSubcommand]
    assert (logs.LogsCommand.name, logs.LogsCommand.SUBCMDS_ENTRYPOINT) == ("logs", "")
    assert logs.WSL_BROWSER_DEFAULT == ["cmd.exe", "/C", "start"]


def test_list_only_says_it_is_retired(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    sub = logs.ListSubcommand()
    assert sub.run(sub.parser.parse_args([])) is None
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("INFO", "'vyrex logs list' is deprecated. Please use 'vyrex logs view' instead to view results")]
    with pytest.raises(SystemExit):
        sub.parser.parse_args(["--latest"])


SETUP_PROBE = """
import logging, sys, types
settings = types.ModuleType("vyrex.log.commands.settings")
import vyrex.log.commands
from pathlib import Path
settings.VENV_PATH = Path("/nonexistent"); settings.USER_ARCHIVES_DIRECTORY = Path("/nonexistent")
settings.CACHED_RESULT_FILE = "c.json"; settings.VYREX_HEALTH_FILE = "h.json"
settings.LOGGING = {"version": 1, "disable_existing_loggers": False,
                    "loggers": {"vyrex.log.commands": %s}}
sys.modules["vyrex.log.commands.settings"] = settings
from vyrex.log.commands import logs
handlers = logs.logger.handlers
print([(type(h).__name__, h.level, h.stream is sys.stderr) for h in handlers], hasattr(logs, "handler"))
"""


@pytest.mark.parametrize("entry, expected", [
    ({"propagate": True}, "[] False"),
    ({"propagate": False}, "[('StreamHandler', 20, True)] True"),
    ({}, "[('StreamHandler', 20, True)] True"),
])
def test_import_adds_a_console_handler_unless_the_package_logger_propagates(entry, expected):
    out = subprocess.run([sys.executable, "-c", SETUP_PROBE % (entry,)], capture_output=True, text=True,
                         check=True).stdout
    assert out.strip() == expected


# --- ViewSubcommand.run -----------------------------------------------------------


class RecordingViewer:
    """Stands in for the local viewer: records how it was built and served."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.served_on = None
        RecordingViewer.made.append(self)

    def serve(self, sock):
        self.served_on = sock
        self.sock_was_open = sock.fileno() != -1
        self.port = sock.getsockname()[1]


@pytest.fixture
def recorder(monkeypatch, caplog, roots):
    RecordingViewer.made = []
    monkeypatch.setattr(logs, "LocalViewer", RecordingViewer)
    monkeypatch.setattr(logs, "find_all_archives", lambda liveview=False: list(found[liveview]))
    found = {False: [], True: []}
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    RecordingViewer.found = found
    return RecordingViewer


def run_view(argv, monkeypatch):
    sub, args = view(["--no-browser", *argv], monkeypatch=monkeypatch)
    return sub.run(args)


@pytest.mark.parametrize("liveview, text", [(False, "result archive"), (True, "runinfo")])
def test_nothing_to_show_ends_the_command(recorder, monkeypatch, liveview, text):
    argv = ["--liveview"] if liveview else []
    with pytest.raises(Exception) as raised:
        run_view(argv + [""], monkeypatch)
    assert type(raised.value) is Exception and raised.value.args == (f"No {text} file was found.",)


def test_a_missing_path_is_named_absolute(recorder, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as raised:
        run_view(["missing.zip"], monkeypatch)
    path = str(tmp_path / "missing.zip")
    assert raised.value.args == (path,)
    # Shown, it says what is wrong, as the error of open() would.
    with pytest.raises(FileNotFoundError) as twin:
        open(path)
    assert str(raised.value) == str(twin.value) == f"[Errno 2] No such file or directory: '{path}'"
    assert (raised.value.errno, raised.value.filename) == (twin.value.errno, twin.value.filename)


def test_a_directory_is_followed_only_live(recorder, monkeypatch, tmp_path):
    with pytest.raises(IsADirectoryError) as raised:
        run_view([str(tmp_path)], monkeypatch)
    assert str(raised.value).startswith(f"[Errno 21] Is a directory: '{tmp_path}'; ")
    assert "--liveview" in str(raised.value)
    assert recorder.made == []  # refused before anything is served
    run_view([str(tmp_path), "--liveview"], monkeypatch)
    assert recorder.made[0].kwargs["runinfo_dir"] == tmp_path
    recorder.made[0].served_on.close()


def test_a_port_in_use_is_named_with_the_option_that_changes_it(recorder, monkeypatch, tmp_path):
    import socket
    (tmp_path / "job.zip").write_bytes(b"")
    with socket.socket() as taken, socket.socket() as twin:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        with pytest.raises(OSError) as expected:
            twin.bind(("127.0.0.1", port))
        with pytest.raises(OSError) as raised:
            run_view([str(tmp_path / "job.zip"), "--host", "127.0.0.1", "--port", str(port)], monkeypatch)
    # The standard library's error, its type and number kept, with what to do.
    assert type(raised.value) is type(expected.value) and raised.value.errno == expected.value.errno
    assert str(raised.value) == (f"{expected.value}: port {port} on 127.0.0.1 is taken; give another with --port "
                                 "(--port 0 takes a free one)")
    assert raised.value.__cause__.errno == expected.value.errno
    assert recorder.made == []


@pytest.mark.parametrize("displayed", ["http://", "http://:9000/", "http:///x"])
def test_a_displayed_url_without_a_host_is_refused(recorder, monkeypatch, tmp_path, displayed):
    (tmp_path / "job.zip").write_bytes(b"")
    with pytest.raises(ValueError) as raised:
        run_view([str(tmp_path / "job.zip"), "--displayed-url", displayed], monkeypatch)
    assert str(raised.value) == (f"--displayed-url {displayed!r} names no host to open; give it as "
                                 "http://<hostname>:<port>/")
    assert recorder.made == []


def test_archive_mode_serves_the_given_archive_and_logs_the_url(recorder, monkeypatch, tmp_path, caplog):
    (tmp_path / "job.zip").write_bytes(b"")
    monkeypatch.chdir(tmp_path)
    assert run_view(["job.zip", "--host", "127.0.0.1"], monkeypatch) is None
    (viewer,) = recorder.made
    assert list(viewer.kwargs) == ["archive", "latest", "hostnames"] and viewer.kwargs["latest"] is True
    assert viewer.kwargs["hostnames"] == ["127.0.0.1"]
    assert viewer.kwargs["archive"].file == tmp_path / "job.zip"
    assert viewer.sock_was_open and viewer.served_on.fileno() == -1  # closed after serve
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages == [f"Logfile: {tmp_path / 'job.zip'}",
                        f"\nView at: \n    http://127.0.0.1:{viewer.port}/",
                        "\nPress Ctrl-C to exit", "\n" + "-" * 80 + "\n", "Bye..."]
    assert logging.getLogger("aiohttp").level == logging.root.level + 10


@pytest.mark.parametrize("latest", [False, True])
def test_without_a_path_the_newest_archive_is_served_with_the_latest_flag(recorder, monkeypatch, tmp_path, latest):
    newest, older = tmp_path / "new.zip", tmp_path / "old.zip"
    for path in (newest, older):
        path.write_bytes(b"")
    recorder.found[False] = [newest, older]
    run_view(["--latest"] if latest else [], monkeypatch)
    (viewer,) = recorder.made
    assert viewer.kwargs["archive"].file == newest and viewer.kwargs["latest"] is latest


@pytest.mark.parametrize("argv, url, hostnames", [
    (["--displayed-url", "https://Viewer.example:8443/x", "--hostname", "ignored"], "https://Viewer.example:8443/x",
     ["localhost", "ignored", "Viewer.example"]),
    # Hosts go to the server as written: it reads them as browsers do.
    (["--displayed-url", "http://[fd00::2]:9000/"], "http://[fd00::2]:9000/", ["localhost", "[fd00::2]"]),
    # Without a scheme, as an address bar takes it.
    (["--displayed-url", "viewer.example:9000"], "http://viewer.example:9000", ["localhost", "viewer.example"]),
    (["--hostname", "lab7"], "http://lab7:{port}/", ["localhost", "lab7"]),
    ([], "http://localhost:{port}/", ["localhost"]),
])
def test_the_url_shown_and_opened(recorder, monkeypatch, tmp_path, caplog, argv, url, hostnames):
    (tmp_path / "job.zip").write_bytes(b"")
    opened = []
    monkeypatch.setattr(logs.ViewSubcommand, "_open_browser", lambda self, url: opened.append(url))
    sub, args = view([str(tmp_path / "job.zip"), *argv], monkeypatch=monkeypatch)
    sub.run(args)
    expected = url.format(port=recorder.made[0].port)
    assert opened == [expected]
    assert f"\nView at: \n    {expected}" in [r.getMessage() for r in caplog.records]
    # The server answers under the names the viewer was announced under.
    assert recorder.made[0].kwargs["hostnames"] == hostnames


def test_a_fixed_port_is_shown_unchanged(recorder, monkeypatch, tmp_path, caplog):
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    (tmp_path / "job.zip").write_bytes(b"")
    run_view([str(tmp_path / "job.zip"), "--host", "127.0.0.1", "--port", str(port), "--reuse-port"], monkeypatch)
    assert recorder.made[0].port == port
    assert f"\nView at: \n    http://127.0.0.1:{port}/" in [r.getMessage() for r in caplog.records]


def test_live_mode_reports_to_the_dashboard_and_keeps_the_socket(recorder, monkeypatch, tmp_path, caplog):
    calls = []
    monkeypatch.setattr(logs.ViewSubcommand, "_guess_ip", lambda self: "10.1.2.3")
    monkeypatch.setattr(logs.ViewSubcommand, "_post_host_port_to_orbello",
                        lambda self, *args: calls.append(args))
    run_view([str(tmp_path), "--liveview", "--keepalive", "--callback-url", "http://cb/", "--callback-token", "t",
              "--displayed-url", "http://shown/"], monkeypatch)
    (viewer,) = recorder.made
    assert viewer.kwargs == {"runinfo_dir": tmp_path, "keep_alive": True, "hostnames": ["localhost", "shown"],
                             "displayed_url": "http://shown/"}
    assert calls == [("10.1.2.3", viewer.port, "http://cb/", "t", "")]
    assert viewer.served_on.fileno() != -1
    viewer.served_on.close()
    assert "Bye..." not in [r.getMessage() for r in caplog.records]


# --- the browser opener ---------------------------------------------------------------


@pytest.fixture
def opener(monkeypatch, caplog):
    """Controls what the opener sees; returns the commands it started."""
    started = []
    env = types.SimpleNamespace(which=set(), system="Linux")
    monkeypatch.delenv("BROWSER", raising=False)
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.setattr(logs, "cfg", Configuration())
    monkeypatch.setattr(logs.shutil, "which", lambda name: f"/usr/bin/{name}" if name in env.which else None)
    monkeypatch.setattr(logs.platform, "system", lambda: env.system)
    monkeypatch.setattr(logs.subprocess, "Popen", lambda command: started.append(list(command)))
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    env.started = started
    bare = logs.ViewSubcommand.__new__(logs.ViewSubcommand)  # the opener uses nothing of its instance
    env.open = lambda url="http://h:1/": bare._open_browser(url=url)
    env.messages = lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    return env


X_WARNING = ("WARNING", "Cannot automatically start your browser: X-forwarding is not enabled for your session. "
                        "\nNavigate to the above url manually in your preferred browser.")
NOT_FOUND = ("WARNING", "Could not find browser executable to open the above url automatically. Refer to "
                        "documentation for proper settings and customizations.\nFor now, navigate to the url "
                        "manually in your preferred browser.")


@pytest.mark.parametrize("browser_env, configured, system, which, display, command, message", [
    ("firefox --new-window", None, "Linux", set(), None, ["firefox", "--new-window", "http://h:1/"], None),
    (None, "chromium --incognito", "Linux", set(), None, ["chromium", "--incognito", "http://h:1/"], None),
    ("", "chromium", "Linux", set(), None, None, NOT_FOUND),
    ("   ", None, "Linux", {"xdg-open"}, ":0", None, NOT_FOUND),
    (None, None, "Darwin", {"xdg-open"}, None, ["open", "http://h:1/"], None),
    (None, None, "Linux", {"cmd.exe", "xdg-open"}, None, ["cmd.exe", "/C", "start", "http://h:1/"], None),
    (None, None, "Linux", {"xdg-open", "gnome-open"}, ":0", ["xdg-open", "http://h:1/"], None),
    (None, None, "Linux", {"xdg-open"}, "", None, X_WARNING),
    (None, None, "Linux", set(), ":0", None, NOT_FOUND),
])
def test_which_browser_is_started(opener, monkeypatch, browser_env, configured, system, which, display, command,
                                  message):
    if browser_env is not None:
        monkeypatch.setenv("BROWSER", browser_env)
    if configured is not None:
        monkeypatch.setattr(logs, "cfg", Configuration({"logs": {"browser": configured}}))
    if display is not None:
        monkeypatch.setenv("DISPLAY", display)
    opener.system, opener.which = system, which
    assert opener.open() is None
    assert opener.started == ([command] if command else [])
    if command:
        assert opener.messages() == [("DEBUG", "Opening browser: " + " ".join(command))]
    else:
        assert opener.messages() == [message]


def test_each_call_opens_only_its_own_url(opener):
    opener.which = {"cmd.exe"}
    opener.open("http://a/")
    opener.open("http://b/")
    assert opener.started == [["cmd.exe", "/C", "start", "http://a/"], ["cmd.exe", "/C", "start", "http://b/"]]


def test_a_browser_that_cannot_start_is_logged(opener, monkeypatch):
    monkeypatch.setenv("BROWSER", "/nonexistent/browser -x")

    def fail(command):
        raise FileNotFoundError(2, "No such file or directory")

    monkeypatch.setattr(logs.subprocess, "Popen", fail)
    opener.open()
    assert opener.messages()[-1] == (
        "ERROR", "Failed to open your browser using command: /nonexistent/browser -x http://h:1/,\n"
                 "Caught Exception: [Errno 2] No such file or directory")


def test_a_browser_setting_that_cannot_be_split_raises(opener, monkeypatch):
    monkeypatch.setenv("BROWSER", "firefox 'unbalanced")
    with pytest.raises(ValueError):
        opener.open()


# --- host guessing --------------------------------------------------------------------


class FakeSocketModule:
    """A socket module whose lookups and probes fail."""

    AF_INET, SOCK_DGRAM = 2, 2

    def __init__(self):
        self.closed = 0

    def getfqdn(self, host):
        raise OSError("no lookups here")

    gethostbyname = getfqdn

    def socket(self, *args):
        module = self

        class Probe:
            def connect(self, address):
                raise OSError("Network is unreachable")

            def close(self):
                module.closed += 1

        return Probe()


def test_lookups_that_fail_give_the_fallbacks(monkeypatch):
    fake = FakeSocketModule()
    monkeypatch.setattr(logs, "socket", fake)
    sub = logs.ViewSubcommand.__new__(logs.ViewSubcommand)
    assert sub._guess_hostname("localhost") == "localhost"
    assert sub._guess_hostname("127.0.0.1") == "127.0.0.1"
    assert sub._guess_hostname("lab7.example") == "lab7.example"
    assert sub._guess_ip() == "127.0.0.1" and fake.closed == 1


def test_guess_ip_gives_an_ipv4_address():
    sub = logs.ViewSubcommand.__new__(logs.ViewSubcommand)
    address = sub._guess_ip()
    assert len(address.split(".")) == 4


# --- the dashboard callback -----------------------------------------------------------


@pytest.mark.parametrize("token, status", [("s3cret", 200), (None, 500), ("", 200)])
def test_the_dashboard_receives_host_port_and_job(dashboard, caplog, token, status):
    caplog.set_level(logging.INFO, logger=LOGGER)
    dashboard.status = status
    sub = logs.ViewSubcommand.__new__(logs.ViewSubcommand)
    assert sub._post_host_port_to_orbello("10.1.2.3", 8123, dashboard.url, token, "job-7") is None
    ((path, headers, body),) = dashboard.received
    assert path == "/jobs/callback" and body == {"host": "10.1.2.3", "port": 8123, "job_uid": "job-7"}
    assert headers.get("authorization") == (token or None)
    assert headers["Content-Type"] == "application/json"
    assert [r.getMessage() for r in caplog.records] == [
        "Post data back to orbello: {'host': '10.1.2.3', 'port': 8123, 'job_uid': 'job-7'}"]


def test_an_unreachable_dashboard_raises(dashboard):
    import requests
    url = dashboard.url
    dashboard.shutdown()
    dashboard.server_close()
    sub = logs.ViewSubcommand.__new__(logs.ViewSubcommand)
    with pytest.raises(requests.ConnectionError):
        sub._post_host_port_to_orbello("10.1.2.3", 1, url, None, "")
