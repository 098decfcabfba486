"""Helpers for the archive tests: job archives, results files and stand-in readers."""
import json


class StandInReader:
    """A results reader as the archive builds them: built with the archive and
    keywords, `parse()` loads its file from `archive.dir` and returns itself."""

    file_name = None
    calls = None

    def __init__(self, archive, **kwargs):
        self.archive = archive
        self.kwargs = kwargs
        self.results = {}

    async def parse(self):
        with open(self.archive.dir / self.file_name) as f:
            self.results = json.load(f)
        return self


def reader_class(file_name, calls, fail_with=None):
    """A stand-in reader class for `file_name`, recording its parses in `calls`."""

    async def parse(self):
        type(self).calls.append(file_name)
        if fail_with is not None:
            raise fail_with
        return await StandInReader.parse(self)

    return type(f"Reader_{file_name}", (StandInReader,),
                {"file_name": file_name, "calls": calls, "parse": parse})


class StandInBase:
    """Bare base reader for the cache path: `results` set from outside, `parse()` indexes."""

    def __init__(self, archive, **kwargs):
        if kwargs:
            raise TypeError(f"unexpected keywords {sorted(kwargs)}")
        self.archive = archive
        self.results = None
        self.parsed = False

    def parse(self):
        self.parsed = True
        return self


