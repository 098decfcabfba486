"""A program whose daemon threads are inside the package's native code when
the main thread returns ends as it does with the standard library's own
classes in their place: exit status 0, the main thread's output complete.

At exit, CPython 3.11 to 3.13 stops a daemon thread that asks for the GIL back
with pthread_exit, which unwinds its stack; 3.14 makes it wait instead. Each
scenario runs in a fresh interpreter with a time limit (a hang fails), several
times, as where the threads stand at exit is a matter of timing."""
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 4

# Daemon threads repeat `step()` for ever; the main thread returns once steps
# have succeeded (each success is counted in `progress`). A step that fails is
# a step too: at exit the executors refuse new work, and a real program's
# heartbeat carries on regardless.
PRELUDE = """
import asyncio, json, logging, os, sys, threading, time, zipfile

tmp = sys.argv[1]
THREADS = 4
running = threading.Barrier(THREADS + 1)
progress = threading.Semaphore(0)


class Slow:
    \"\"\"A message whose text takes a moment: str() gives up the GIL.\"\"\"

    def __str__(self):
        time.sleep(0.0005)
        return "slow message"


def logger_with(handler):
    log = logging.getLogger("heartbeat")
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    log.propagate = False
    return log


def forever(step):
    running.wait()
    while True:
        try:
            step()
            progress.release()
        except Exception:
            pass
"""

MAIN = """
for _ in range(THREADS):
    threading.Thread(target=forever, args=(step,), daemon=True).start()
running.wait()
for _ in range(THREADS):
    if not progress.acquire(timeout=60):
        sys.exit("no step succeeded")
time.sleep(0.05)
print("main thread done")
"""

SCENARIOS = {
    "task-log write": {
        "ours": """
            from vyrex.log.norik import TaskLogHandler
            handler = TaskLogHandler(os.path.join(tmp, "task.log"))
        """,
        "stdlib": """
            handler = logging.FileHandler(os.path.join(tmp, "task.log"))
        """,
        "step": """
            log = logger_with(handler)
            beats = iter(range(10**9))
            step = lambda: log.info("heartbeat %d", next(beats))
        """,
    },
    "screen emit of a slow message": {
        "ours": """
            from vyrex.log.norik import ScreenHandler
            handler = ScreenHandler(stream=open(os.path.join(tmp, "screen.log"), "w"))
        """,
        "stdlib": """
            handler = logging.StreamHandler(open(os.path.join(tmp, "screen.log"), "w"))
        """,
        "step": """
            log = logger_with(handler)
            step = lambda: log.info(Slow())
        """,
    },
    "colour formatter": {
        "ours": """
            from vyrex.log.colour import ColouredLogLevelFormatter
            formatter = ColouredLogLevelFormatter("%(levelname)s %(message)s %(slow)s")
        """,
        "stdlib": """
            formatter = logging.Formatter("%(levelname)s %(message)s %(slow)s")
        """,
        "step": """
            def step():
                record = logging.LogRecord("heartbeat", logging.WARNING, "heartbeat.py", 1, "heartbeat", None, None)
                record.slow = Slow()
                formatter.format(record)
        """,
    },
    "bridged coroutine on the thread's own loop": {
        "ours": """
            from vyrex.log.commands.archive import FileHandler
            listdir = FileHandler(tmp).listdir
        """,
        "stdlib": """
            async def listdir():
                await asyncio.sleep(0)
                return [(entry.name, entry.stat().st_size) for entry in sorted(os.scandir(tmp), key=lambda e: e.name)]
        """,
        "step": """
            for i in range(50):
                with open(os.path.join(tmp, f"TaskLog.Task-{i}"), "w") as f:
                    f.write("line\\n")

            async def listing():
                while True:
                    try:
                        await listdir()
                        progress.release()
                    except Exception:
                        await asyncio.sleep(0)

            step = lambda: asyncio.run(listing())
        """,
    },
    "reader load of an archive": {
        "ours": """
            from vyrex.log.commands.archive import Archive

            def load(archive, unzip_dir):
                asyncio.run(Archive(archive, unzip_dir).parse_archive())
        """,
        "stdlib": """
            async def parse(archive, unzip_dir):
                with zipfile.ZipFile(archive) as z:
                    await asyncio.get_running_loop().run_in_executor(None, z.extractall, unzip_dir)
                with open(os.path.join(unzip_dir, "results.json")) as f:
                    return json.load(f)

            def load(archive, unzip_dir):
                asyncio.run(parse(archive, unzip_dir))
        """,
        "step": """
            archive = os.path.join(tmp, "nightly.zip")
            report = {"name": "nightly", "id": "nightly-1", "summary": {"passed": 1}, "tasks": []}
            with zipfile.ZipFile(archive, "w") as z:
                z.writestr("results.json", json.dumps({"report": report}))
                z.writestr("TaskLog.Task-1", "hello\\n")
            unzip_dirs = iter(range(10**9))

            def step():
                unzip_dir = os.path.join(tmp, f"unpacked-{next(unzip_dirs)}")
                os.mkdir(unzip_dir)
                load(archive, unzip_dir)
        """,
    },
}


