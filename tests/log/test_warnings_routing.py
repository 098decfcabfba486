import inspect
import io
import logging
import re
import warnings

import pytest

from vyrex.log import warnings as vwarnings


@pytest.fixture
def std_warnings(monkeypatch):
    """The standard warnings module, with its hook and filters restored afterwards."""
    monkeypatch.setattr(warnings, "showwarning", warnings.showwarning)
    monkeypatch.setattr(warnings, "filters", list(warnings.filters))
    if hasattr(warnings, "_oldshowwarning"):
        monkeypatch.setattr(warnings, "_oldshowwarning", warnings._oldshowwarning)
    yield warnings
    if hasattr(warnings, "_oldshowwarning"):
        monkeypatch.delattr(warnings, "_oldshowwarning", raising=False)


@pytest.fixture
def warning_records(make_logger):
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    make_logger("warnings", Keep())
    return records


def test_module_interface():
    assert vwarnings.__all__ == ["enable_deprecation_warnings", "enable_warnings_to_log"]
    assert vwarnings.logger is logging.getLogger("warnings")
    default = inspect.signature(vwarnings.enable_deprecation_warnings).parameters["module"].default
    assert default == r"vyrex\..*|__main__" and len(default) == 18


def test_warning_becomes_one_record_with_source_line(std_warnings, warning_records, capsys):
    vwarnings.enable_warnings_to_log()
    std_warnings.simplefilter("always")
    line = inspect.currentframe().f_lineno + 1
    warnings.warn("mind the gap", UserWarning)
    assert len(warning_records) == 1
    record = warning_records[0]
    assert record.levelno == logging.WARNING and record.name == "warnings" and record.args == ()
    assert record.getMessage() == (f"{__file__}:{line}:\nUserWarning: mind the gap\n"
                                   f'  warnings.warn("mind the gap", UserWarning)\n')
    assert capsys.readouterr().err == ""


def test_unreadable_source_gives_two_lines(warning_records):
    vwarnings.log_warning(DeprecationWarning("old"), DeprecationWarning, "/no/such/file.py", 3)
    assert warning_records[0].getMessage() == "/no/such/file.py:3:\nDeprecationWarning: old\n"


def test_given_line_is_used_and_empty_line_left_out(warning_records, tmp_path):
    source = tmp_path / "mod.py"
    source.write_text("x = 1\n")
    vwarnings.log_warning("text", UserWarning, str(source), 1, line="   given()  ")
    vwarnings.log_warning("text", UserWarning, str(source), 1, line="")
    assert [r.getMessage() for r in warning_records] == [
        f"{source}:1:\nUserWarning: text\n  given()\n",
        f"{source}:1:\nUserWarning: text\n",
    ]


def test_file_gets_the_same_text_once(warning_records):
    stream = io.StringIO()
    vwarnings.log_warning("text", UserWarning, "/no/file.py", 7, file=stream)
    assert stream.getvalue() == warning_records[0].getMessage() == "/no/file.py:7:\nUserWarning: text\n"


@pytest.mark.parametrize("error, escapes", [(OSError, False), (ValueError, True)])
def test_failing_file_write(warning_records, error, escapes):
    class Broken:
        def write(self, text):
            raise error("broken")

    if escapes:
        with pytest.raises(error):
            vwarnings.log_warning("text", UserWarning, "/no/file.py", 7, file=Broken())
    else:
        assert vwarnings.log_warning("text", UserWarning, "/no/file.py", 7, file=Broken()) is None
    assert len(warning_records) == 1


def test_enable_warnings_to_log_twice(std_warnings):
    vwarnings.enable_warnings_to_log()
    vwarnings.enable_warnings_to_log()
    assert std_warnings.showwarning is vwarnings.log_warning
    assert std_warnings._oldshowwarning is vwarnings.log_warning


def test_deprecation_filter_is_added_once_in_front_and_duplicates_removed(std_warnings):
    std_warnings.filters[:] = [("ignore", None, Warning, None, 0), ("default", None, Warning, None, 0),
                               ("ignore", None, Warning, None, 0)]
    vwarnings.enable_deprecation_warnings()
    vwarnings.enable_deprecation_warnings()
    filters = std_warnings.filters
    assert filters == [("always", None, DeprecationWarning, re.compile(r"vyrex\..*|__main__"), 0),
                       ("ignore", None, Warning, None, 0), ("default", None, Warning, None, 0)]


def test_deprecation_warnings_of_framework_modules_are_shown(std_warnings, warning_records):
    std_warnings.filters[:] = [("ignore", None, Warning, None, 0)]
    vwarnings.enable_warnings_to_log()
    vwarnings.enable_deprecation_warnings("test_warnings_routing")
    warnings.warn("old api", DeprecationWarning)
    assert len(warning_records) == 1


def test_invalid_module_pattern_leaves_filters_alone(std_warnings):
    before = list(std_warnings.filters)
    with pytest.raises(re.error):
        vwarnings.enable_deprecation_warnings("(")
    assert std_warnings.filters == before
