"""A Python subclass of a reader that replaces some of its steps and delegates
to the base sees its replacements called by parse(), in the order in which the
reader's steps call each other and with their arguments, and gets the result
the base reader gives. The expected orders below are the twin."""
import types

import pytest

from vyrex.log.commands.parser.xunit_reader import XunitReader

XUNIT = ('<testsuites tests="3">'
         '<testsuite name="S1"><testcase name="a"/><properties><property name="p" value="1"/></properties>'
         '<testcase name="b"><failure message="m">boom</failure></testcase></testsuite>'
         '<testsuite name="S2"><testcase name="c" time="2"/></testsuite></testsuites>')

# (step, its arguments as shown by shown()) in the order parse() calls them
XUNIT_ORDER = [
    ("parse_root", ("testsuites",)),
    ("parse_testsuite", ("testsuite S1",)),
    ("parse_testcase", ("testcase a", "TestSuite")),
    ("parse_properties", ("properties", "TestSuite")),
    ("parse_testcase", ("testcase b", "TestSuite")),
    ("parse_testsuite", ("testsuite S2",)),
    ("parse_testcase", ("testcase c", "TestSuite")),
    ("organize_result", ("testsuites", "2 suites", "xunit")),
    ("_organize_summary", ("testsuites", "2 suites")),
    ("_init_summary", ()),
    ("_organize_meta", ("testsuites", "2 suites", "xunit")),
    ("_organize_scripts", ("2 suites",)),
    ("_parse_script_meta", ("S1",)),
    ("_parse_script_sections", ("S1",)),
    ("_parse_script_summary", ("S1",)),
    ("_init_summary", ()),
    ("_parse_script_meta", ("S2",)),
    ("_parse_script_sections", ("S2",)),
    ("_parse_script_summary", ("S2",)),
    ("_init_summary", ()),
]


def shown(value):
    """An argument as the expected orders write it."""
    if hasattr(value, "tag"):
        name = value.get("name")
        return f"{value.tag} {name}" if name else value.tag
    if isinstance(value, list):
        return f"{len(value)} suites"
    if isinstance(value, tuple) and len(value) == 2 and hasattr(value[0], "properties"):
        return value[0].name
    if isinstance(value, str):
        return value
    return type(value).__name__


def recording(cls, steps):
    """A subclass of `cls` whose `steps` record their call and delegate."""

    def replacement(step):
        def method(self, *args):
            self.calls.append((step, tuple(shown(a) for a in args)))
            return getattr(super(sub, self), step)(*args)
        method.__name__ = step
        return method

    sub = type(f"Recording{cls.__name__}", (cls,), {step: replacement(step) for step in steps})
    sub.__module__ = __name__
    globals()[sub.__name__] = sub  # so that a copy of the reader can go to a worker process
    return sub


def archive_holding(tmp_path, files):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    return types.SimpleNamespace(dir=tmp_path, file=str(tmp_path / "job.zip"))


XUNIT_STEPS = sorted({step for step, _ in XUNIT_ORDER})


@pytest.mark.parametrize("steps", [[step] for step in XUNIT_STEPS] + [XUNIT_STEPS],
                         ids=XUNIT_STEPS + ["all"])
def test_xunit_steps_replaced_by_a_subclass_are_called_in_order(tmp_path, run, steps):
    archive = archive_holding(tmp_path, {"xunit.xml": XUNIT})
    plain = run(XunitReader(archive).parse())
    reader = recording(XunitReader, steps)(archive)
    reader.calls = []
    assert run(reader.parse()) is reader
    assert reader.calls == [call for call in XUNIT_ORDER if call[0] in steps]
    assert reader.results == plain.results
    assert list(reader.sections_dict) == list(plain.sections_dict)


class OtherFile(XunitReader):
    """Reads xunit.xml from the folder `other` of the archive's."""

    def get_root(self):
        self.archive = types.SimpleNamespace(dir=self.archive.dir / "other", file=self.archive.file)
        return super().get_root()


def test_xunit_get_root_of_a_subclass_runs_in_the_worker(tmp_path, run):
    """get_root runs in the worker process on a copy of the reader; what it
    returns comes back and is read as the document."""
    archive = archive_holding(tmp_path, {"xunit.xml": XUNIT})
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "xunit.xml").write_text('<testsuite name="elsewhere"><testcase name="z"/></testsuite>')
    reader = run(OtherFile(archive).parse())
    assert [task["meta"]["task_id"] for task in reader.results["scripts"]] == ["elsewhere"]
    assert reader.archive is archive  # the copy in the worker changed, not the reader
