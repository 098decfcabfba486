import asyncio
import errno
import os
import shutil
import tempfile
import zipfile
from types import SimpleNamespace

import pytest

from vyrex.log.commands import archive as archive_module
from vyrex.log.commands.archive import ARCHIVE_FILE, PARSING_FLAG, TEMP_DIR_PREFIX, Archive, FileHandler, file_flag


MEMBERS = {
    "results.json": '{"meta": {}}',
    "TaskLog.Task-1": "line one\nline two\n",
    "logs/device.log": "device\n",
}


@pytest.fixture
def job_zip(make_zip, tmp_path):
    return make_zip(tmp_path / "job.2024.zip", MEMBERS)


@pytest.fixture
def unzip_dir(tmp_path):
    path = tmp_path / "unpacked"
    path.mkdir()
    return path


class ZipSpy:
    """Stands in for the zipfile module, counting opens, extractions and closes,
    and noting whether the extraction flag existed while unpacking."""

    def __init__(self):
        self.opened = self.extracted = self.closed = 0
        self.flag_seen = []

    def ZipFile(self, path, *args, **kwargs):
        spy = self

        class Zip(zipfile.ZipFile):
            def extractall(self, path=None, *a, **k):
                spy.extracted += 1
                spy.flag_seen.append(os.path.exists(os.path.join(path, ARCHIVE_FILE)))
                return super().extractall(path, *a, **k)

            def close(self):
                if self.fp is not None:
                    spy.closed += 1
                return super().close()

        self.opened += 1
        return Zip(path, *args, **kwargs)


@pytest.fixture
def zip_spy(monkeypatch):
    spy = ZipSpy()
    monkeypatch.setattr(archive_module, "zipfile", spy)
    return spy


# --- construction ------------------------------------------------------------------

def test_fields_after_construction(job_zip, unzip_dir):
    archive = Archive(job_zip, unzip_dir)
    assert archive.file is job_zip
    assert (archive.results, archive._result_parser, archive.health, archive._uncompressed) == (None, None, {}, False)
    assert archive._tmpdir is None
    assert archive.dir == unzip_dir / "job.2024"  # only the last extension goes
    assert archive.dir.is_dir()
    assert isinstance(archive, FileHandler)


@pytest.mark.parametrize("unzip", [None, ""])
def test_without_unzip_dir_a_temporary_directory_is_owned(tmp_path, unzip):
    archive = Archive(tmp_path / "missing.zip", unzip)
    assert archive.dir.is_dir()
    assert archive.dir.name.startswith(TEMP_DIR_PREFIX)
    assert str(archive.dir.parent) == tempfile.gettempdir()
    directory = archive.dir
    del archive
    assert not directory.exists()


def test_existing_unpack_directory_is_reused_and_overwritten(run, job_zip, unzip_dir):
    (unzip_dir / "job.2024").mkdir()
    (unzip_dir / "job.2024" / "old.txt").write_text("old")
    (unzip_dir / "job.2024" / "TaskLog.Task-1").write_text("stale")
    archive = Archive(job_zip, unzip_dir)
    run(archive.extract_archive())
    assert (archive.dir / "old.txt").read_text() == "old"
    assert (archive.dir / "TaskLog.Task-1").read_text() == "line one\nline two\n"


def test_missing_unzip_dir_fails_construction(job_zip, tmp_path):
    with pytest.raises(FileNotFoundError):
        Archive(job_zip, tmp_path / "no" / "such")


# --- extraction and flags ------------------------------------------------------------

def test_extraction_runs_once_with_its_flag(run, job_zip, unzip_dir, zip_spy):
    archive = Archive(job_zip, unzip_dir)
    run(archive.extract_archive())
    assert archive._uncompressed is True
    assert (archive.dir / "logs" / "device.log").read_text() == "device\n"
    assert zip_spy.flag_seen == [True]
    assert (zip_spy.opened, zip_spy.closed) == (1, 1)
    (archive.dir / ARCHIVE_FILE).write_text("left over")
    run(archive.extract_archive())
    assert zip_spy.opened == 1
    assert not (archive.dir / ARCHIVE_FILE).exists()


def test_missing_zip_fails_and_leaves_no_flag(run, tmp_path, unzip_dir):
    archive = Archive(tmp_path / "gone.zip", unzip_dir)
    with pytest.raises(FileNotFoundError):
        run(archive.extract_archive())
    assert archive._uncompressed is False
    assert os.listdir(archive.dir) == []