def run_at_exit(code, workdir, args, twin):
    """One run of a scenario in `workdir`. The twin is the interpreter and its
    standard library alone: a signal that ends it is the interpreter's own rare
    crash at exit with daemon threads (seen under load), which says nothing of
    ours, so such a run is made again once, in a directory of its own."""
    for attempt in ([workdir, workdir.with_name(workdir.name + "-again")] if twin else [workdir]):
        attempt.mkdir()
        done = subprocess.run([sys.executable, "-c", code, str(attempt), *args], capture_output=True, text=True,
                              timeout=120)
        if done.returncode >= 0:
            break
    return done


def script(scenario, kind):
    parts = SCENARIOS[scenario]
    return "\n".join([PRELUDE, textwrap.dedent(parts[kind]), textwrap.dedent(parts["step"]), MAIN])


@pytest.mark.parametrize("kind", ["stdlib", "ours"])
@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_daemon_threads_inside_the_package_at_exit(scenario, kind, tmp_path):
    code = script(scenario, kind)
    for run in range(RUNS):
        done = run_at_exit(code, tmp_path / f"run-{run}", [], twin=kind == "stdlib")
        # Nothing on stderr either: the twin prints nothing there.
        assert (done.returncode, done.stdout, done.stderr) == (0, "main thread done\n", ""), (
            f"run {run}: exit status {done.returncode}\n{done.stderr[-2000:]}")


# Every way the interpreter enters the package's native code, each entered by
# daemon threads while the main thread returns after a varying moment. Python
# code that lets other threads run is put inside each entry, where a real
# program has its own: the imports of a module's initialisation, garbage with
# a finalizer that sleeps (collected at every allocation, as a collection may
# start at any), and objects whose finalizer sleeps held by what a thread
# drops. The twin enters the C code of the standard library or of a
# dependency the same way.
ENTRY_PRELUDE = """
import functools, gc, importlib, os, sys, threading, time
import xml.etree.ElementTree as ET
from types import SimpleNamespace

tmp, delay = sys.argv[1], float(sys.argv[2])
finalized = {}


class SlowFinalizer:
    def __del__(self):
        # Some bookkeeping, then a wait that lets other threads run.
        finalized[threading.get_ident()] = finalized.get(threading.get_ident(), 0) + 1
        time.sleep(0.001)


def garbage():
    cycle = SlowFinalizer()
    cycle.me = cycle


def forever(step):
    def run():
        while True:
            try:
                step()
            except Exception:
                pass
    return run
"""

ENTRY_MAIN = """
for step in steps:
    threading.Thread(target=step, daemon=True).start()
time.sleep(delay)
print("main thread done")
"""

XUNIT = '<testsuite name="s"><testcase name="a" time="1"/><testcase name="b"/></testsuite>'

