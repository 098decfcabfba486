"""Task-log reads with fuzzed offsets, sizes and page bounds.

Input: five little-endian 64-bit numbers (log_start, log_size, offset, limit,
line_offset), then the bytes of the log. Reads of one-byte text are compared
with a plain text-file reading of the same slice; every read must fail only
with the errors of a bad position or undecodable text.
"""
import os
import struct

import common
from common import Fault, check_error, main, run
from test_crafted_offsets import plain_read_bytes, plain_read_lines

LOG = os.path.join(common.WORK, "TaskLog.Task-1")


def numbers(data):
    head = data[:40].ljust(40, b"\0")
    return struct.unpack("<5q", head), data[40:]


def reference(read, *args):
    """The plain reading's answer, or nothing when it cannot give one."""
    try:
        return read(LOG, *args)
    except Exception:  # noqa: BLE001 - a seek or read the plain reading cannot make
        return None


async def reads(log_start, log_size, offset, limit, line_offset, ascii_text):
    from vyrex.log.commands.archive import FileHandler, RunInfoFileHandler
    handler = FileHandler(common.WORK)
    page_offset, page_limit = (None, None) if limit % 3 == 0 else (offset % 50 - 10, limit % 50)
    for name, args, plain in (
            ("read_bytes", (LOG, log_start, log_size, offset, limit), plain_read_bytes),
            ("read_bytes", (LOG, log_start % 64, log_size % 128 - 8, offset % 80 - 4, limit % 90 - 5), plain_read_bytes),
            ("read_lines", (LOG, page_offset, page_limit, log_start, log_size), plain_read_lines),
            ("read_lines", (LOG, page_offset, page_limit, log_start % 64, log_size % 128 - 8), plain_read_lines)):
        try:
            answer = await getattr(handler, name)(*args)
        except Exception as error:  # noqa: BLE001 - judged below
            check_error(error, name)
            if ascii_text and reference(plain, *args[1:]) is not None:
                raise Fault(f"{name}{args[1:]} raised {error!r}; a plain reading answers") from error
            continue
        common.outcome(lines=answer["count"], text=len(answer["file_content"]))
        if ascii_text:
            expected = reference(plain, *args[1:])
            if expected is not None and answer != expected:
                raise Fault(f"{name}{args[1:]}: {answer!r} != {expected!r}")
    try:
        await RunInfoFileHandler(common.WORK).get_tail_start("TaskLog.Task-1", log_start % 64, line_offset)
    except Exception as error:  # noqa: BLE001 - judged below
        check_error(error, "get_tail_start")


def test_one_input(data):
    (log_start, log_size, offset, limit, line_offset), text = numbers(data)
    with open(LOG, "wb") as f:
        f.write(text)
    run(reads(log_start, log_size, offset, limit, line_offset, text.isascii()))


if __name__ == "__main__":
    main(test_one_input)
