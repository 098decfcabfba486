import importlib
import logging
import sys

import pytest

import vyrex.log.commands.parser as parser
from vyrex.cli import base as cli

READERS = {
    "results.json": "YamlResultParser",
    "results.yaml": "YamlResultParser",
    "ResultsDetails.xml": "VeltaXMLResultParser",
    "xunit.xml": "XunitReader",
    "output.xml": "RobotReader",
    "CleanResultsDetails.yaml": "PurganaReader",
    "TaskLog.Task-1": "RawReader",
}


def test_full_build_registers_every_reader_in_order():
    assert [(name, cls.__name__) for name, cls in parser.FILE2PARSER.items()] == list(READERS.items())
    for cls in parser.FILE2PARSER.values():
        assert issubclass(cls, parser.BaseResultsParser)


def test_a_reader_that_fails_to_import_is_logged_and_left_out(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "vyrex.log.commands.parser.xunit_reader", None)
    with caplog.at_level(logging.WARNING, logger="vyrex.log.commands.parser"):
        registry = parser._registry()
    assert "xunit.xml" not in registry
    assert list(registry) == [name for name in READERS if name != "xunit.xml"]
    [record] = caplog.records
    assert record.levelno == logging.WARNING
    assert record.getMessage().startswith("Results reader xunit_reader is not available: ")


def test_base_parser_logs_a_missing_section_model(monkeypatch, caplog):
    import vyrex.log.commands.parser.base_parser as base_parser

    monkeypatch.setitem(sys.modules, "vyrex.log.commands.parser._base_reader_core", None)
    try:
        with caplog.at_level(logging.WARNING, logger="vyrex.log.commands.parser.base_parser"):
            importlib.reload(base_parser)
        assert base_parser.BaseResultsParser is None
        assert [r.levelno for r in caplog.records] == [logging.WARNING]
        assert "The results section model is not available" in caplog.records[0].getMessage()
    finally:
        monkeypatch.undo()
        importlib.reload(base_parser)
    assert base_parser.BaseResultsParser is parser.BaseResultsParser


class Listing(cli.Subcommand):
    name = "list"
    help = "List the archives of a job."


class Viewing(cli.Subcommand):
    name = "view"
    help = "Open the viewer on an archive."


class Demo(cli.CommandWithSubcommands):
    name = "demo"
    help = "Look at job logs."
    SUBCOMMANDS = [Listing, Viewing]


@pytest.fixture
def demo_command(monkeypatch):
    monkeypatch.setattr(cli, "COMMANDS", {"demo": Demo})
    monkeypatch.setattr(cli, "_load_commands", lambda: None)


@pytest.mark.parametrize("argv, code, stream", [(["--help"], 0, "out"), (["-h"], 0, "out"), ([], 2, "err"), (["nope"], 2, "err")])
def test_vyrex_help_lists_commands_and_subcommands(demo_command, capsys, argv, code, stream):
    assert cli.main(argv) == code
    text = getattr(capsys.readouterr(), stream)
    assert "  demo    Look at job logs." in text
    assert "    list  List the archives of a job." in text
    assert "    view  Open the viewer on an archive." in text


def test_command_help_lists_its_subcommands(demo_command, capsys):
    assert cli.main(["demo", "--help"]) == 0
    out = capsys.readouterr().out
    assert out.startswith("usage: vyrex demo {list,view} ...")
    assert "  list  List the archives of a job." in out


def test_every_extension_module_says_what_it_offers():
    import pkgutil

    import vyrex

    modules = []
    for info in pkgutil.walk_packages(vyrex.__path__, "vyrex."):
        spec = importlib.util.find_spec(info.name)
        if spec.origin and spec.origin.endswith(".so"):
            modules.append(info.name)
    assert "vyrex._core" in modules
    missing = []
    for name in modules:
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue  # a module that cannot load is reported by its own tests
        if not (module.__doc__ or "").strip():
            missing.append(name)
    assert missing == []


SUBINTERPRETER_IMPORT = """
import sys
import _xxsubinterpreters as interpreters
if sys.argv[2] == "main first":
    import {module}
interp = interpreters.create()
try:
    interpreters.run_string(interp, "import {module}")
except interpreters.RunFailedError as error:
    print("failed:", error)
else:
    print("imported")
"""


@pytest.mark.parametrize("order", ["sub-interpreter only", "main first"])
@pytest.mark.parametrize("module, failing", [
    ("json", None),  # the twin: a module without process-wide state imports there
    ("vyrex.log.commands.parser.live", "live"),
    ("vyrex.log.commands.parser.xunit_reader", "xunit_reader"),
    ("vyrex.log.norik", "norik"),
])
def test_import_in_a_sub_interpreter_fails_saying_why(module, failing, order):
    import subprocess
    code = SUBINTERPRETER_IMPORT.format(module=module)
    done = subprocess.run([sys.executable, "-c", code, "-", order], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    if failing is None:
        assert done.stdout == "imported\n"
    else:
        assert done.stdout.startswith("failed: <class 'ImportError'>: the vyrex extension module "
                                      f"'{failing}' cannot be imported in a sub-interpreter")
