import asyncio
import logging
import sys

import pytest

from vyrex.log.commands.parser import _base_reader_core
from vyrex.log.commands.parser._base_reader_core import BaseResultsParser

from section_helpers import task_line

OUTPUT = """<?xml version="1.0" encoding="UTF-8"?>
<robot generator="Robot 6.1">
<suite id="s1" name="Top">
  <kw name="Prepare" type="SETUP"><msg timestamp="t0" level="INFO">suite setup</msg></kw>
  <test id="s1-t1" name="First">
    <kw name="Log In"><doc>Logs in.</doc>
      <msg timestamp="t1" level="INFO">login 1</msg>
      <kw name="Nested"><msg timestamp="tn" level="INFO">nested</msg></kw>
    </kw>
    <kw name="Check"><doc>Checks.</doc>
      <msg timestamp="t2" level="WARN">check 1</msg>
      <msg timestamp="t3" level="INFO"/>
    </kw>
  </test>
  <test id="s1-t2" name="Second">
    <kw name="Log In"><doc>Logs in.</doc><msg timestamp="t4" level="INFO">login 2</msg></kw>
  </test>
  <test id="s1-t3" name="Quiet"><kw name="Wait"/></test>
  <suite id="s1-s1" name="Child">
    <test id="s1-s1-t1" name="Deep"><kw name="Log In"><msg timestamp="t9" level="INFO">deep</msg></kw></test>
  </suite>
</suite>
</robot>
"""

ROWS = {
    "login 1": ("t1", "INFO", "login 1"),
    "check 1": ("t2", "WARN", "check 1"),
    "empty": ("t3", "INFO", None),
    "login 2": ("t4", "INFO", "login 2"),
}


def record(number, section_type, section_id, name, parent=None):
    return {"id": str(number), "sequence_number": number, "parent_id": parent, "section_type": section_type,
            "section_id": section_id, "section_name": name, "log_file": "", "log_size": 0}


def robot_job(archive, xml=OUTPUT, host="hostA"):
    (archive.dir / "output.xml").write_text(xml)
    reader = BaseResultsParser(archive)
    reader.results = {
        "meta": {"result_format": "robot", "exec_host": host},
        "scripts": [{"meta": {"task_id": "Top"}, "sections": [
            record(1, "testscript", "s1", "Top"),
            record(2, "testcase", "s1-t1", "First", "1"),
            record(3, "testsection", "Log In", "Log In", "2"),
            record(4, "testcase", "s1-t2", "Second", "1"),
            record(5, "testsection", "Log In", "Log In", "4"),
            record(6, "testcase", "s1-t3", "Quiet", "1"),
            record(7, "setup", "x", "Prepare", "1"),
        ]}],
        "summary": {},
    }
    archive.results = reader.parse()
    return reader


def messages(view, offset=0, limit=-1):
    return asyncio.run(view.get_robot_log_content(offset, limit))


@pytest.mark.parametrize("section, expected", [
    ("1", ["login 1", "check 1", "empty", "login 2"]),
    ("2", ["login 1", "check 1", "empty"]),
    ("3", ["login 1"]),
    ("4", ["login 2"]),
    ("5", ["login 2"]),
    ("6", []),
    ("7", []),
])
def test_messages_of_a_section(archive, section, expected):
    reader = robot_job(archive)
    page = messages(reader.get_section(section))
    assert page == {"count": len(expected), "file_content": [ROWS[name] for name in expected]}


@pytest.mark.parametrize("offset, limit, expected", [
    (0, -1, list(range(12))),
    (10, 5, [10, 11]),
    (2, 3, [2, 3, 4]),
    (12, 1, []),
    (15, -1, []),
    (0, 0, []),
])
def test_paging(archive, offset, limit, expected):
    many = "".join(f'<msg timestamp="t{i}" level="INFO">m{i}</msg>' for i in range(12))
    reader = robot_job(archive, OUTPUT.replace('<kw name="Wait"/>', f'<kw name="Wait">{many}</kw>'))
    view = reader.get_section("6")
    page = asyncio.run(view.get_robot_log_content(offset=offset, limit=limit))
    assert page["count"] == 12
    assert [row[2] for row in page["file_content"]] == [f"m{i}" for i in expected]
    assert asyncio.run(view.read_logs(offset=offset, limit=limit)) == page


