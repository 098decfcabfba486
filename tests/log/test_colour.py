import enum
import logging

import pytest

from vyrex.log.colour import (BgColour, ColouredLogLevelFormatter, ColourizingFormatter, FgColour, Palette,
                              Style)

ESC = "\x1b"
RESET = ESC + "[0m" + ESC + "[39m"
NAMES = ["BLACK", "RED", "GREEN", "YELLOW", "BLUE", "MAGENTA", "CYAN", "WHITE", "BRIGHT_BLACK", "BRIGHT_RED",
         "BRIGHT_GREEN", "BRIGHT_YELLOW", "BRIGHT_BLUE", "BRIGHT_MAGENTA", "BRIGHT_CYAN", "BRIGHT_WHITE"]


def test_enumerations_are_palette_enums_with_sgr_values():
    for palette in (Style, FgColour, BgColour):
        assert issubclass(palette, enum.Enum) and issubclass(palette, Palette)
        assert palette.__module__ == "vyrex.log.colour"
    assert [m.name for m in Style] == ["BOLD", "LIGHT", "RESET"]
    assert [m.value for m in Style] == [ESC + "[1m", ESC + "[2m", RESET]
    assert [m.name for m in FgColour] == NAMES == [m.name for m in BgColour]
    assert [m.value for m in FgColour] == [f"{ESC}[{n}m" for n in [*range(30, 38), *range(90, 98)]]
    assert [m.value for m in BgColour] == [f"{ESC}[{n}m" for n in [*range(40, 48), *range(100, 108)]]


def test_apply_wraps_text_in_member_and_reset():
    assert FgColour.GREEN.apply("text") == ESC + "[32m" + "text" + RESET
    assert Style.BOLD.apply("") == ESC + "[1m" + RESET
    with pytest.raises(TypeError):
        FgColour.RED.apply(5)


@pytest.mark.parametrize("colours, expected", [
    ((), ""),
    ((None, None), ""),
    ((FgColour.RED, None, Style.BOLD), ESC + "[31m" + ESC + "[1m"),
    ((BgColour.BRIGHT_RED, FgColour.BLACK), ESC + "[101m" + ESC + "[30m"),
])
def test_mix_joins_the_given_colours_in_order(colours, expected):
    assert Palette.mix(*colours) == expected


def test_paint():
    text = "some text"
    assert Palette.paint(text) is text
    assert Palette.paint(text, None, None) is text
    assert Palette.paint(5, None) == 5
    assert Palette.paint(text, FgColour.RED, None, Style.BOLD) == ESC + "[31m" + ESC + "[1m" + text + RESET
    with pytest.raises(AttributeError, match="value"):
        Palette.mix("red")
    assert Palette.mix.__doc__ == "mixes multiple colors together and return one color code"


def record_at(level, message="msg", **attrs):
    record = logging.LogRecord("x", level, __file__, 1, message, (), None)
    record.message = message
    record.__dict__.update(attrs)
    return record


@pytest.mark.parametrize("level, attrs, painted, level_result", [
    (logging.INFO, {}, "msg", False),
    (logging.INFO, {"colour": "red"}, ESC + "[31mmsg" + RESET, False),
    (logging.INFO, {"colour": "Bright_Red"}, ESC + "[91mmsg" + RESET, False),
    (logging.INFO, {"bg_colour": "bright_white"}, ESC + "[107mmsg" + RESET, False),
    (logging.INFO, {"colour": "red", "bg_colour": "white", "style": "light"},
     ESC + "[31m" + ESC + "[47m" + ESC + "[2mmsg" + RESET, False),
    (25, {}, "msg", False),
    (logging.NOTSET, {}, "msg", False),
    (logging.DEBUG, {}, ESC + "[36mmsg" + RESET, True),
    (logging.WARNING, {"colour": "nosuchcolour"}, ESC + "[33mmsg" + RESET, True),
    (logging.ERROR, {}, ESC + "[31mmsg" + RESET, True),
    (logging.ERROR, {"style": "bold"}, ESC + "[1mmsg" + RESET, False),
    (logging.CRITICAL, {}, ESC + "[1m" + ESC + "[31mmsg" + RESET, True),
    # Values that are not text name no colour; the record is still formatted.
    (logging.WARNING, {"colour": None}, ESC + "[33mmsg" + RESET, True),
    (logging.INFO, {"colour": 31, "bg_colour": None, "style": b"BOLD"}, "msg", False),
])
def test_level_formatter_paints_by_record_colours_then_by_level(level, attrs, painted, level_result):
    formatter = ColouredLogLevelFormatter("%(levelname)s %(coloured_message)s")
    record = record_at(level, **attrs)
    assert formatter._apply_colour(record) is level_result
    assert record.coloured_message == painted
    assert record.message == "msg"
    assert formatter.format(record) == f"{record.levelname} {painted}"


def test_explicit_colours_report_whether_any_was_found():
    formatter = ColourizingFormatter("%(coloured_message)s")
    assert formatter._apply_colour(record_at(logging.ERROR, style="BOLD")) is True
    plain = record_at(logging.ERROR)
    assert formatter._apply_colour(plain) is False
    assert plain.coloured_message == "msg"
    assert formatter.format(record_at(logging.INFO, colour="blue")) == ESC + "[34mmsg" + RESET


def test_format_message_goes_through_overridden_apply_colour():
    class Shouting(ColouredLogLevelFormatter):
        def _apply_colour(self, record):
            record.coloured_message = record.message.upper()
            return True

    record = record_at(logging.ERROR)
    assert Shouting("%(coloured_message)s").formatMessage(record) == "MSG"


def test_level_map_entries_and_override():
    assert list(ColouredLogLevelFormatter.LEVEL_MAP) == [10, 30, 40, 50]
    formatter = ColouredLogLevelFormatter("%(coloured_message)s")
    formatter.LEVEL_MAP = {logging.INFO: FgColour.GREEN.apply}
    assert formatter.format(record_at(logging.INFO)) == ESC + "[32mmsg" + RESET
    assert formatter.format(record_at(logging.ERROR)) == "msg"


def test_format_message_without_message_fails():
    record = logging.LogRecord("x", logging.INFO, __file__, 1, "m", (), None)
    with pytest.raises(AttributeError, match="message"):
        ColouredLogLevelFormatter("%(message)s").formatMessage(record)
