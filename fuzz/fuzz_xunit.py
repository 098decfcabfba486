"""xUnit results through their reader.

The fuzzed bytes are the results file of a job archive, parsed with
Archive.parse_archive; a parsed archive is then read as a viewer reads it.
The reader parses in a worker process of its own; here the worker is a
thread of this process, so that a fault of the parse shows as a crash of the
harness rather than as a broken pool, and a process start does not cost
seconds per input.
"""
from concurrent.futures import ThreadPoolExecutor

from common import main, reader_harness


def in_process():
    from vyrex.log.commands.parser import xunit_reader
    # The reader looks its pool up by this name at each parse.
    xunit_reader._ProcessPool = lambda: ThreadPoolExecutor(1)


if __name__ == "__main__":
    in_process()
    main(reader_harness("xunit.xml"))
