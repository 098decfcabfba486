"""Programs that start processes while other threads log, or exit while they
do, as real programs do.

Run by the fork tests in an interpreter of their own, so that a hang shows as a
time-out there:

    python fork_scenarios.py SCENARIO KIND DIRECTORY

KIND is "tasklog" for the package's task-log handler or "stdlib" for the
standard library's own handler in the same place. A program writes its logs
into DIRECTORY and, when it has finished, prints a JSON mapping of each log's
file name to the messages it must hold, each once unless the program says
otherwise. "stalled task log" and "consolidated ..." run with the task-log
handler only: they check the task logs of forked children.
"""
import fcntl
import itertools
import json
import logging
import logging.config
import multiprocessing
import os
import resource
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


def own_stream(kind, directory, encoding):
    """A handler whose _open makes its stream its own way (CRLF line ends, an
    encoding and error handling of its own, line buffering, write-through);
    a forked child logs through it into the parent's log."""
    base = handler_class(kind)

    class OwnStream(base):
        def _open(self):
            name = (self.logfile or os.devnull) if kind == "tasklog" else self.baseFilename
            stream = open(name, self.mode, buffering=1, encoding=encoding, errors="replace", newline="\r\n")
            stream.reconfigure(write_through=True)
            return stream

    handler = OwnStream(os.path.join(directory, "own.log"))
    log = logger("vyrex.quorra.own", handler)

    def child():
        stream = handler.stream
        log.info("child %s %s %s %s \u20ac", stream.encoding, stream.errors, stream.line_buffering,
                 stream.write_through)

    log.info("parent before \u20ac")
    start_child(child)
    log.info("parent after \u20ac")
    handler.close()
    euro = "\u20ac".encode(encoding, "replace").decode(encoding)
    return {"own.log": [f"parent before {euro}", f"child {encoding} replace True True {euro}",
                        f"parent after {euro}"]}


def no_descriptor_left(kind, directory, own_open=False):
    """The process forks at its descriptor limit while its log stream holds
    text it has not written yet; the child logs one record. With `own_open`
    the handler's class opens its stream itself."""
    cls = handler_class(kind)
    if own_open:
        class OwnOpen(cls):
            def _open(self):
                name = (self.logfile or os.devnull) if kind == "tasklog" else self.baseFilename
                return open(name, self.mode, encoding=self.encoding, newline="\r\n")

        cls = OwnOpen
    handler = cls(os.path.join(directory, "limit.log"))
    log = logger("vyrex.quorra.limit", handler)
    log.info("parent before")
    handler.stream.write("unwritten\n")
    limits = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(limits[0], 256), limits[1]))
    filler = []
    try:
        while True:
            filler.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        pass
    pid = os.fork()
    if pid == 0:
        log.info("from child")
        os._exit(0)
    for fd in filler:
        os.close(fd)
    resource.setrlimit(resource.RLIMIT_NOFILE, limits)
    if os.waitpid(pid, 0)[1] != 0:
        sys.exit("the child failed")
    log.info("parent after")
    handler.close()
    if kind == "tasklog":
        return {"limit.log": ["parent before", "from child", "unwritten", "parent after"]}
    # The standard library's child writes the parent's buffered text too.
    return {"limit.log": ["parent before", "unwritten", "from child", "unwritten", "parent after"]}


def opening_subclass(kind, directory, start, encoding, console_fallback=False):
    """A handler whose _open does more than open: it notes where it runs,
    logs that it opens its file, writes a header line and, with
    `console_fallback`, gives the standard output for the null device. The
    parent logs, starts a child that prints and logs, and logs again. Returns
    the log's bytes (as Latin-1 text) and the processes that ran _open."""
    base = handler_class(kind)
    path = os.path.join(directory, "opened.log")
    log = logger("vyrex.quorra.opening")
    opened_in = []

    class Opening(base):
        def _open(self):
            name = (self.logfile or os.devnull) if kind == "tasklog" else self.baseFilename
            opened_in.append("parent" if os.getpid() == parent else "child")
            log.info("opening %s", name)
            if console_fallback and name == os.devnull:
                return sys.stdout
            stream = open(name, self.mode, encoding=self.encoding)
            stream.write("# header\n")
            return stream

    parent = os.getpid()
    handler = Opening(path, mode="w", encoding=encoding)
    handler.setFormatter(logging.Formatter("%(message)s"))
    log.addHandler(handler)

    def child():
        print("child print")
        log.info("from child")
        print(f"_open ran in {opened_in}", flush=True)

    log.info("parent before")
    if start == "os.fork":
        pid = os.fork()
        if pid == 0:
            try:
                child()
            finally:
                os._exit(0)
        os.waitpid(pid, 0)
    else:
        start_child(child)
    log.info("parent after")
    handler.close()
    with open(path, "rb") as f:
        return {"log": f.read().decode("latin-1"), "_open ran in": opened_in}


