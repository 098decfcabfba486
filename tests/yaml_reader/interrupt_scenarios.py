"""A program that interrupts the native reader while it builds the records of a
results.json, run by test_native_reader_interrupts.py in a process of its own.

    interrupt_scenarios.py WAY ENTRY SIGNAL DIRECTORY
    interrupt_scenarios.py exit WAY DIRECTORY

WAY is "direct" (the reader as it is) or "usual" (json.load wrapped, so the
reader loads the document with it and walks it: the oracle); ENTRY is "reader"
(YamlResultParser.parse) or "archive" (Archive.parse_archive on a zip); SIGNAL
is "SIGINT" (the default handler) or "SIGTERM" (a handler that calls
sys.exit(3)). The signal comes while the records of the third task are built:
when the build asks os.path.dirname for that task's script. With
"SIGINT-from-outside", another process sends SIGINT a moment after the build
reaches the first task of a larger job, while the build runs its own code. The program runs
a plain event loop and prints one JSON line: how the run ended and how many
times results.json was opened for reading by Python (the usual load opens it;
the direct read reads its bytes itself).

With "exit", a daemon thread parses a job of a small task and a large one, and
the interpreter exits as soon as the build reaches the first task's script.
"""
import asyncio
import json
import os
import posixpath
import signal
import subprocess
import sys
import zipfile
from pathlib import Path
from types import SimpleNamespace

from native_docs import plugin, processor, report, section, task
from vyrex.log.commands.archive import Archive
from vyrex.log.commands.parser.yaml_reader import YamlResultParser

TASKS = 6
SIGNALLED_SCRIPT = "/suite/check_3.py"


def document(sections=5):
    tasks = [task(id=f"T{t}", name=f"check_{t}", testscript=f"/suite/check_{t}.py",
                  processors={"pre": [processor(f"snap{t}", logs={"file": f"TaskLog.T{t}"})]},
                  sections=[section(f"s{t}.{s}", sections=[section(f"tc{t}.{s}.{c}", type="TestCase")
                                                            for c in range(20)])
                            for s in range(sections)])
             for t in range(1, TASKS + 1)]
    return json.dumps({"report": report(plugins={"pre": [plugin("clean", sections=[section("wipe")])]},
                                        tasks=tasks)})


def count_reads(opened):
    def hook(event, args):
        if event == "open" and isinstance(args[0], str) and os.path.basename(args[0]) == "results.json":
            mode = args[1] or "r"
            if not set(mode) & set("wax+"):
                opened.append(args[0])
    sys.addaudithook(hook)


def signal_at_the_third_task(signum):
    def profile(frame, event, arg):
        if event == "call" and frame.f_code is posixpath.dirname.__code__ and \
                frame.f_locals.get("p") == SIGNALLED_SCRIPT:
            sys.setprofile(None)
            os.kill(os.getpid(), signum)
    return profile


def signal_from_outside_after_the_first_task():
    def profile(frame, event, arg):
        if event == "call" and frame.f_code is posixpath.dirname.__code__ and \
                frame.f_locals.get("p") == "/suite/check_1.py":
            sys.setprofile(None)
            subprocess.Popen(["sh", "-c", f"sleep 0.05; kill -INT {os.getpid()}"])
    return profile


SECTIONS = 5


async def through_the_reader(directory):
    (directory / "results.json").write_text(document(SECTIONS))
    reader = YamlResultParser(SimpleNamespace(dir=directory, file=directory / "job.zip"))
    await reader.parse()


async def through_the_archive(directory):
    zip_path = directory / "job.zip"
    with zipfile.ZipFile(zip_path, "w") as z:
        z.writestr("results.json", document(SECTIONS))
    archive = Archive(zip_path, unzip_dir=directory)
    await archive.parse_archive()


def main(way, entry, signame, directory):
    directory = Path(directory)
    directory.mkdir()
    if way == "usual":
        load = json.load
        json.load = lambda fp, *args, **kwargs: load(fp, *args, **kwargs)
    global SECTIONS
    outside = signame == "SIGINT-from-outside"
    if outside:
        SECTIONS, signame = 1500, "SIGINT"
    signum = getattr(signal, signame)
    if signum == signal.SIGTERM:
        signal.signal(signal.SIGTERM, lambda *args: sys.exit(3))
    opened = []
    count_reads(opened)
    run = through_the_reader if entry == "reader" else through_the_archive
    loop = asyncio.new_event_loop()
    try:
        sys.setprofile(signal_from_outside_after_the_first_task() if outside else signal_at_the_third_task(signum))
        loop.run_until_complete(run(directory))
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except SystemExit as e:
        outcome = f"SystemExit({e.code})"
    finally:
        sys.setprofile(None)
    print(json.dumps({"outcome": outcome, "reads": len(opened)}), flush=True)


def exit_during_the_build(way, directory):
    """The interpreter exits while a daemon thread's parse builds the records,
    about when it waits for a large task's tree: the process ends cleanly."""
    import threading
    directory = Path(directory)
    directory.mkdir()
    small = task(id="T1", name="check_1", testscript="/suite/check_1.py", sections=[section("setup")])
    large = task(id="T2", name="check_2", testscript="/suite/check_2.py",
                 sections=[section(f"s{s}", sections=[section(f"tc{s}.{c}", type="TestCase") for c in range(100)])
                           for s in range(300)])
    (directory / "results.json").write_text(json.dumps({"report": report(tasks=[small, large])}))
    if way == "usual":
        load = json.load
        json.load = lambda fp, *args, **kwargs: load(fp, *args, **kwargs)
    building = threading.Event()

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is posixpath.dirname.__code__ and \
                frame.f_locals.get("p") == "/suite/check_1.py":
            building.set()

    def parse():
        sys.setprofile(profile)
        reader = YamlResultParser(SimpleNamespace(dir=directory, file=directory / "job.zip"))
        asyncio.run(reader.parse())

    threading.Thread(target=parse, daemon=True).start()
    building.wait(60)
    print(json.dumps({"outcome": "exited while building" if building.is_set() else "never built"}), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "exit":
        exit_during_the_build(*sys.argv[2:])
    else:
        main(*sys.argv[1:])
