"""The logging side's formatting: records with fuzzed messages, arguments,
levels, names and exception texts through every line format.

Formatting may fail only as the interpreter's %-formatting of the message
fails; a one-line message makes one line.
"""
import logging
import re
import sys

import atheris

import common
from common import Fault, check_error, main
from logside import make_record

FORMATTERS = None
HUGE_FIELD = re.compile(r"%[^%a-zA-Z]*(\*|[0-9]{5})")
NAME_CHARACTERS = "abcdefghijklmnopqrstuvwxyz._-0123456789"


def formatters():
    global FORMATTERS
    if FORMATTERS is None:
        from vyrex.log import norik
        FORMATTERS = [norik.TaskLogFormatter(), norik.ScreenFormatter(), norik.ColouredScreenFormatter(),
                      norik.ColouredTaskLogFormatter()]
    return FORMATTERS


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    level = fdp.ConsumeIntInRange(0, 60)
    # Logger names come from code, not from outside: dotted words.
    name = "".join(NAME_CHARACTERS[b % len(NAME_CHARACTERS)] for b in fdp.ConsumeBytes(12)) or "vyrex"
    message = fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 200))
    args = tuple(fdp.ConsumeUnicodeNoSurrogates(8) for _ in range(fdp.ConsumeIntInRange(0, 3)))
    if fdp.ConsumeBool():
        args = (fdp.ConsumeInt(8),) + args
    exc_info = None
    if fdp.ConsumeBool():
        try:
            raise ValueError(fdp.ConsumeUnicodeNoSurrogates(40))
        except ValueError:
            exc_info = sys.exc_info()
    extra = {}
    if fdp.ConsumeBool():
        extra["colour"] = fdp.ConsumeUnicodeNoSurrogates(8)
    if args and HUGE_FIELD.search(message):
        # The interpreter builds a field as wide as it is told, gigabytes if
        # need be: that tests the memory limit, not the formatters.
        return
    try:
        expected_message = message % args if args else message
    except Exception:  # noqa: BLE001 - the message cannot be made: formatting must fail too
        expected_message = None
    for formatter in formatters():
        record = make_record(message, name=name, level=level, args=args, exc_info=exc_info, **extra)
        try:
            line = formatter.format(record)
        except Exception as error:  # noqa: BLE001 - judged below
            check_error(error, type(formatter).__name__)
            if expected_message is not None and "colour" not in extra:
                raise Fault(f"{type(formatter).__name__} failed on a message that formats: {error!r}") from error
            continue
        if expected_message is None:
            raise Fault(f"{type(formatter).__name__} formatted a message the interpreter cannot: {line!r}")
        common.outcome(lines=len(line.splitlines()), text=len(line))
        if exc_info is None and expected_message.splitlines() in ([], [expected_message]) and len(line.splitlines()) > 1:
            raise Fault(f"{type(formatter).__name__} split a one-line message: {line!r}")


if __name__ == "__main__":
    logging.raiseExceptions = False
    main(test_one_input)