def console_stream(kind, directory):
    """The handler's _open gives the standard output, which it does not own. A
    forked child prints around a record and exits as programs do, through the
    exit hooks, where the logging package closes the handler."""
    base = handler_class(kind)

    class Console(base):
        def _open(self):
            return sys.stdout

    handler = Console(None if kind == "tasklog" else os.devnull)
    handler.setFormatter(logging.Formatter("%(message)s"))
    log = logger("vyrex.quorra.console", handler)
    log.info("parent before")
    pid = os.fork()
    if pid == 0:
        print("child print 1")
        log.info("from child")
        print("child print 2")
        sys.exit()
    os.waitpid(pid, 0)
    log.info("parent after")
    return {}


def consolidated(kind, directory, mode):
    """Two consolidating children, one after the other, with records of the
    parent before, between and after them."""
    from vyrex.log.norik import TaskLogHandler
    assert kind == "tasklog", "the standard library's handlers have no forked-child logs"
    path = os.path.join(directory, "TaskLog.main")
    with open(path, "w") as out:
        out.write("earlier line\n")
    handler = TaskLogHandler(path, mode)
    for name in ("vyrex.quorra.child", "vyrex.log.norik"):
        logger(name).handlers[:] = [handler]
    log = logging.getLogger("vyrex.quorra.child")
    handler.enableForked(True)
    expected = ["earlier line"] if "a" in mode else []
    for round_ in range(2):
        log.info(f"parent {round_}")
        process = fork.Process(target=lambda: [log.info(f"child {round_}.{n}") for n in range(5)])
        process.start()
        process.join()
        if process.exitcode != 0:
            sys.exit(f"the child ended with {process.exitcode}")
        child_log = f"{path}:pid-{process.pid}"
        expected += [f"parent {round_}", f">>>> Begin child log {child_log}",
                     *(f"child {round_}.{n}" for n in range(5)), f"<<<< End child log {child_log}"]
    log.info("parent after")
    handler.disableForked()
    handler.close()
    return {"TaskLog.main": expected + ["parent after"]}


def exit_while_threads_log(kind, directory, threads):
    """Daemon threads log without a pause while the main thread returns. Some
    exit work runs after the logging package's shutdown (a hook registered
    before logging was imported, here a short wait), and the threads go on
    logging meanwhile. Prints nothing to check: the test reads the log."""
    import atexit
    import time

    handler = handler_class(kind)(os.path.join(directory, "exit.log"))
    log = logger("vyrex.quorra.exit", handler)
    atexit.unregister(logging.shutdown)
    atexit.register(time.sleep, 0.05)
    atexit.register(logging.shutdown)
    started = threading.Barrier(threads + 1)

    def run(number):
        started.wait()
        for n in itertools.count():
            log.info(f"thread {number} record {n}")
            if n % 10 == 9:
                time.sleep(0.0005)

    for number in range(threads):
        threading.Thread(target=run, args=(number,), daemon=True).start()
    started.wait()
    return {}


SCENARIOS = {
    "dictConfig": lambda kind, directory: reconfigured(kind, directory, "dictConfig"),
    "fileConfig": lambda kind, directory: reconfigured(kind, directory, "fileConfig"),
    "nested": nested,
    "forking formatter": forking_formatter,
    "stalled writer": stalled_writer,
    "stalled task log": stalled_task_log,
    "own stream latin-1": lambda kind, directory: own_stream(kind, directory, "latin-1"),
    "own stream utf-16": lambda kind, directory: own_stream(kind, directory, "utf-16"),
    "no descriptor left": no_descriptor_left,
    "no descriptor left, own _open": lambda kind, directory: no_descriptor_left(kind, directory, own_open=True),
    **{f"opening subclass, {start}, {encoding}": (
        lambda kind, directory, start=start, encoding=encoding: opening_subclass(kind, directory, start, encoding))
       for start in ("os.fork", "multiprocessing") for encoding in ("utf-8", "utf-8-sig", "utf-16")},
    **{f"console fallback, {start}": (
        lambda kind, directory, start=start: opening_subclass(kind, directory, start, "utf-8", console_fallback=True))
       for start in ("os.fork", "multiprocessing")},
    "console stream": console_stream,
    "consolidated a": lambda kind, directory: consolidated(kind, directory, "a"),
    "consolidated w": lambda kind, directory: consolidated(kind, directory, "w"),
    "exit while 1 thread logs": lambda kind, directory: exit_while_threads_log(kind, directory, 1),
    "exit while 4 threads log": lambda kind, directory: exit_while_threads_log(kind, directory, 4),
}

if __name__ == "__main__":
    scenario, kind, directory = sys.argv[1:]
    print(json.dumps(SCENARIOS[scenario](kind, directory)))
