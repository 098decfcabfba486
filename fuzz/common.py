"""Shared parts of the fuzzing harnesses: running a harness under atheris,
building job archives from fuzzed bytes, and telling the errors that crafted
input may cause from the faults it must never cause.

A harness raises (and so leaves a crash file behind) only for a fault: an
exception of a kind that the operation never raises for bad input (an
interpreter-internal error, a C++ failure surfacing as RuntimeError, a
recursion or memory error), a result that disagrees with a plain reference,
or a process that crashes, hangs or outgrows its memory limit, which
libFuzzer itself reports.
"""
import asyncio
import logging
import os
import struct
import sys
import tempfile
import types
import zlib

import atheris

# The Python layers the harnesses drive give the coverage feedback (the
# extension modules run uninstrumented); instrumenting only these keeps the
# start quick.
with atheris.instrument_imports(include=["zipfile", "json", "yaml", "xml", "vyrex"]):
    import json  # noqa: F401
    import zipfile
    import xml.etree.ElementTree  # noqa: F401
    import yaml
    import vyrex.log.commands.parser  # noqa: F401
    import vyrex.log.commands.archive  # noqa: F401

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for helpers in ("archive", "base_reader", "yaml_reader", "purgana_reader", "robot_reader", "xml_reader", "xunit_reader", "log"):
    sys.path.insert(0, os.path.join(REPO, "tests", helpers))

# Failures that crafted input may cause: the interpreter's own errors of
# reading, decoding and looking up (a damaged deflated member raises
# zlib.error, as the standard library's zip layer does), and the readers' and
# views' own messages (raised as plain Exception).
EXPECTED = (OSError, ValueError, LookupError, TypeError, AttributeError, ArithmeticError, zipfile.BadZipFile,
            EOFError, NotImplementedError, SyntaxError, yaml.YAMLError, zlib.error)
# Never expected, whatever the input.
FAULTS = (SystemError, RecursionError, MemoryError, AssertionError)


class Fault(Exception):
    """An input made the code under test misbehave."""


def zip_refusal(error):
    """The zip layer's own refusal of an encrypted member, which it raises as RuntimeError."""
    return type(error) is RuntimeError and "password required" in str(error)


def check_error(error, what):
    if zip_refusal(error):
        return
    if isinstance(error, FAULTS) or not (type(error) is Exception or isinstance(error, EXPECTED)):
        raise Fault(f"{what} raised {type(error).__name__}: {error}") from error


# A reader that fails hands the archive on to the next reader; besides the
# errors above, two failures are a reader's own answer to crafted input there:
# the xUnit reader's assertion on an element out of place, and the depth limit
# of the interpreter's parsers on a document nested too deep.
READER_OWN = {"xunit.xml": (AssertionError, RecursionError)}
PARSER_DEPTH = (RecursionError,)


def check_reader_failure(message, error):
    """A failure that parse_archive logged before it tried the next reader."""
    file_name = message.rpartition(": ")[2]
    if not isinstance(error, READER_OWN.get(file_name, PARSER_DEPTH)):
        check_error(error, message)


def run(coro):
    return asyncio.run(coro)