def test_without_lxml(archive, monkeypatch, caplog):
    view = robot_job(archive).get_section("1")
    monkeypatch.setitem(sys.modules, "lxml.etree", None)
    with caplog.at_level(logging.ERROR, logger=_base_reader_core.logger.name):
        with pytest.raises(ImportError):
            messages(view)
    assert caplog.messages == [
        "Optional package 'lxml' is not found. \nTo view robot result, please run 'pip install lxml'."]


class RecordingPool(_base_reader_core.ThreadPoolExecutor):
    shut = []

    def shutdown(self, wait=True, **kwargs):
        RecordingPool.shut.append(wait)
        super().shutdown(wait, **kwargs)


@pytest.mark.parametrize("xml, error", [(None, OSError), ("<robot><suite>", "XMLSyntaxError")])
def test_unreadable_output_fails_and_frees_the_pool(archive, monkeypatch, xml, error):
    if isinstance(error, str):
        error = getattr(__import__("lxml.etree").etree, error)
    view = robot_job(archive).get_section("1")
    if xml is None:
        (archive.dir / "output.xml").unlink()
    else:
        (archive.dir / "output.xml").write_text(xml)
    monkeypatch.setattr(_base_reader_core, "ThreadPoolExecutor", RecordingPool)
    RecordingPool.shut.clear()
    with pytest.raises(error):
        messages(view)
    assert RecordingPool.shut == [True]


def test_record_without_type(archive):
    reader = robot_job(archive)
    view = reader.get_section("2")
    del view["section_type"]
    with pytest.raises(KeyError):
        messages(view)


def test_entities_are_not_expanded(archive, tmp_path_factory):
    secret = tmp_path_factory.mktemp("private") / "secret.txt"
    secret.write_text("TOPSECRET")
    xml = OUTPUT.replace('<robot generator="Robot 6.1">',
                         f'<!DOCTYPE robot [<!ENTITY xxe SYSTEM "file://{secret}">]>\n<robot>')
    xml = xml.replace(">login 1<", ">login &xxe;<")
    page = messages(robot_job(archive, xml).get_section("3"))
    assert page["count"] == 1
    assert "TOPSECRET" not in str(page)


def banner_message(text):
    return task_line(5, "hostA", "03:04:05", f"+++ {text} +++").rstrip("\n")


def test_executions_in_robot_messages(archive):
    first = banner_message("R1: config") + "\nline a\nline b"
    second = task_line(6, "hostA", "03:04:09", "next").rstrip("\n")
    xml = OUTPUT.replace("<msg timestamp=\"t4\" level=\"INFO\">login 2</msg>",
                         f'<msg timestamp="t4" level="INFO">{first}</msg><msg timestamp="t5" level="INFO"/>'
                         f'<msg timestamp="t6" level="INFO">{second}</msg>')
    reader = robot_job(archive, xml)
    view = reader.get_section("4")
    [execution] = asyncio.run(view.child_execute).values()
    assert (execution.device, execution.start_line, execution.end_line) == ("R1", 0, 4)
    assert (execution.start_time, execution.stop_time, execution.logfile) == ("03:04:05", "03:04:09", "")
    assert execution.logs == first
    page = asyncio.run(execution.read_logs())
    assert page == {"count": 5, "file_content": first + "\n"}
    assert asyncio.run(execution.read_logs(1, 2)) == {"count": 5, "file_content": "line a\nline b"}
    assert archive.extractions == 1


def test_robot_preview_is_cut_at_ten_lines(archive):
    body = "\n".join(f"out {i}" for i in range(12))
    text = banner_message("R1: config") + "\n" + body + "\n" + task_line(6, "hostA", "03:04:09", "end").rstrip()
    xml = OUTPUT.replace(">login 2<", f">{text}<")
    [execution] = asyncio.run(robot_job(archive, xml).get_section("5").child_execute).values()
    lines = text.split("\n")
    assert execution.logs == "".join(line + "\n" for line in lines[:10]) + "(truncate)"
