"""The zip layer: fuzzed bytes as the job archive itself.

Parsing, unpacking, listing and reading must fail only with the errors of a
broken archive, and unpacking must never write outside the archive's own
directory.
"""
import os
import shutil

import common
from common import check_error, main, run

failures = common.watch_reader_failures()
ZIP = os.path.join(common.WORK, "fuzzed.zip")
UNPACK = os.path.join(common.WORK, "unpack")


async def use_archive():
    from vyrex.log.commands.archive import Archive
    archive = Archive(ZIP, UNPACK)
    for name in ("parse_archive", "extract_archive", "listdir"):
        step = getattr(archive, name)
        try:
            answer = await step()
        except Exception as error:  # noqa: BLE001 - judged below
            # Unpacking folders nested past the recursion limit ends in the
            # standard library's RecursionError (os.makedirs goes one call
            # deeper per folder), as its own extraction does.
            too_deep = name != "parse_archive" and isinstance(error, RecursionError)
            if not (type(error) is Exception and "could not be parsed" in str(error)) and not too_deep:
                check_error(error, name)
            continue
        if name == "parse_archive":
            common.outcome(type(archive.results).__name__)
        elif isinstance(answer, list):
            common.outcome(lines=len(answer))
    if os.path.isdir(archive.dir):
        for top, _, files in os.walk(archive.dir):
            for name in files[:10]:
                relative = os.path.relpath(os.path.join(top, name), archive.dir)
                try:
                    await archive.read_file(relative)
                except Exception as error:  # noqa: BLE001 - judged below
                    check_error(error, "read_file")
    # Everything the archive wrote lies in its own directory.
    escaped = set(os.listdir(UNPACK)) - {os.path.basename(str(archive.dir))}
    if escaped:
        raise common.Fault(f"unpacking wrote outside the archive directory: {sorted(escaped)}")


def test_one_input(data):
    with open(ZIP, "wb") as f:
        f.write(data)
    shutil.rmtree(UNPACK, ignore_errors=True)
    os.mkdir(UNPACK)
    failures.errors.clear()
    run(use_archive())
    for message, error in failures.errors:
        common.check_reader_failure(message, error)


if __name__ == "__main__":
    main(test_one_input)
