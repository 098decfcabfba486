"""Programs that start processes while other threads log, as real programs do.

Run by the fork tests in an interpreter of their own, so that a hang shows as a
time-out there:

    python fork_scenarios.py SCENARIO KIND DIRECTORY

KIND is "tasklog" for the package's task-log handler or "stdlib" for the
standard library's own handler in the same place. A program writes its logs
into DIRECTORY and, when it has finished, prints a JSON mapping of each log's
file name to the messages it must hold, each once. "stalled task log" runs with
the task-log handler only: it checks the task logs of forked children.
"""
import fcntl
import json
import logging
import logging.config
import multiprocessing
import os
import sys
import termios
import threading

fork = multiprocessing.get_context("fork")
# Whether the threads meet inside a fork depends on timing and on the order of
# the handlers in memory: many forks, with handlers made anew every round.
ROUNDS, FORKS = 6, 30


def start_child(target=lambda: None, *args):
    process = fork.Process(target=target, args=args)
    process.start()
    # Another thread starting a process may reap this child first: the join
    # then returns early, and the next one reads the exit code it kept.
    while process.exitcode is None:
        process.join()
    if process.exitcode != 0:
        sys.exit(f"a child ended with {process.exitcode}")


def handler_class(kind):
    if kind == "tasklog":
        from vyrex.log.norik import TaskLogHandler
        return TaskLogHandler
    return logging.FileHandler


def formatter_class(kind):
    if kind == "tasklog":
        from vyrex.log.norik import TaskLogFormatter
        return TaskLogFormatter
    return logging.Formatter


def logger(name, *handlers):
    log = logging.getLogger(name)
    log.setLevel(logging.INFO)
    log.propagate = False
    for handler in handlers:
        log.addHandler(handler)
    return log


class Logging(threading.Thread):
    """Logs `count` numbered messages, or until told to stop; `sent` holds them."""

    def __init__(self, log, text, count=None):
        super().__init__(daemon=True)
        self.log, self.text, self.count = log, text, count
        self.sent, self.stop = [], threading.Event()

    def run(self):
        n = 0
        while not self.stop.is_set() and n != self.count:
            message = f"{self.text} {n}"
            self.log.info(message)
            self.sent.append(message)
            n += 1

    def finish(self):
        if self.count is None:
            self.stop.set()
        self.join()
        return self.sent


def reconfigured(kind, directory, how):
    """A thread configures logging again and again, three handlers each time,
    while the main thread forks."""
    names = [f"config{n}.log" for n in range(3)]
    cls = "vyrex.log.norik.TaskLogHandler" if kind == "tasklog" else "logging.FileHandler"
    if how == "dictConfig":
        argument = "logfile" if kind == "tasklog" else "filename"
        config = {"version": 1, "disable_existing_loggers": False,
                  "handlers": {name: {"class": cls, argument: os.path.join(directory, name)} for name in names},
                  "loggers": {"vyrex.quorra.config": {"handlers": names, "level": "INFO", "propagate": False}}}
        configure = lambda: logging.config.dictConfig(config)  # noqa: E731
    else:
        ini = os.path.join(directory, "logging.ini")
        keys = ",".join(f"log{n}" for n in range(len(names)))
        with open(ini, "w") as out:
            out.write(f"[loggers]\nkeys=root,config\n[handlers]\nkeys={keys}\n[formatters]\nkeys=\n"
                      "[logger_root]\nhandlers=\n"
                      f"[logger_config]\nqualname=vyrex.quorra.config\nlevel=INFO\nhandlers={keys}\npropagate=0\n")
            for n, name in enumerate(names):
                out.write(f"[handler_log{n}]\nclass={cls}\nargs=({os.path.join(directory, name)!r},)\n")
        configure = lambda: logging.config.fileConfig(ini, disable_existing_loggers=False)  # noqa: E731
    stop, sent = threading.Event(), []

    def reconfigure():
        while not stop.is_set():
            configure()
            message = f"configured {len(sent)}"
            logging.getLogger("vyrex.quorra.config").info(message)
            sent.append(message)

    thread = threading.Thread(target=reconfigure, daemon=True)
    thread.start()
    for _ in range(ROUNDS * FORKS):
        start_child()
    stop.set()
    thread.join()
    logging.shutdown()
    return dict.fromkeys(names, sent)


def nested(kind, directory):
    """A formatter of one handler logs to a logger of another handler; two
    threads log, one through each, while the main thread forks."""
    base = formatter_class(kind)
    expected = {}
    for round_ in range(ROUNDS):
        inner_name = f"vyrex.quorra.inner{round_}"

        class Nesting(base):
            def format(self, record):
                logging.getLogger(inner_name).info("inner of %s", record.getMessage())
                return super().format(record)

        outer_handler = handler_class(kind)(os.path.join(directory, f"outer{round_}.log"))
        outer_handler.setFormatter(Nesting())
        inner_handler = handler_class(kind)(os.path.join(directory, f"inner{round_}.log"))
        outer = Logging(logger(f"vyrex.quorra.outer{round_}", outer_handler), "outer")
        inner = Logging(logger(inner_name, inner_handler), "inner")
        outer.start()
        inner.start()
        for _ in range(FORKS):
            start_child()
        outer_sent, inner_sent = outer.finish(), inner.finish()
        outer_handler.close()
        inner_handler.close()
        expected[f"outer{round_}.log"] = outer_sent
        expected[f"inner{round_}.log"] = inner_sent + [f"inner of {m}" for m in outer_sent]
    return expected