def test_file_that_is_not_a_zip_fails(run, tmp_path, unzip_dir):
    (tmp_path / "bad.zip").write_text("not a zip")
    with pytest.raises(zipfile.BadZipFile):
        run(Archive(tmp_path / "bad.zip", unzip_dir).extract_archive())


@pytest.mark.parametrize("spare", [0, -1])
def test_unpacking_starts_only_when_the_declared_sizes_fit_on_the_disk(run, job_zip, unzip_dir, monkeypatch, spare):
    # The members declare 37 bytes; a crafted archive declaring more than the
    # disk holds fails at once, before a byte is written.
    declared = sum(info.file_size for info in zipfile.ZipFile(job_zip).infolist())
    asked = []

    def disk_usage(path):
        asked.append(path)
        return SimpleNamespace(total=10**9, used=10**9, free=declared + spare)

    monkeypatch.setattr(shutil, "disk_usage", disk_usage)
    archive = Archive(job_zip, unzip_dir)
    if spare >= 0:
        run(archive.extract_archive())
        assert (archive.dir / "logs" / "device.log").read_text() == "device\n"
    else:
        with pytest.raises(OSError) as raised:
            run(archive.extract_archive())
        assert (raised.value.errno, raised.value.filename) == (errno.ENOSPC, str(archive.dir))
        assert archive._uncompressed is False
        assert os.listdir(archive.dir) == []
    assert asked == [archive.dir]


def test_positional_arguments_are_refused_before_any_flag(run, job_zip, unzip_dir, zip_spy):
    archive = Archive(job_zip, unzip_dir)
    for call in (lambda: archive.extract_archive(1), lambda: archive.parse_archive(True)):
        with pytest.raises(TypeError):
            run(call())
    assert os.listdir(archive.dir) == [] and zip_spy.opened == 0


def test_hostile_member_names_stay_inside(make_zip, run, tmp_path, unzip_dir):
    path = make_zip(tmp_path / "evil.zip", {"../escape.txt": "x", "/abs/rooted.txt": "y", "a/../../up.txt": "z"})
    archive = Archive(path, unzip_dir)
    run(archive.extract_archive())
    written = sorted(str(p.relative_to(archive.dir)) for p in archive.dir.rglob("*") if p.is_file())
    assert written == ["a/up.txt", "abs/rooted.txt", "escape.txt"]
    assert not (unzip_dir / "escape.txt").exists() and not (tmp_path / "up.txt").exists()


# --- file_flag -----------------------------------------------------------------------

class Flagged:
    def __init__(self, directory):
        self.dir = directory
        self.seen = []

    @file_flag(".busy")
    async def work(self, fail=None, **kwargs):
        self.seen.append((os.path.exists(self.dir / ".busy"), kwargs))
        if fail == "cancel":
            await asyncio.sleep(10)
        if fail:
            raise fail
        return "done"


def test_flag_exists_while_the_method_runs_and_goes_after(run, tmp_path):
    obj = Flagged(tmp_path)
    assert asyncio.iscoroutinefunction(Flagged.work)
    assert run(obj.work(extra=1)) == "done"
    assert obj.seen == [(True, {"extra": 1})]
    assert not (tmp_path / ".busy").exists()


def test_flag_goes_on_failure_and_cancellation(run, tmp_path):
    obj = Flagged(tmp_path)
    with pytest.raises(KeyError):
        run(obj.work(fail=KeyError("x")))
    assert not (tmp_path / ".busy").exists()

    async def cancel_it():
        task = asyncio.ensure_future(obj.work(fail="cancel"))
        await asyncio.sleep(0.05)
        assert (tmp_path / ".busy").exists()
        task.cancel()
        await task

    with pytest.raises(asyncio.CancelledError):
        run(cancel_it())
    assert not (tmp_path / ".busy").exists()


def test_flag_in_a_missing_directory_stops_the_method(run, tmp_path):
    obj = Flagged(tmp_path / "gone")
    with pytest.raises(FileNotFoundError):
        run(obj.work())
    assert obj.seen == []


# --- reading ---------------------------------------------------------------------------

