"""The order every reader's parse() follows: load in a pool of its own, then
build, then the base reader's parse(), with the cyclic collector left as the
program keeps it throughout."""
import asyncio
import gc
import json
import threading
import types

import pytest
import yaml

from vyrex.log.commands.parser import yaml_reader
from vyrex.log.commands.parser.base_parser import BaseResultsParser
from vyrex.log.commands.parser.purgana_reader import PurganaReader
from vyrex.log.commands.parser.raw_reader import RawReader
from vyrex.log.commands.parser.robot_reader import RobotReader
from vyrex.log.commands.parser.xml_reader import VeltaXMLResultParser
from vyrex.log.commands.parser.xunit_reader import XunitReader
from vyrex.log.commands.parser.yaml_reader import YamlResultParser

NATIVE = {"report": {"name": "nightly", "id": "nightly-1", "submitter": "ada", "runtime": 1.0,
                     "starttime": "2024-01-02 03:04:05", "stoptime": "2024-01-02 03:04:06",
                     "summary": {"passed": 1},
                     "tasks": [{"id": "T1", "name": "t", "type": "Task", "summary": {"passed": 1},
                                "sections": [{"type": "Section", "name": "setup", "starttime": "2024-01-02 03:04:05",
                                              "stoptime": "2024-01-02 03:04:06", "runtime": 1.0}]}]}}

LEGACY = (f'<report xmlns="{VeltaXMLResultParser.NS["x"]}"><testsuite><summary><pass>1</pass><skip>0</skip>'
          "</summary></testsuite></report>")

ROBOT = ('<robot><suite id="s1" name="S" source="/t/s.robot"><test id="s1-t1" name="t">'
         '<status status="PASS" starttime="20240102 14:15:16.123" endtime="20240102 14:15:17.123"/></test>'
         '<status status="PASS" starttime="20240102 14:15:16.123" endtime="20240102 14:15:18.623"/></suite>'
         '<statistics><total><stat pass="1" fail="0">All Tests</stat></total>'
         '<suite><stat id="s1" pass="1" fail="0">S</stat></suite></statistics></robot>')

CLEAN = {"initinfo": {"resultid": "R", "submitter": "a", "cli": "c", "host": "h"},
         "starttime": "s", "stoptime": "e", "runtime": "1s", "result": "passed",
         "logfile": {"name": "TaskLog.clean", "begin": 0, "size": 1, "begin_lines": 1, "size_lines": 1},
         "devices": {}, "summary": {"pass": 1, "fail": 0, "total": 1}}

# reader class, the file it reads, its content, the method that loads it in the pool
READERS = {
    "native json": (YamlResultParser, "results.json", json.dumps(NATIVE), "get_json_data"),
    "native yaml": (YamlResultParser, "results.yaml", yaml.safe_dump(NATIVE), "get_yaml_data"),
    "legacy xml": (VeltaXMLResultParser, "ResultsDetails.xml", LEGACY, "get_root"),
    "robot": (RobotReader, "output.xml", ROBOT, "get_root"),
    "clean run": (PurganaReader, "CleanResultsDetails.yaml", yaml.safe_dump(CLEAN), "get_yaml_data"),
    "xunit": (XunitReader, "xunit.xml", '<testsuite name="s"><testcase name="t"/></testsuite>', None),
    "raw": (RawReader, None, None, None),
}


def archive_holding(tmp_path, name, text):
    if name:
        (tmp_path / name).write_text(text)
    return types.SimpleNamespace(dir=tmp_path, file=tmp_path / "job.zip")


class Sampler:
    """Samples gc.isenabled() on the loop while a parse runs. `hold()`, called
    inside the load (in the worker thread), returns only once the sampler has
    seen the collector's state from within that load."""

    def __init__(self):
        self.samples, self.inside = [], []
        self.loading = threading.Event()
        self.seen = threading.Event()

    def hold(self):
        self.loading.set()
        assert self.seen.wait(30), "the loop never ran while the document loaded"
        self.loading.clear()

    async def sample(self, parse):
        task = asyncio.ensure_future(parse)
        while not task.done():
            loading = self.loading.is_set()
            enabled = gc.isenabled()
            self.samples.append(enabled)
            if loading:
                self.inside.append(enabled)
                self.seen.set()
            await asyncio.sleep(0)
        return task.result()