def forking_formatter(kind, directory):
    """Formatters start a process every few records while the main thread
    starts processes too; four handlers on one logger."""
    base = formatter_class(kind)

    class Forking(base):
        formatted = 0

        def format(self, record):
            self.formatted += 1
            if self.formatted % 4 == 0:
                start_child()
            return super().format(record)

    expected = {}
    for round_ in range(ROUNDS):
        names = [f"{round_}-{n}.log" for n in range(4)]
        handlers = [handler_class(kind)(os.path.join(directory, name)) for name in names]
        handlers[0].setFormatter(Forking())
        handlers[2].setFormatter(Forking())
        writer = Logging(logger(f"vyrex.quorra.forking{round_}", *handlers), "record", count=FORKS * 2)
        writer.start()
        while writer.is_alive():
            start_child()
        sent = writer.finish()
        for handler in handlers:
            handler.close()
        expected.update(dict.fromkeys(names, sent))
    return expected


def pipe_bytes(fd):
    buf = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, buf)
    return int.from_bytes(buf, sys.byteorder)


def read_to_end(fd, path):
    with open(path, "wb") as out:
        while chunk := os.read(fd, 65536):
            out.write(chunk)


def stalled_writer(kind, directory):
    """A thread's write to a full pipe blocks; the main thread then starts the
    pipe's reader as a forked process."""
    expected = {}
    for round_ in range(3):
        r, w = os.pipe()
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
        capacity = fcntl.fcntl(w, fcntl.F_GETPIPE_SZ)
        stream = os.fdopen(w, "w")
        if kind == "tasklog":
            handler = handler_class(kind)(None)
            handler.setStream(stream).close()
        else:
            handler = logging.StreamHandler(stream)
        # A record longer than the pipe holds: the pipe is full only while a
        # write waits in the middle.
        writer = Logging(logger(f"vyrex.quorra.pipe{round_}", handler), "x" * 2 * capacity, count=10)
        writer.start()
        while pipe_bytes(r) < capacity:
            threading.Event().wait(0.001)

        def reader(name=f"pipe{round_}.log"):
            os.close(w)  # the child's copy of the write end, so that the read ends
            read_to_end(r, os.path.join(directory, name))

        process = fork.Process(target=reader)
        process.start()
        os.close(r)
        expected[f"pipe{round_}.log"] = writer.finish()
        handler.close()
        stream.close()
        process.join()
        if process.exitcode != 0:
            sys.exit(f"the reader ended with {process.exitcode}")
    return expected


def stalled_task_log(kind, directory):
    """A thread's write to the task log itself stalls (the log is a named pipe
    that is full); the main thread then starts a child that logs, in each kind
    of fork block and outside any, and only then reads the pipe."""
    from vyrex.log.norik import TaskLogHandler
    assert kind == "tasklog", "the standard library's handlers have no forked-child logs"
    expected = {}
    for round_, block in enumerate(["none", "next_fork_logfile", "consolidate"]):
        fifo = os.path.join(directory, f"TaskLog.{round_}")
        os.mkfifo(fifo)
        r = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(r, True)
        handler = TaskLogHandler(fifo)
        fcntl.fcntl(r, fcntl.F_SETPIPE_SZ, 4096)
        capacity = fcntl.fcntl(r, fcntl.F_GETPIPE_SZ)
        for name in ("vyrex.quorra.child", "vyrex.log.norik"):
            logger(name).handlers[:] = [handler]
        # Two records of more than half the pipe: the second waits, whole,
        # for room (a pipe takes a write of this size at once or not at all,
        # so the child's records cannot fall inside it).
        writer = Logging(logger(f"vyrex.quorra.fifo{round_}", handler), "x" * (capacity // 2), count=2)
        writer.start()
        while pipe_bytes(r) < capacity // 2:
            threading.Event().wait(0.001)
        child_says = lambda: logging.getLogger("vyrex.quorra.child").info("from child")  # noqa: E731
        if block == "consolidate":
            with handler.consolidate_next_forked_logfile():
                process = fork.Process(target=child_says)
                process.start()
            child_log = f"{fifo}:pid-{process.pid}"
            from_child = [f">>>> Begin child log {child_log}", "from child", f"<<<< End child log {child_log}"]
        elif block == "next_fork_logfile":
            with handler.next_fork_logfile(f"child{round_}.log"):
                process = fork.Process(target=child_says)
                process.start()
            from_child = [f"Forked process {process.pid} started, log: child{round_}.log"]
            expected[f"child{round_}.log"] = ["from child"]
        else:
            process = fork.Process(target=child_says)
            process.start()
            from_child = ["from child"]
        drain = threading.Thread(target=read_to_end, args=(r, os.path.join(directory, f"drained{round_}.log")))
        drain.start()
        process.join()
        if process.exitcode != 0:
            sys.exit(f"the child ended with {process.exitcode}")
        expected[f"drained{round_}.log"] = writer.finish() + from_child
        handler.close()
        drain.join()
        os.close(r)
    return expected


SCENARIOS = {
    "dictConfig": lambda kind, directory: reconfigured(kind, directory, "dictConfig"),
    "fileConfig": lambda kind, directory: reconfigured(kind, directory, "fileConfig"),
    "nested": nested,
    "forking formatter": forking_formatter,
    "stalled writer": stalled_writer,
    "stalled task log": stalled_task_log,
}

if __name__ == "__main__":
    scenario, kind, directory = sys.argv[1:]
    print(json.dumps(SCENARIOS[scenario](kind, directory)))
