"""Profilers see the package's calls as they see the standard library's C
functions: a c_call and a c_return (or c_exception) for each, under a name."""
import cProfile
import pstats
import sys
import xml.etree.ElementTree as ET

import pytest

import _vyrex_core_test as core_test

ROOT = ET.fromstring("<a><b/><b/></a>")
HANDLER = core_test.RecordingHandler()

# what is called, its name in sys.setprofile's events, its name in cProfile's table
CALLS = [
    pytest.param(lambda: ROOT.findall("b"), "findall",
                 "<method 'findall' of 'xml.etree.ElementTree.Element' objects>", id="twin: C findall"),
    pytest.param(lambda: core_test.signature_probe(1, d=2), "signature_probe",
                 "<built-in method _vyrex_core_test.signature_probe>", id="function"),
    pytest.param(lambda: HANDLER.window(1), "window", "<method 'window' of 'RecordingHandler' objects>",
                 id="method"),
    pytest.param(lambda: core_test.RecordingHandler(tag="x"), "RecordingHandler.__init__",
                 "<built-in method _vyrex_core_test.RecordingHandler.__init__>", id="class constructor"),
    pytest.param(lambda: core_test.await_it(None).close(), "await_it",
                 "<built-in method _vyrex_core_test.await_it>", id="coroutine function"),
]


def c_events(action):
    """The (event, name) pairs of the C calls sys.setprofile reports during `action()`."""
    events = []

    def profile(frame, event, arg):
        if event.startswith("c_"):
            events.append((event, arg.__name__))

    sys.setprofile(profile)
    try:
        action()
    except TypeError:
        pass
    finally:
        sys.setprofile(None)
    return events


@pytest.mark.parametrize("action, name, label", CALLS)
def test_setprofile_reports_the_call(action, name, label):
    events = c_events(action)
    assert ("c_call", name) in events
    assert events.index(("c_call", name)) < events.index(("c_return", name))


@pytest.mark.parametrize("action, name", [
    pytest.param(lambda: ROOT.findall(), "findall", id="twin: C findall"),
    pytest.param(lambda: core_test.signature_probe(), "signature_probe", id="function"),
    pytest.param(lambda: HANDLER.window(strict=1, bogus=2), "window", id="method"),
    pytest.param(lambda: core_test.await_it(), "await_it", id="coroutine function"),
])
def test_setprofile_reports_a_failing_call(action, name):
    events = c_events(action)
    assert events.index(("c_call", name)) < events.index(("c_exception", name))
    assert ("c_return", name) not in events


@pytest.mark.parametrize("action, name, label", CALLS)
def test_cprofile_lists_the_call_by_name(action, name, label):
    profiler = cProfile.Profile()
    profiler.runcall(lambda: [action() for _ in range(3)])
    calls = {function: primitive for (_, _, function), (primitive, *_) in pstats.Stats(profiler).stats.items()}
    assert calls[label] == 3