class ReaderFailures(logging.Handler):
    """Collects the errors of the readers that parse_archive tried and logged."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.errors = []

    def emit(self, record):
        if record.exc_info and record.exc_info[1] is not None:
            self.errors.append((record.getMessage(), record.exc_info[1]))


def watch_reader_failures():
    from vyrex.log.commands import archive as archive_module
    handler = ReaderFailures()
    archive_module.logger.addHandler(handler)
    archive_module.logger.setLevel(logging.DEBUG)
    archive_module.logger.propagate = False
    return handler


WORK = tempfile.mkdtemp(prefix="vyrex-fuzz-")


def write_zip(members, name="job.zip"):
    path = os.path.join(WORK, name)
    with zipfile.ZipFile(path, "w") as zf:
        for member, content in members.items():
            zf.writestr(member, content)
    return path


TASK_LOG = "".join(
    f"{n}: hostA: 2024-01-02T03:04:0{n % 10}: %SCRIPT-6-INFO: %[pid=7][pname=MainProcess]: {text}\n"
    for n, text in enumerate(["start", "+++ R1: executing command 'show clock' +++", "done",
                              "+++ R2: config +++", "body", "+++ R3: ping +++"])) + "Target IP address: 10.0.0.1\nend\n"


def _size_class(n):
    if n <= 0:
        return 0
    if n == 1:
        return 1
    if n < 4:
        return 2
    if n < 16:
        return 3
    if n < 64:
        return 4
    return 5


# Coverage for what an input made the code under test do. The readers and
# scans are C++ that libFuzzer does not see into, so inputs that reach a new
# reader, or new numbers of sections, executions, lines or errors, would look
# alike to it. Every kind of count gets its own instrumented copy of the
# branches above (each copy has counters of its own), so an input that gives
# a count of a new size is kept in the corpus and mutated further.
COUNTS = ("sections", "executions", "lines", "text", "errors", "failures")
_COUNTERS = {kind: atheris.instrument_func(types.FunctionType(_size_class.__code__, globals(), f"{kind}_size"))
             for kind in COUNTS}


@atheris.instrument_func
def _reader_reached(name):
    if name == "YamlResultParser":
        return 1
    if name == "VeltaXMLResultParser":
        return 2
    if name == "XunitReader":
        return 3
    if name == "RobotReader":
        return 4
    if name == "PurganaReader":
        return 5
    if name == "RawReader":
        return 6
    return 0


def outcome(reader=None, **counts):
    if reader is not None:
        _reader_reached(reader)
    for kind, n in counts.items():
        _COUNTERS[kind](n)


async def exercise_results(archive, limit=20):
    """Reads what a viewer reads of a parsed archive: overview, tasks and the
    logs and executions of the first sections."""
    reader = archive.results
    for call in (reader.get_overview, reader.get_task_names):
        try:
            call()
        except Exception as error:  # noqa: BLE001 - judged below
            check_error(error, call.__name__)
    sections = getattr(reader, "sections_dict", None) or {}
    outcome(type(reader).__name__, sections=len(sections))
    errors = 0
    for key in list(sections)[:limit]:
        section = reader.get_section(key)
        for read in (lambda: section.read_log_lines(), lambda: section.read_log_lines(offset=1, limit=3),
                     lambda: section.read_logs(), lambda: section.read_logs(offset=5, limit=7),
                     lambda: section.all_executions()):
            try:
                answer = await read()
            except Exception as error:  # noqa: BLE001 - judged below
                check_error(error, "section read")
                errors += 1
                continue
            if isinstance(answer, list):
                outcome(executions=len(answer))
            elif isinstance(answer, dict) and isinstance(answer.get("count"), int):
                outcome(lines=answer["count"], text=len(answer.get("file_content") or ""))
    outcome(errors=errors)


def parse_members(members, failures):
    """parse_archive on a zip of `members`; then what the viewer reads."""
    from vyrex.log.commands.archive import Archive
    path = write_zip(members)

    async def go():
        archive = Archive(path)
        try:
            try:
                await archive.parse_archive()
            except Exception as error:  # noqa: BLE001 - judged below
                if not (type(error) is Exception and "could not be parsed" in str(error)):
                    check_error(error, "parse_archive")
                return
            await exercise_results(archive)
        finally:
            await archive.__aexit__(None, None, None)

    failures.errors.clear()
    run(go())
    outcome(failures=len(failures.errors))
    for message, error in failures.errors:
        check_reader_failure(message, error)


# Nesting far deeper than an input's length allows (a walk that recurses once
# per level may run out of stack only tens of thousands of levels down): an
# input that starts with NEST is a compact form,
#     NEST, levels (2 bytes), len(open) (1 byte), open, len(close) (1 byte), close, document,
# whose document gets `open` repeated `levels` times and then `close` as often
# in place of its first DEPTH mark. Mutations of the levels, the units and the
# document nest every part of a document in every way.
NEST = b"\x00nest:"
DEPTH = b"@DEPTH@"


def nested(data):
    """The document an input stands for: itself, or its compact form expanded."""
    if not data.startswith(NEST):
        return data
    rest = data[len(NEST):]
    if len(rest) < 3:
        return data
    levels, = struct.unpack("<H", rest[:2])
    open_size = rest[2]
    open_unit = rest[3:3 + open_size]
    rest = rest[3 + open_size:]
    if not rest:
        return data
    close_unit = rest[1:1 + rest[0]]
    document = rest[1 + rest[0]:]
    return document.replace(DEPTH, open_unit * levels + close_unit * levels, 1)


def nest(document, open_unit, close_unit, levels=30_000):
    """The compact form of `document` (bytes holding DEPTH) nested `levels` deep."""
    return (NEST + struct.pack("<H", levels) + bytes([len(open_unit)]) + open_unit + bytes([len(close_unit)])
            + close_unit + document)


def reader_harness(file_name, with_task_log=True):
    """A harness that puts the fuzzed bytes (see `nested`) into a zip as `file_name`."""
    failures = watch_reader_failures()

    def test_one_input(data):
        members = {file_name: nested(data)}
        if with_task_log and file_name != "TaskLog.Task-1":
            members["TaskLog.Task-1"] = TASK_LOG
        parse_members(members, failures)

    return test_one_input


def same_both_ways(data):
    """results.json read straight from its bytes and through json.load: the same outcome."""
    from json_both_ways import differences, read_both_ways
    fast, usual, _ = read_both_ways(data)
    # The usual read goes through a wrapper of json.load, one call deeper: where
    # the nesting meets the recursion limit differs by that level, and so does
    # the kind of container its message names.
    if all(outcome["error"] and outcome["error"][0] is RecursionError for outcome in (fast, usual)):
        fast["error"] = usual["error"]
    found = differences(fast, usual)
    if found:
        raise Fault("results.json read two ways differs:\n" + "\n".join(found[:20]))


def main(test_one_input):
    """Runs a harness under atheris with the command line's libFuzzer options."""
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