ENTRY_KINDS = {
    "module initialisation": {
        "ours": """
            modules = ["vyrex.log.commands.logs", "vyrex.log.commands._liveview_core",
                       "vyrex.log.commands.archive_catalog", "vyrex.log.commands.local_viewer",
                       "vyrex.log.commands.parser.live", "vyrex.log.commands.parser.robot_reader",
                       "vyrex.log.commands.parser.xunit_reader", "vyrex.log.commands.parser.yaml_reader",
                       "vyrex.log.norik", "vyrex.log.colour", "vyrex.log.warnings"]
        """,
        "twin": """
            modules = ["aiohttp.web", "socketio", "yaml", "lxml.etree", "xml.etree.ElementTree", "logging.handlers",
                       "concurrent.futures", "zipfile", "json", "colorsys", "warnings", "unittest"]
        """,
        "entry": """
            steps = [functools.partial(importlib.import_module, name) for name in modules]
        """,
    },
    "construction of a class": {
        "ours": """
            from vyrex.log.commands.parser.live import SectionHandler as make
        """,
        "twin": """
            make = functools.partial(ET.Element, "section")
        """,
        "entry": """
            def construct():
                while True:
                    garbage()
                    make()

            gc.set_threshold(1)
            steps = [construct] * 2
        """,
    },
    "getters and methods of a class": {
        "ours": f"""
            from vyrex.log.commands.parser.xunit_reader import XunitReader
            with open(os.path.join(tmp, "xunit.xml"), "w") as f:
                f.write({XUNIT!r})
            document = XunitReader(SimpleNamespace(dir=tmp, file="f")).get_root()
        """,
        "twin": f"""
            document = ET.ElementTree(ET.fromstring({XUNIT!r}))
        """,
        "entry": """
            element = document.getroot()
            uses = [document.getroot, lambda: element.tag, lambda: element.attrib, lambda: len(element),
                    lambda: list(element), lambda: repr(element)]

            def use_all():
                for use in uses:
                    garbage()
                    use()

            gc.set_threshold(1)
            steps = [forever(use_all)] * 3
        """,
    },
    "deallocation of an instance": {
        "ours": """
            from vyrex.log.commands.parser.live import SectionHandler

            def make():
                handler = SectionHandler()
                handler.tasks = {"TaskLog.Task-1": SlowFinalizer()}
                return handler
        """,
        "twin": """
            def make():
                return ET.Element("section", {"TaskLog.Task-1": SlowFinalizer()})
        """,
        "entry": """
            steps = [forever(make)] * 3
        """,
    },
    "deallocation of a function": {
        "ours": """
            from vyrex.log.commands.archive import file_flag
            wrap = file_flag("PARSING")
        """,
        "twin": """
            wrap = functools.partial
        """,
        "entry": """
            def make():
                held = SlowFinalizer()
                return wrap(lambda self: held)

            steps = [forever(make)] * 3
        """,
    },
    "coroutine dropped unfinished": {
        "ours": """
            from vyrex.log.commands.archive import FileHandler
        """,
        "twin": """
            class FileHandler:
                def __init__(self, dir):
                    self.dir = dir

                async def listdir(self):
                    return os.listdir(self.dir)
        """,
        "entry": """
            import warnings
            warnings.simplefilter("ignore")

            def make():
                handler = FileHandler(tmp)
                handler.held = SlowFinalizer()
                handler.listdir()

            steps = [forever(make)] * 3
        """,
    },
}


def entry_script(kind, side):
    parts = ENTRY_KINDS[kind]
    return "\n".join([ENTRY_PRELUDE, textwrap.dedent(parts[side]), textwrap.dedent(parts["entry"]), ENTRY_MAIN])


@pytest.mark.parametrize("side", ["twin", "ours"])
@pytest.mark.parametrize("kind", list(ENTRY_KINDS))
def test_daemon_threads_entering_the_package_every_way_at_exit(kind, side, tmp_path):
    code = entry_script(kind, side)
    for run, delay in enumerate(2 * [0.0, 0.05, 0.1, 0.15, 0.2, 0.25]):
        done = run_at_exit(code, tmp_path / f"run-{run}", [str(delay)], twin=side == "twin")
        assert (done.returncode, done.stdout) == (0, "main thread done\n"), (
            f"run {run}, exit after {delay} s: exit status {done.returncode}\n{done.stderr[-2000:]}")