@pytest.fixture
def collector_on():
    was = gc.isenabled()
    gc.enable()
    yield
    (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("kind", [k for k, v in READERS.items() if v[3]])
def test_the_collector_stays_on_while_the_document_loads(kind, tmp_path, monkeypatch, run, collector_on):
    cls, name, text, loader = READERS[kind]
    original = getattr(cls, loader)
    sampler = Sampler()

    def load(self):
        sampler.hold()
        return original(self)

    monkeypatch.setattr(cls, loader, load)
    reader = cls(archive_holding(tmp_path, name, text))
    assert run(sampler.sample(reader.parse())) is reader
    assert sampler.inside and all(sampler.inside)
    assert gc.isenabled()


def test_a_large_results_yaml_loads_with_the_collector_on(tmp_path, monkeypatch, run, collector_on):
    """The whole viewer keeps its collector while a big document loads: the
    sampling task never sees it off, also not from inside the YAML loader."""
    sections = [{"type": "Section", "name": f"s{i}", "starttime": "2024-01-02 03:04:05",
                 "stoptime": "2024-01-02 03:04:06", "runtime": 1.0} for i in range(40)]
    tasks = [{"id": f"T{i}", "name": f"task{i}", "type": "Task", "summary": {"passed": 1},
              "sections": sections} for i in range(150)]
    doc = {"report": dict(NATIVE["report"], tasks=tasks)}
    (tmp_path / "results.yaml").write_text(yaml.safe_dump(doc))

    sampler = Sampler()
    real_load = yaml.load

    def load(stream, Loader):
        sampler.hold()
        return real_load(stream, Loader=Loader)

    monkeypatch.setattr(yaml_reader, "yaml", types.SimpleNamespace(**dict(vars(yaml), load=load)))
    reader = YamlResultParser(types.SimpleNamespace(dir=tmp_path, file=tmp_path / "job.zip"))
    run(sampler.sample(reader.parse()))

    assert len(reader.results["scripts"]) == 150
    assert sampler.inside and all(sampler.inside)
    assert sampler.samples and all(sampler.samples)


@pytest.mark.parametrize("kind", list(READERS))
@pytest.mark.parametrize("enabled", [True, False])
def test_the_build_runs_with_the_collector_as_the_program_keeps_it(kind, enabled, tmp_path, monkeypatch, run):
    """Every reader builds its records and ends in the base parse() with the
    collector on or off as the program set it, and leaves it so."""
    cls, name, text, _ = READERS[kind]
    seen = []
    base_parse = BaseResultsParser.parse

    def parse(self):
        seen.append((list(self.results), gc.isenabled()))
        return base_parse(self)

    monkeypatch.setattr(BaseResultsParser, "parse", parse)
    reader = cls(archive_holding(tmp_path, name, text))
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        assert run(reader.parse()) is reader
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
    [(keys, collecting)] = seen
    assert sorted(keys) == ["meta", "scripts", "summary"] and collecting is enabled
    assert reader.sections_dict is not None


@pytest.mark.parametrize("kind", ["legacy xml", "robot", "clean run", "xunit"])
def test_a_failed_load_leaves_results_empty_and_the_collector_on(kind, tmp_path, run, collector_on):
    cls, _, _, _ = READERS[kind]
    reader = cls(archive_holding(tmp_path, None, None))
    with pytest.raises(Exception):
        run(reader.parse())
    assert reader.results == {}
    assert gc.isenabled()


def recording(base):
    class Recording(base):
        made = []

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.jobs, self.shut = 0, []
            Recording.made.append(self)

        def submit(self, fn, *args, **kwargs):
            self.jobs += 1
            return super().submit(fn, *args, **kwargs)

        def shutdown(self, wait=True, **kwargs):
            self.shut.append(wait)
            return super().shutdown(wait=wait, **kwargs)

    return Recording


# where each reader takes its pool class from: (module, attribute path)
POOLS = {
    "native json": ("yaml_reader", "concurrent.futures.ThreadPoolExecutor"),
    "legacy xml": ("xml_reader", "concurrent.futures.ThreadPoolExecutor"),
    "robot": ("robot_reader", "ThreadPoolExecutor"),
    "clean run": ("purgana_reader", "ThreadPoolExecutor"),
    "xunit": ("xunit_reader", "_ProcessPool"),
}


def install_pool(monkeypatch, kind):
    import concurrent.futures
    import importlib

    module = importlib.import_module(f"vyrex.log.commands.parser.{POOLS[kind][0]}")
    path = POOLS[kind][1]
    if path.startswith("concurrent."):
        pool = recording(getattr(concurrent.futures, path.rsplit(".", 1)[-1]))
        futures = types.SimpleNamespace(**{path.rsplit(".", 1)[-1]: pool})
        monkeypatch.setattr(module, "concurrent", types.SimpleNamespace(futures=futures))
    else:
        pool = recording(getattr(module, path))
        monkeypatch.setattr(module, path, pool)
    return pool.made


@pytest.mark.parametrize("readable", [True, False], ids=["loads", "fails to load"])
@pytest.mark.parametrize("kind", list(POOLS))
def test_one_pool_per_parse_one_job_shut_down_waiting(kind, readable, tmp_path, monkeypatch, run):
    cls, name, text, _ = READERS[kind]
    made = install_pool(monkeypatch, kind)
    reader = cls(archive_holding(tmp_path, name, text if readable else "<<< not a document"))
    if readable:
        assert run(reader.parse()) is reader
    else:
        with pytest.raises(Exception):
            run(reader.parse())
    [pool] = made
    assert (pool.jobs, pool.shut) == (1, [True])


def test_no_native_document_shuts_the_pool_down_unused(tmp_path, monkeypatch, run):
    made = install_pool(monkeypatch, "native json")
    with pytest.raises(FileNotFoundError, match="^Cannot find results.json or reuslts.yaml$"):
        run(YamlResultParser(archive_holding(tmp_path, None, None)).parse())
    [pool] = made
    assert (pool.jobs, pool.shut) == (0, [True])
