"""Jobs for the tests of the xUnit reader's process pool. Its workers import
this module by name: they take the import path of the process that submits."""
import os
import signal
import time


class JobError(Exception):
    pass


def echo(value):
    return value


def ids():
    return os.getpid(), os.getppid()


def fail(*args):
    raise JobError(*args)


def unpicklable():
    return lambda: None


def exit_with(code):
    os._exit(code)


def kill_self():
    os.kill(os.getpid(), signal.SIGKILL)


def kill_server():
    os.kill(os.getppid(), signal.SIGKILL)
    os._exit(0)


def block(path):
    """Stands in for a load that takes long: says that it runs (with its pid),
    waits, and leaves a trace if it is ever allowed to finish."""
    started = f"{path}.started"
    with open(started + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(started + ".tmp", started)
    time.sleep(60)
    open(f"{path}.finished", "w").close()
