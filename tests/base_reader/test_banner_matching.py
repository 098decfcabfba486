"""Banner lines are recognised natively with the interpreter's own answers:
the device, type and title that Pattern's regular expressions give, for
crafted and long lines alike."""
import asyncio
import random
import threading

import pytest

from vyrex.log.commands.parser._base_reader_core import Pattern

from section_helpers import task_line
from test_device_executions import HOST, executions, line, section_over

TYPES = {"executing": "execute", "configure": "config"}

TOKENS = ["+++", "+", " ", ":", ": ", "'", "R1", "a", "x:y", "\u00a0", "\u2003", "\u3000", "\t", "é", "\x1c",
          "config", "ping", "execute", "executing", "configure", "command", " command '", "' +++",
          ": config +++", ": ping +++", ": execute command '", "]: "]
TARGETS = ["1.2.3.4", "\u0661\u0662.3", "1.2.x", "..", "1 2", "", "²"]


def crafted_messages(count=3000, seed=15):
    rng = random.Random(seed)
    messages = []
    for _ in range(count):
        text = "+++ " if rng.random() < 0.85 else rng.choice(["+++", "++ ", " +++ "])
        text += "".join(rng.choice(TOKENS) for _ in range(rng.randint(0, 9)))
        text += rng.choice(["", " +++", ": config +++", ": ping +++", "' +++", ": configure command 'x' +++"])
        messages.append(text)
    return messages


def expected_execution(message, target):
    """What Pattern's expressions find in the banner line and its target line."""
    text = message.rstrip()  # the line is stripped: only its end touches the message
    found = Pattern.pattern_config_ping.match(text) or Pattern.pattern_command.match(text)
    if not found:
        return None
    groups = found.groupdict()
    execute_type = TYPES.get(groups["execute_type"], groups["execute_type"])
    title = groups.get("title")
    if execute_type == "ping":
        ip = Pattern.pattern_ping_ip.match(f"Target IP address: {target}".strip())
        title = ip["ip"] if ip else None
    return groups["device"], execute_type, title


def test_crafted_banners_give_the_expressions_answers(archive):
    rng = random.Random(5)
    blocks, expected = [], []
    for seq, message in enumerate(crafted_messages()):
        target = rng.choice(TARGETS)
        blocks.append(line(seq, "03:04:05", message) + f"Target IP address: {target}\n"
                      + line(seq, "03:04:06", "done"))
        expected.append(expected_execution(message, target))
    found = [(e.device, e.execute_type, getattr(e, "title", None))
             for e in executions(section_over(archive, "".join(blocks))).values()]
    wanted = [e for e in expected if e is not None]
    assert found == wanted
    # The table reaches every kind of answer.
    assert {e[1] for e in wanted} == {"execute", "config", "ping"}
    assert any(e[1] == "ping" and e[2] for e in wanted) and any(e[1] == "ping" and not e[2] for e in wanted)


LONG = 10_000_000


@pytest.mark.parametrize("message, device, execute_type, title", [
    ("+++ " + "x" * LONG, None, None, None),                      # quadratic for the engine: never ended
    ("+++ " + "x" * LONG + " +++", None, None, None),
    ("+++ R1" + ":" * LONG + ": config +++", "R1" + ":" * LONG, "config", None),
    ("+++ R1: executing command '" + "y" * LONG + "' +++", "R1", "execute", "y" * LONG),
])
def test_long_lines_are_scanned_in_one_pass(archive, message, device, execute_type, title):
    text = line(1, "03:04:05", message) + line(2, "03:04:06", "done")
    found = list(executions(section_over(archive, text)).values())
    if device is None:
        assert found == []
    else:
        (execution,) = found
        assert (execution.device, execution.execute_type, getattr(execution, "title", None)) == (
            device, execute_type, title)


def test_a_long_host_is_searched_in_lines_in_one_pass(archive):
    # Every line of an open execution is searched for the host: a search that
    # compares the host at each place of the line never ended on these.
    host = "h" * 1_000_000 + "A"
    text = (task_line(1, host, "03:04:05", "+++ R1: config +++") + ("h" * LONG + "\n") * 2
            + task_line(2, host, "03:04:06", "done"))
    (execution,) = executions(section_over(archive, text, host=host)).values()
    assert (execution.device, execution.execute_type, execution.start_line, execution.end_line) == ("R1", "config", 0, 3)


def test_patterns_put_on_pattern_are_used_off_the_loop_thread(archive, monkeypatch):
    import re
    threads = []

    class Recording:
        def __init__(self, text):
            self.compiled = re.compile(text)

        def match(self, text):
            threads.append(threading.current_thread())
            return self.compiled.match(text)

    monkeypatch.setattr(Pattern, "pattern_config_ping", Recording(r"^\+\+\+ (?P<device>\S+) (?P<execute_type>reload) \+\+\+$"))
    text = line(1, "03:04:05", "+++ R1 reload +++") + line(2, "03:04:06", "+++ R2: config +++") + line(3, "03:04:07", "x")
    found = list(executions(section_over(archive, text)).values())
    assert [(e.device, e.execute_type) for e in found] == [("R1", "reload")]
    assert threads and threading.main_thread() not in threads
