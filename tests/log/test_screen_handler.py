import io
import logging
import sys

import pytest

from vyrex.log.norik import ColouredScreenFormatter, ScreenFormatter, ScreenHandler

ESC = "\x1b"


def test_follows_the_current_standard_output(lab7, make_logger, monkeypatch):
    handler = ScreenHandler()
    logger = make_logger("vyrex.quorra", handler)
    first, second = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", first)
    logger.info("one")
    monkeypatch.setattr(sys, "stdout", second)
    assert handler.stream is second
    logger.error("two\nlines")
    assert first.getvalue() == "2024-05-01T12:34:56: %QUORRA-INFO: one\n"
    assert second.getvalue() == (f"2024-05-01T12:34:56: %QUORRA-ERROR: {ESC}[31mtwo{ESC}[0m{ESC}[39m\n"
                                 f"2024-05-01T12:34:56: %QUORRA-ERROR: {ESC}[31mlines{ESC}[0m{ESC}[39m\n")


def test_own_stream_until_none_is_assigned(lab7, make_logger, monkeypatch):
    own, stdout = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", stdout)
    handler = ScreenHandler(own, coloured=False)
    logger = make_logger("vyrex.quorra", handler)
    logger.warning("to own")
    handler.stream = None
    logger.warning("to stdout")
    assert own.getvalue() == "2024-05-01T12:34:56: %QUORRA-WARNING: to own\n"
    assert stdout.getvalue() == "2024-05-01T12:34:56: %QUORRA-WARNING: to stdout\n"
    handler.setStream(own)
    assert handler.stream is own and handler._stream is own


@pytest.mark.parametrize("kwargs, coloured, formatter", [
    ({}, True, ColouredScreenFormatter),
    ({"coloured": False}, False, ScreenFormatter),
    ({"coloured": ""}, "", ScreenFormatter),
    ({"coloured": "yes"}, "yes", ColouredScreenFormatter),
])
def test_coloured_setting_picks_the_formatter(kwargs, coloured, formatter):
    handler = ScreenHandler(**kwargs)
    assert handler.coloured == coloured and type(handler.formatter) is formatter
    handler.coloured = not coloured
    assert type(handler.formatter) is (ScreenFormatter if coloured else ColouredScreenFormatter)


def test_defaults_of_the_base_handler():
    handler = ScreenHandler()
    assert (handler.level, handler.name, handler.filters, handler.terminator) == (logging.NOTSET, None, [], "\n")
    assert ScreenHandler.__doc__ and "coloured" in ScreenHandler.__doc__


def test_text_form(monkeypatch):
    class Named(io.StringIO):
        name = "<fake stdout>"

    monkeypatch.setattr(sys, "stdout", Named())
    assert str(ScreenHandler()) == "< ScreenHandler - <fake stdout> >"

    class MyScreen(ScreenHandler):
        pass

    assert str(MyScreen(sys.stderr)) == f"< MyScreen - {sys.stderr.name} >"
    with pytest.raises(AttributeError):
        str(ScreenHandler(io.StringIO()))


def test_write_failure_goes_to_the_logging_error_report(lab7, capsys):
    class Broken(io.StringIO):
        def write(self, text):
            raise OSError("disk gone")

    handler = ScreenHandler(Broken())
    handler.handle(logging.makeLogRecord({"msg": "lost", "name": "vyrex.quorra"}))
    err = capsys.readouterr().err
    assert "--- Logging error ---" in err and "OSError: disk gone" in err and "Message: 'lost'" in err