def test_reads_unpack_first_and_then_need_no_flag(run, job_zip, unzip_dir, zip_spy):
    archive = Archive(job_zip, unzip_dir)
    page = run(archive.read_lines(str(archive.dir / "TaskLog.Task-1"), 1, 1))
    assert page == {"count": 2, "file_content": "line two\n"}
    assert zip_spy.extracted == 1
    assert run(archive.read_bytes(str(archive.dir / "TaskLog.Task-1"), 5, 3)) == {"count": 3, "file_content": "one"}
    assert run(archive.read_file("TaskLog.Task-1"))["file_content"] == "line one\nline two\n"
    assert [r["item_path"] for r in run(archive.listdir())] == [
        "logs", "logs/device.log", "results.json", "TaskLog.Task-1"]
    assert zip_spy.extracted == 1
    assert not (archive.dir / ARCHIVE_FILE).exists()


def test_links_out_of_the_unpacked_directory_are_not_followed(run, job_zip, unzip_dir, tmp_path):
    (tmp_path / "outside.txt").write_text("private")
    archive = Archive(job_zip, unzip_dir)
    run(archive.extract_archive())
    (archive.dir / "leak.txt").symlink_to(tmp_path / "outside.txt")
    (archive.dir / "logs" / "rootfs").symlink_to("/")
    not_read = "Could not read file."
    for name in ("leak.txt", "../outside.txt"):
        assert run(archive.read_file(name)) == {"file_name": name, "file_content": not_read}
    assert [r["item_path"] for r in run(archive.listdir())] == [
        "leak.txt", "logs", "logs/device.log", "logs/rootfs", "results.json", "TaskLog.Task-1"]


def test_concurrent_first_reads_unpack_once(run, job_zip, unzip_dir, zip_spy):
    archive = Archive(job_zip, unzip_dir)

    async def together():
        log = str(archive.dir / "TaskLog.Task-1")
        return await asyncio.gather(archive.listdir(), archive.read_bytes(log), archive.read_lines(log),
                                    archive.extract_archive())

    results = run(together())
    assert zip_spy.extracted == 1
    assert results[1]["file_content"] == "line one\nline two\n"


def test_failed_extraction_reaches_the_reader(run, tmp_path, unzip_dir):
    archive = Archive(tmp_path / "gone.zip", unzip_dir)
    with pytest.raises(FileNotFoundError):
        run(archive.read_bytes(str(archive.dir / "x.log")))


@pytest.mark.parametrize("logfile", [
    "/etc/passwd",
    "{dir}/../../../../../../etc/passwd",
    "{dir}/link_out",
    "relative.log",
])
def test_log_paths_leaving_the_archive_are_refused(run, job_zip, unzip_dir, tmp_path, logfile):
    secret = tmp_path / "secret.txt"
    secret.write_text("secret")
    archive = Archive(job_zip, unzip_dir)
    run(archive.extract_archive())
    (archive.dir / "link_out").symlink_to(secret)
    path = logfile.format(dir=archive.dir)
    for read in (archive.read_bytes, archive.read_lines):
        with pytest.raises(ValueError, match="is outside"):
            run(read(path))


# --- the asynchronous context -------------------------------------------------------

def test_context_unpacks_parses_and_removes_its_directory(run, job_zip, registry):
    registry("results.json")
    archive = Archive(job_zip)

    async def use():
        async with archive as entered:
            assert entered is archive
            assert archive._uncompressed
            assert archive.results.results == {"meta": {}}
            return archive.dir

    directory = run(use())
    assert not directory.exists()
    assert (archive.dir, archive.results) == (None, None)
    run(archive.__aexit__(None, None, None))  # a second exit removes nothing more
    assert archive.dir is None


def test_context_exit_removes_the_directory_on_error_and_lets_it_go(run, job_zip, registry):
    registry("results.json")
    archive = Archive(job_zip)

    async def use():
        async with archive:
            raise LookupError("inside")

    with pytest.raises(LookupError):
        run(use())
    assert archive.dir is None


def test_context_with_unzip_dir_leaves_everything(run, job_zip, unzip_dir, registry):
    registry("results.json")
    archive = Archive(job_zip, unzip_dir)

    async def twice():
        async with archive:
            pass
        first = archive.results
        async with archive:
            pass
        return first

    first = run(twice())
    assert archive.dir == unzip_dir / "job.2024" and archive.dir.is_dir()
    assert archive.results is not None and archive.results is not first
    assert not hasattr(Archive, "__enter__")
