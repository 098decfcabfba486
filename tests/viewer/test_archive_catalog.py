"""The archive catalog: result ids, list pages, errored entries and parse locks."""
import asyncio
import json
import os

import pytest

from vyrex.log.commands import archive_catalog
from vyrex.log.commands.archive_catalog import ArchiveCatalog
from vyrex.log.commands.settings import CACHED_RESULT_FILE

from conftest import make_archive


def ids(page):
    return [entry["result_id"] for entry in page["results"]]


@pytest.fixture
def catalog_of_25(roots):
    for n in range(1, 26):
        make_archive(roots.user() / f"job{n:02}.zip", mtime=1000 + n)
    return ArchiveCatalog()


@pytest.mark.parametrize("offset, limit, expected", [
    (0, 10, range(25, 15, -1)),
    (20, 10, range(5, 0, -1)),
    (24, 1, [1]),
    (25, 10, []),
    (99, 10, []),
    (3, 2**70, range(22, 0, -1)),
])
def test_pages_list_newest_first_with_the_whole_count(run, catalog_of_25, offset, limit, expected):
    page = run(catalog_of_25.get_archives(offset=offset, limit=limit))
    assert page["count"] == 25
    assert ids(page) == [f"LOG{n:07}" for n in expected]


def test_oldest_archive_gets_the_first_id_and_entries_are_overviews(run, catalog_of_25):
    assert list(catalog_of_25.archive_index)[:2] == ["LOG0000001", "LOG0000002"]
    entry = run(catalog_of_25.get_archives(limit=1))["results"][0]
    assert entry["suite_name"] == "job25"
    assert (entry["result_id"], entry["status"]) == ("LOG0000025", "completed")
    # The reader keeps the job's own meta.
    reader = catalog_of_25.archive_index["LOG0000025"].results
    assert reader.meta.get("result_id") != "LOG0000025"


def test_default_page_and_filters_change_nothing(run, catalog_of_25):
    assert run(catalog_of_25.get_archives()) == run(catalog_of_25.get_archives(filters={"x": 1}, offset=0, limit=10))


@pytest.mark.parametrize("offset, limit, error", [(-1, 10, ValueError), (5, -10, ValueError),
                                                  ("a", 10, TypeError), (0, None, TypeError)])
def test_bad_page_bounds_fail_before_any_parse(run, roots, monkeypatch, offset, limit, error):
    make_archive(roots.user() / "a.zip")
    catalog = ArchiveCatalog()
    parsed = []
    monkeypatch.setattr(catalog.archive_index["LOG0000001"], "parse_archive", lambda: parsed.append(1))
    with pytest.raises(error):
        run(catalog.get_archives(offset=offset, limit=limit))
    assert parsed == []


def test_an_empty_catalog_lists_nothing(run, roots):
    catalog = ArchiveCatalog()
    assert run(catalog.get_archives()) == {"count": 0, "results": []}
    assert catalog.cur_index == 1


def test_ids_are_given_once_per_equal_path(roots, tmp_path):
    zip_path = make_archive(tmp_path / "a.zip")
    catalog = ArchiveCatalog()
    first = catalog.add_archive(zip_path)
    archive = catalog.archive_index[first]
    assert first == "LOG0000001"
    assert catalog.add_archive(type(zip_path)(str(zip_path))) == first
    assert catalog.archive_index[first] is archive and catalog.cur_index == 2
    # The same zip through an unequal path is another archive.
    assert catalog.add_archive(str(zip_path)) == "LOG0000002"
    catalog.cur_index = 10_000_000
    assert catalog.add_archive(tmp_path / "b.zip") == "LOG10000000"


def test_an_archive_added_later_heads_the_first_page(run, roots, tmp_path):
    make_archive(roots.user() / "old.zip", mtime=1000)
    catalog = ArchiveCatalog()
    late = catalog.add_archive(make_archive(tmp_path / "late.zip", mtime=10))
    assert late == "LOG0000002"
    assert ids(run(catalog.get_archives())) == ["LOG0000002", "LOG0000001"]


