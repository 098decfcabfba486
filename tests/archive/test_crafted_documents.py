"""Results documents crafted to blow up the readers that walk them: the reader
refuses the document with a clear error and the archive opens with the next
reader instead."""
import json
import logging

import pytest
import yaml

from vyrex.log.commands import archive as archive_module
from vyrex.log.commands.archive import Archive


READERS = archive_module.FILE2PARSER


def native_alias_bomb(levels=9, width=10):
    """About 1 KB of results.yaml whose sections reach width**levels records."""
    times = "starttime: 2024-01-02 03:04:05, stoptime: 2024-01-02 03:04:09, runtime: 4.0"
    lines = ["levels:", f"- &l0 {{type: Section, name: s, {times}}}"]
    for level in range(1, levels):
        aliases = ", ".join([f"*l{level - 1}"] * width)
        lines.append(f"- &l{level} {{type: Section, name: s, {times}, sections: [{aliases}]}}")
    top = ", ".join([f"*l{levels - 1}"] * width)
    lines += ["report:", "  name: nightly", "  id: nightly-1", "  submitter: ada", "  host: hostA",
              "  starttime: 2024-01-02 03:04:05", "  stoptime: 2024-01-02 03:04:09", "  runtime: 4.0",
              "  summary: {passed: 1}",
              f"  tasks: [{{id: T1, name: t, type: Task, {times}, summary: {{passed: 1}}, sections: [{top}]}}]"]
    return "\n".join(lines) + "\n"


def clean_run_alias_bomb(width=200):
    """Clean-run results of width tasks x width devices x width steps, all aliased."""
    log = "{name: TaskLog.clean, begin: 0, size: 1, begin_lines: 1, size_lines: 1}"
    step = f"&step {{name: s, starttime: a, stoptime: b, runtime: 1s, result: passed, logfile: {log}}}"
    steps = ", ".join(f"s{i}: *step" for i in range(1, width))
    devices = ", ".join(f"d{i}: *device" for i in range(1, width))
    tasks = ", ".join(f"t{i}: *task" for i in range(1, width))
    return (
        "initinfo: {resultid: RID, submitter: a, user: b, cli: c, testbed_name: tb, host: h}\n"
        "starttime: a\nstoptime: b\nruntime: 1s\nsummary: {pass: 1, fail: 0, total: 1}\n"
        f"tasks: {{t0: &task {{starttime: a, stoptime: b, runtime: 1s, result: passed, logfile: {log}, "
        f"summary: {{pass: 1, fail: 0}}, devices: {{d0: &device {{starttime: a, stoptime: b, runtime: 1s, "
        f"result: passed, logfile: {log}, steps: {{s0: {step}, {steps}}}}}, {devices}}}}}, {tasks}}}\n"
    )


SELF_CONTAINED = "report: &r {name: n, id: i, tasks: [{id: T1, name: t, type: Task, sections: [*r]}]}\n"

CRAFTED = [
    pytest.param("results.yaml", native_alias_bomb(), "expands through its aliases", id="native-bomb"),
    pytest.param("CleanResultsDetails.yaml", clean_run_alias_bomb(), "expands through its aliases",
                 id="clean-run-bomb"),
    pytest.param("results.yaml", SELF_CONTAINED, "contains itself through an alias", id="native-cycle"),
    pytest.param("CleanResultsDetails.yaml", "tasks: &t {a: {devices: *t}}\n", "contains itself",
                 id="clean-run-cycle"),
]


@pytest.mark.parametrize("name, text, reason", CRAFTED)
def test_crafted_document_falls_through_to_the_next_reader(make_zip, run, tmp_path, caplog, name, text, reason):
    assert len(text) < 10_000
    path = make_zip(tmp_path / "crafted.zip", {name: text, "TaskLog.Task-1": "hello\n"})
    archive = Archive(path)
    with caplog.at_level(logging.DEBUG, logger=archive_module.logger.name):
        run(archive.parse_archive())
    assert type(archive.results) is READERS["TaskLog.Task-1"]
    failures = [r for r in caplog.records if r.getMessage() == f"Exception encountered when parsing file: {name}"]
    assert len(failures) == 1
    error = failures[0].exc_info[1]
    assert isinstance(error, ValueError) and reason in str(error) and name in str(error)


def shared_sections_report():
    """Three tasks that share one list of sections: a dump writes it once, with aliases."""
    sections = [{"type": "Section", "name": f"s{i}", "starttime": "2024-01-02 03:04:05",
                 "stoptime": "2024-01-02 03:04:06", "runtime": 1.0} for i in range(3)]
    tasks = [{"id": f"T{i}", "name": f"task{i}", "type": "Task", "summary": {"passed": 1},
              "sections": sections} for i in range(3)]
    return {"name": "nightly", "id": "nightly-1", "submitter": "ada", "host": "hostA",
            "starttime": "2024-01-02 03:04:05", "stoptime": "2024-01-02 03:04:09", "runtime": 4.0,
            "summary": {"passed": 3}, "tasks": tasks}


def test_a_document_that_shares_a_little_reads_as_its_expansion(make_zip, run, tmp_path):
    doc = {"report": shared_sections_report()}
    text = yaml.safe_dump(doc, sort_keys=False)
    assert "*id001" in text
    answers = []
    for name, content in (("results.yaml", text), ("results.json", json.dumps(doc))):
        archive = Archive(make_zip(tmp_path / f"{name}.zip", {name: content}))
        run(archive.parse_archive())
        answers.append(archive.results.results)
    assert answers[0]["scripts"] == answers[1]["scripts"]
    assert len(answers[0]["scripts"]) == 3
