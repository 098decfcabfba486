"""Finding the result archives and run-info directories of this machine."""
import logging

import pytest

from vyrex.log.commands.archive_catalog import find_all_archives
from vyrex.log.commands import archive_catalog

from conftest import make_archive


@pytest.mark.parametrize("liveview, folder, key", [(False, "archive", "runinfo.archive"),
                                                   (True, "runinfo", "runinfo.directory")])
@pytest.mark.parametrize("configured", [False, True])
def test_nothing_found_is_an_empty_list_and_one_notice(roots, caplog, tmp_path, liveview, folder, key, configured):
    caplog.set_level(logging.INFO, logger="vyrex.log.commands.archive_catalog")
    if configured:
        roots.configure(key, tmp_path / "jobs")
    # The message names the configured folder too, or the key that would name it.
    last = f"{tmp_path / 'jobs'} (runzel: {key})" if configured else (
        f"nor in a folder configured as {key} under runzel: (none is)")
    assert find_all_archives(liveview=liveview) == []
    assert [r.getMessage() for r in caplog.records] == [
        f"No {folder} file was found under the following directories:\n"
        f"{roots.shared(folder)}\n{roots.user(folder)}\n{last}"]


def test_archives_are_ordered_by_age_across_roots_and_depths(roots):
    older = make_archive(roots.shared() / "a.zip", mtime=1000)
    newer = make_archive(roots.user() / "deep" / "er" / "b.zip", mtime=3000)
    middle = make_archive(roots.shared() / "sub" / "c.zip", mtime=2000)
    assert find_all_archives() == [newer, middle, older]
    assert find_all_archives(reverse=False) == [older, middle, newer]


@pytest.mark.parametrize("reverse", [True, False])
def test_equal_times_keep_the_order_of_the_roots(roots, tmp_path, reverse):
    shared = make_archive(roots.shared() / "a.zip", mtime=1000)
    user = make_archive(roots.user() / "b.zip", mtime=1000)
    configured = make_archive(tmp_path / "jobs" / "c.zip", mtime=1000)
    roots.configure("runinfo.archive", tmp_path / "jobs")
    assert find_all_archives(reverse=reverse) == [shared, user, configured]


def test_a_configured_root_equal_to_the_user_root_lists_its_archives_twice(roots):
    zip_path = make_archive(roots.user() / "a.zip")
    roots.configure("runinfo.archive", roots.user())
    assert find_all_archives() == [zip_path, zip_path]


def test_a_configured_root_that_does_not_exist_adds_nothing(roots, tmp_path):
    zip_path = make_archive(roots.user() / "a.zip")
    roots.configure("runinfo.archive", tmp_path / "missing")
    assert find_all_archives() == [zip_path]


def test_liveview_finds_run_info_directories_by_their_own_age(roots, tmp_path):
    import os
    jobs = []
    for name, age in (("job-old", 1000), ("job-new", 2000)):
        directory = roots.user("runinfo") / name
        directory.mkdir(parents=True)
        (directory / "reporter.sock").write_text("")
        jobs.append((directory, age))
    for directory, age in jobs:
        os.utime(directory, (age, age))
    # The socket's own time does not count.
    os.utime(jobs[0][0] / "reporter.sock", (9000, 9000))
    configured = tmp_path / "elsewhere" / "job-x"
    configured.mkdir(parents=True)
    (configured / "reporter.sock").write_text("")
    os.utime(configured, (1500, 1500))
    roots.configure("runinfo.directory", tmp_path / "elsewhere")
    assert find_all_archives(liveview=True) == [jobs[1][0], configured, jobs[0][0]]
    # Zip archives are not run-info directories, and the other way round.
    assert find_all_archives() == []


def test_an_archive_deleted_after_discovery_is_skipped(roots, monkeypatch):
    kept = make_archive(roots.user() / "kept.zip")
    base = type(roots.user_dir)

    class Vanishing(base):
        """A root whose search still yields an archive that has just been deleted."""

        def glob(self, pattern):
            yield from super().glob(pattern)
            yield self / "deleted.zip"

    monkeypatch.setattr(archive_catalog, "USER_ARCHIVES_DIRECTORY", Vanishing(roots.user_dir))
    assert find_all_archives() == [kept]
