"""Loading the native results document and filling the results mapping."""
import asyncio
import datetime
import gc
import threading

import pytest
import yaml

from native_docs import plugin, processor, report, section, task
from vyrex.log.commands.parser import FILE2PARSER
from vyrex.log.commands.parser.base_parser import BaseResultsParser
from vyrex.log.commands.parser.yaml_reader import YamlResultParser


def test_class_shape():
    assert YamlResultParser.__module__ == "vyrex.log.commands.parser.yaml_reader"
    assert YamlResultParser.__bases__ == (BaseResultsParser,)
    assert asyncio.iscoroutinefunction(YamlResultParser.parse)
    assert FILE2PARSER["results.json"] is YamlResultParser
    assert FILE2PARSER["results.yaml"] is YamlResultParser


def test_parse_fills_meta_summary_scripts_in_order_and_returns_the_reader(reader, write_results, run):
    write_results(report(tasks=[task(sections=[section("setup")])]))
    assert run(reader.parse()) is reader
    assert list(reader.results) == ["meta", "summary", "scripts"]
    assert reader.meta is reader.results["meta"]
    assert reader.get_section("2")["section_name"] == "setup"


def test_json_is_preferred_and_yaml_never_opened(reader, write_results, run):
    write_results(report(name="from-json"))
    write_results(None, "yaml", text="report: [unclosed")  # would not load
    run(reader.parse())
    assert reader.results["meta"]["job"] == "from-json"


def test_yaml_is_read_when_there_is_no_json(reader, write_results, run):
    write_results(report(name="from-yaml"), "yaml")
    run(reader.parse())
    assert reader.results["meta"]["job"] == "from-yaml"


def test_no_results_document(reader, run):
    with pytest.raises(FileNotFoundError, match=r"^Cannot find results.json or reuslts.yaml$"):
        run(reader.parse())
    assert reader.results == {}


@pytest.mark.parametrize("kind, text, error", [
    ("json", "{}", KeyError),              # no report: the job information needs "name"
    ("json", "[1, 2]", AttributeError),    # top level is not a mapping
    ("json", "{not json", ValueError),
    ("yaml", "", AttributeError),          # an empty YAML document loads as None
    ("yaml", "report: {name: [", yaml.YAMLError),
])
def test_documents_that_cannot_be_read(reader, write_results, kind, text, error, run):
    write_results(None, kind, text=text)
    with pytest.raises(error):
        run(reader.parse())


def test_missing_report_reads_as_an_empty_mapping(reader, write_results, run):
    write_results(None, text='{"other": 1}')
    assert reader.get_json_data() == {}
    with pytest.raises(KeyError, match="name"):
        run(reader.parse())


def test_yaml_is_loaded_safely(reader, write_results):
    write_results(None, "yaml", text="report: !!python/object/apply:os.getcwd []\n")
    with pytest.raises(yaml.constructor.ConstructorError):
        reader.get_yaml_data()


def test_document_is_loaded_off_the_loop_thread(reader, write_results, monkeypatch, run):
    write_results(report())
    threads = []
    original = YamlResultParser.get_json_data

    def recording(self):
        threads.append(threading.current_thread())
        return original(self)

    monkeypatch.setattr(YamlResultParser, "get_json_data", recording)
    run(reader.parse())
    assert threads and threads[0] is not threading.main_thread()


def test_a_failing_step_keeps_what_earlier_steps_wrote(reader, write_results, run):
    doc = report()
    del doc["summary"]
    write_results(doc)
    with pytest.raises(KeyError, match="summary"):
        run(reader.parse())
    assert list(reader.results) == ["meta"]
    assert not hasattr(reader, "sections_dict")


def with_yaml_time_stamps(value):
    """The document as a YAML writer holds it: time texts become date-time values."""
    if isinstance(value, dict):
        return {k: with_yaml_time_stamps(v) for k, v in value.items()}
    if isinstance(value, list):
        return [with_yaml_time_stamps(v) for v in value]
    if isinstance(value, str) and len(value) > 18 and value[10] == " ":
        return datetime.datetime.fromisoformat(value)
    return value


def test_yaml_and_json_give_the_same_records(archive, write_results, tmp_path, run):
    doc = report(plugins={"pre": [plugin("clean", sections=[section("wipe")])]},
                 tasks=[task(starttime="2024-01-02 03:04:05.250000",
                             stoptime="2024-01-02 03:04:09",
                             processors={"pre": [processor("p", starttime="2024-01-02 03:04:05.500000")]},
                             sections=[section("setup", logs={"file": "TaskLog.T1"})])])
    write_results(doc)
    from_json = YamlResultParser(archive)
    run(from_json.parse())

    yaml_dir = tmp_path / "yaml"
    yaml_dir.mkdir()
    (yaml_dir / "results.yaml").write_text(yaml.safe_dump({"report": with_yaml_time_stamps(doc)}))
    assert "starttime: 2024-01-02 03:04:05.250000" in (yaml_dir / "results.yaml").read_text()
    from_yaml = YamlResultParser(type(archive)(dir=yaml_dir, file=archive.file))
    run(from_yaml.parse())

    assert from_yaml.results == from_json.results
    meta = from_yaml.results["meta"]
    assert (meta["start_time"], meta["stop_time"]) == ("2024-01-02T03:04:05.250000",
                                                       "2024-01-02T03:05:06.500000")
    times = [(r["section_name"], r["start_time"], r["stop_time"])
             for entry in from_yaml.results["scripts"] for r in entry["sections"]]
    assert times == [
        ("clean", "2024-01-02T03:00:00", "2024-01-02T03:00:01"),
        ("wipe", "2024-01-02T03:04:05.000100", "2024-01-02T03:04:06.000200"),
        ("check_bgp", "2024-01-02T03:04:05.250000", "2024-01-02T03:04:09"),
        ("p", "2024-01-02T03:04:05.500000", ""),
        ("setup", "2024-01-02T03:04:05.000100", "2024-01-02T03:04:06.000200"),
    ]


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("doc", [report(), report(summary=None)])
def test_collector_state_is_restored(reader, write_results, enabled, doc, run):
    write_results(doc)
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        try:
            run(reader.parse())
        except AttributeError:
            pass  # a summary that is not a mapping
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
