import inspect
import logging
import pickle

import pytest

_core_test = pytest.importorskip("_vyrex_core_test")
RecordingHandler = _core_test.RecordingHandler


def test_handler_subclass_cooperates_with_logging():
    handler = RecordingHandler(tag="t")
    handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
    logger = logging.getLogger("core.test.handler")
    logger.addHandler(handler)
    try:
        logger.warning("disk %s", "full")
    finally:
        logger.removeHandler(handler)
    assert handler.records == ["t: WARNING disk full"]
    assert handler.count == 1
    handler.count = 0
    assert handler.records == []
    with pytest.raises(ValueError, match="count can only be reset to 0"):
        handler.count = 3


def test_class_identity_and_members():
    assert RecordingHandler.__module__ == "_vyrex_core_test"
    assert RecordingHandler.__qualname__ == "RecordingHandler"
    assert RecordingHandler.__doc__ == "Keeps formatted records."
    assert RecordingHandler.emit.__qualname__ == "RecordingHandler.emit"
    assert issubclass(RecordingHandler, logging.Handler)
    handler = RecordingHandler()
    handler.extra = 1  # instances have a __dict__
    assert vars(handler)["extra"] == 1
    assert RecordingHandler.describe(logging.ERROR) == "ERROR"
    assert RecordingHandler.make("made").tag == "made"
    assert inspect.signature(RecordingHandler.__init__).parameters["tag"].default == "rec"


def test_subclass_overrides_are_dispatched_through_self():
    class Upper(RecordingHandler):
        def format(self, record):
            return super().format(record).upper()

    handler = Upper(tag="u")
    handler.handle(logging.makeLogRecord({"msg": "quiet"}))
    assert handler.records == ["U: QUIET"]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda f: f(1, d=4), (1, 1, (), "x", 4, {})),
        (lambda f: f(1, 2, 3, c="y", d=4, e=5), (1, 2, (3,), "y", 4, {"e": 5})),
        (lambda f: f(a=7, d=0), (7, 1, (), "x", 0, {})),
    ],
)
def test_arguments_bind_like_python(call, expected):
    assert call(_core_test.signature_probe) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f(d=1), "signature_probe() missing 1 required positional argument: 'a'"),
        (lambda f: f(1), "signature_probe() missing 1 required keyword-only argument: 'd'"),
        (lambda f: f(1, a=2, d=3), "signature_probe() got multiple values for argument 'a'"),
        (lambda f: RecordingHandler.emit(f), "RecordingHandler.emit() missing 1 required positional argument: 'record'"),
        (lambda f: RecordingHandler(1, 2), "RecordingHandler.__init__() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda f: RecordingHandler(bogus=1), "RecordingHandler.__init__() got an unexpected keyword argument 'bogus'"),
    ],
)
def test_argument_errors_use_python_texts(call, message):
    with pytest.raises(TypeError) as info:
        call(_core_test.signature_probe)
    assert str(info.value) == message


def test_signature_is_visible_to_inspect():
    assert str(inspect.signature(_core_test.signature_probe)) == "(a, b=1, *args, c='x', d, **kw)"


def test_functions_pickle_by_reference():
    assert pickle.loads(pickle.dumps(_core_test.signature_probe)) is _core_test.signature_probe