def test_unreadable_archives_are_errored_entries_and_the_rest_is_served(run, roots):
    good = make_archive(roots.user() / "good.zip", mtime=1000)
    bad = make_archive(roots.user() / "bad.zip", results="{not json", mtime=2000)
    no_meta = make_archive(roots.user() / "no_meta.zip", mtime=3000)
    catalog = ArchiveCatalog()
    # A cached result without job information: its overview cannot be built.
    cache = catalog.archive_index["LOG0000003"].dir / CACHED_RESULT_FILE
    cache.write_text(json.dumps({"scripts": []}))
    page = run(catalog.get_archives())
    assert page["results"][:2] == [
        {"result_id": "LOG0000003", "archive_location": str(no_meta), "status": "errored"},
        {"result_id": "LOG0000002", "archive_location": str(bad), "status": "errored"},
    ]
    assert page["results"][2]["status"] == "completed"
    assert page["results"][2]["suite_name"] == good.stem


def test_an_archive_parsed_once_stays_completed_when_a_later_parse_fails(run, roots):
    zip_path = make_archive(roots.user() / "a.zip")
    catalog = ArchiveCatalog()
    assert run(catalog.get_archives())["results"][0]["status"] == "completed"
    zip_path.unlink()
    with pytest.raises(OSError):
        run(catalog.get_results("LOG0000001"))
    entry = run(catalog.get_archives())["results"][0]
    assert (entry["status"], entry["suite_name"]) == ("completed", "a")


def test_unknown_ids(run, roots):
    catalog = ArchiveCatalog()
    assert run(catalog.archive_exists("LOG0000001")) is False
    for call in (catalog.get_archive, catalog.get_results):
        with pytest.raises(KeyError) as raised:
            run(call("LOG0000001"))
        assert raised.value.args == ("LOG0000001",)


class GatedArchive:
    """An archive whose parses are recorded and wait for a gate to open."""

    events = []
    gate = None

    def __init__(self, path):
        self.file = path
        self.results = None
        self.parses = 0

    async def parse_archive(self):
        self.parses += 1
        n = self.parses
        self.events.append(("start", self.file.name, n))
        await self.gate.wait()
        self.events.append(("end", self.file.name, n))
        if self.file.name == "fails.zip":
            raise RuntimeError("broken")
        self.results = {"parsed": n}


@pytest.fixture
def gated(roots, monkeypatch):
    GatedArchive.events = []
    monkeypatch.setattr(archive_catalog, "Archive", GatedArchive)
    return GatedArchive


def test_parses_of_one_archive_never_overlap(run, gated, roots, tmp_path):
    make_archive(roots.user() / "a.zip", mtime=1000)
    make_archive(roots.user() / "b.zip", mtime=2000)
    catalog = ArchiveCatalog()

    async def scenario():
        gated.gate = asyncio.Event()
        page = asyncio.ensure_future(catalog.get_archives())
        await asyncio.sleep(0.01)
        results = asyncio.ensure_future(catalog.get_results("LOG0000001"))
        await asyncio.sleep(0.01)
        # Both archives of the page parse at once; the second parse of a.zip waits.
        assert sorted(gated.events) == [("start", "a.zip", 1), ("start", "b.zip", 1)]
        gated.gate.set()
        await page
        assert await results == {"parsed": 2}

    run(scenario())
    a_events = [e for e in gated.events if e[1] == "a.zip"]
    assert a_events == [("start", "a.zip", 1), ("end", "a.zip", 1), ("start", "a.zip", 2), ("end", "a.zip", 2)]


def test_a_failed_parse_releases_its_lock(run, gated, tmp_path, roots):
    catalog = ArchiveCatalog()
    fails = catalog.add_archive(tmp_path / "fails.zip")

    async def scenario():
        gated.gate = asyncio.Event()
        gated.gate.set()
        for _ in range(2):
            with pytest.raises(RuntimeError, match="broken"):
                await catalog.get_results(fails)
        assert (await catalog.get_archives())["results"] == [
            {"result_id": fails, "archive_location": str(tmp_path / "fails.zip"), "status": "errored"}]

    run(scenario())
    assert len(gated.events) == 6
