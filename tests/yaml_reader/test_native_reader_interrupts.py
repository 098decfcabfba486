"""What is raised while the records of a results.json are built passes out of
parse() as it was raised: a signal's exception, an exit, a failed allocation
and the caller's own code alike. The document is loaded once; the usual way
(json.load and the walk) is the oracle."""
import asyncio
import concurrent.futures
import json
import os
import re
import signal
import subprocess
import sys
from types import SimpleNamespace

import pytest

from json_both_ways import FAST_PATH_BUILT, assert_same
from native_docs import plugin, report, section, task
from vyrex.log.commands.parser import yaml_reader
from vyrex.log.commands.parser.yaml_reader import YamlResultParser

SCENARIOS = os.path.join(os.path.dirname(__file__), "interrupt_scenarios.py")


def run_scenario(*args):
    process = subprocess.Popen([sys.executable, SCENARIOS, *map(str, args)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                               cwd=os.path.dirname(__file__))
    try:
        out, err = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail(f"{args}: the program hung")
    assert process.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


@pytest.mark.parametrize("entry", ["reader", "archive"])
@pytest.mark.parametrize("signame, outcome", [("SIGINT", "KeyboardInterrupt"), ("SIGTERM", "SystemExit(3)"),
                                              ("SIGINT-from-outside", "KeyboardInterrupt")])
def test_a_signal_during_the_build_ends_the_parse(tmp_path, entry, signame, outcome):
    usual = run_scenario("usual", entry, signame, tmp_path / "usual")
    direct = run_scenario("direct", entry, signame, tmp_path / "direct")
    assert usual == {"outcome": outcome, "reads": 1}
    assert direct == {"outcome": outcome, "reads": 0 if FAST_PATH_BUILT else 1}


@pytest.mark.parametrize("way", ["usual", "direct"])
def test_the_interpreter_exits_while_a_daemon_thread_builds(tmp_path, way):
    for run in range(3):  # the exit meets the build at a different point each time
        assert run_scenario("exit", way, tmp_path / f"run{run}") == {"outcome": "exited while building"}


class Raises:
    """Raises `error` when called with `when`, else does what `real` does."""

    def __init__(self, real, when, error):
        self.real, self.when, self.error = real, when, error

    def __call__(self, *args):
        if self.when(*args):
            raise self.error
        return self.real(*args)


class Proxy:
    """A module whose attributes are another's, but for those given."""

    def __init__(self, module, **own):
        self.__dict__.update(own, _module=module)

    def __getattr__(self, name):
        return getattr(self._module, name)


class Counter(int):
    """A record count whose addition is the caller's own code."""

    error = None

    def __add__(self, other):
        raise self.error


class Unprintable:
    error = None

    def __str__(self):
        raise self.error


def caller_code_that_raises(where, error, archive, monkeypatch):
    """Puts code of the caller's that raises `error` where the build reaches it."""
    if where == "os.path.dirname, second task":
        second = Raises(os.path.dirname, lambda path: path == "/suite/t2.py", error)
        monkeypatch.setattr(yaml_reader, "os", Proxy(os, path=Proxy(os.path, dirname=second)))
    elif where == "re.compile":
        monkeypatch.setattr(yaml_reader, "re", Proxy(re, compile=Raises(re.compile, lambda *a: True, error)))
    elif where == "str() of the archive's file":
        Unprintable.error = error
        archive.file = Unprintable()
    reader = YamlResultParser(archive)
    if where == "the record count's addition":
        Counter.error = error
        reader._sequence_number = Counter(0)
    return reader


@pytest.mark.parametrize("error", [ValueError("the caller's"), KeyboardInterrupt(), MemoryError()],
                         ids=["ValueError", "KeyboardInterrupt", "MemoryError"])
@pytest.mark.parametrize("where", ["os.path.dirname, second task", "re.compile", "str() of the archive's file",
                                   "the record count's addition"])
def test_errors_of_the_callers_code_pass_out_unchanged(tmp_path, monkeypatch, where, error):
    doc = report(plugins={"pre": [plugin("clean", sections=[section("wipe")])]},
                 tasks=[task(id=f"T{t}", name=f"check_{t}", testscript=f"/suite/t{t}.py",
                             sections=[section("setup")]) for t in (1, 2)])
    (tmp_path / "results.json").write_text(json.dumps({"report": doc}))
    outcomes = {}
    for way in ("usual", "direct"):
        with monkeypatch.context() as patched:
            pools = []

            def pool():
                pools.append(concurrent.futures.ThreadPoolExecutor())
                return pools[-1]

            patched.setattr(yaml_reader, "concurrent", SimpleNamespace(futures=SimpleNamespace(ThreadPoolExecutor=pool)))
            if way == "usual":
                patched.setattr(json, "load", lambda fp, _load=json.load: _load(fp))
            archive = SimpleNamespace(dir=tmp_path, file=tmp_path / "job.zip")
            reader = caller_code_that_raises(where, error, archive, patched)
            before = getattr(yaml_reader, "_fast_json_reads", 0)
            loop = asyncio.new_event_loop()
            try:
                with pytest.raises(type(error)) as raised:
                    loop.run_until_complete(reader.parse())
            finally:
                loop.close()
            assert raised.value is error
            assert len(pools) == 1  # one load: the error did not send the reader the usual way
            assert getattr(yaml_reader, "_fast_json_reads", 0) == before
            counter = reader._sequence_number
            outcomes[way] = {"results": reader.results, "counter": int(counter)}
    # The keys of the steps before the failing one stay written, as the usual way leaves them.
    assert_same(outcomes["direct"], outcomes["usual"])
