"""Jobs for the tests of the xUnit reader's process pool, and what the tests'
scripts ask of processes. Its workers import this module by name: they take
the import path of the process that submits."""
import os
import signal
import time
from pathlib import Path


class JobError(Exception):
    pass


def echo(value):
    return value


def ids():
    return os.getpid(), os.getppid()


def fail(*args):
    raise JobError(*args)


def read_files(*args, tag):
    """Each file given as its name and what is left of it; other arguments as they are."""
    return [[a.name, a.read()] if hasattr(a, "read") else a for a in args] + [tag]


def unpicklable():
    return lambda: None


def exit_with(code):
    os._exit(code)


def kill_self():
    os.kill(os.getpid(), signal.SIGKILL)


def kill_server():
    os.kill(os.getppid(), signal.SIGKILL)
    os._exit(0)


def block(file, seconds=60):
    """Stands in for a load that takes long: says that it runs (with its pid)
    beside the file it was given (an open file, or a path), waits, and leaves a
    trace if it is ever allowed to finish."""
    path = getattr(file, "name", file)
    started = f"{path}.started"
    with open(started + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(started + ".tmp", started)
    time.sleep(seconds)
    open(f"{path}.finished", "w").close()


def signal_state():
    """The signals blocked in this process, and those it ignores."""
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    ignored = [s for s in signal.valid_signals() if signal.getsignal(s) == signal.SIG_IGN]
    return sorted(int(s) for s in blocked), sorted(int(s) for s in ignored)


def running(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return stat.rpartition(")")[2].split()[0] not in ("Z", "X")


def children_of(pid, ended=False):
    """The processes whose parent is `pid` and that have not ended; with
    `ended`, those that have ended and wait to be reaped (zombies) too."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rpartition(")")[2].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[1]) == pid and (ended or fields[0] not in ("Z", "X")):
            found.append(int(entry.name))
    return sorted(found)


def reaped(pid):
    """Whether `pid` is gone altogether: ended and reaped (a zombie is not)."""
    return not Path(f"/proc/{pid}").exists()


def parent_of(pid):
    """The parent of the process `pid`."""
    return int(Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[1])


def credentials():
    """The user and group ids (real, effective, saved) and the supplementary groups of this process."""
    return [list(os.getresuid()), list(os.getresgid()), sorted(os.getgroups())]


def read_text(path):
    return Path(path).read_text()


def tasks_of(uid):
    """How many tasks (threads of every process) the user `uid` runs."""
    count = 0
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = dict(line.split(":", 1) for line in (entry / "status").read_text().splitlines())
        except (FileNotFoundError, ProcessLookupError, ValueError):
            continue
        if int(fields["Uid"].split()[0]) == uid:
            count += int(fields["Threads"])
    return count


def given(data, file):
    """A load that returns `data`, whatever its file holds."""
    return data
