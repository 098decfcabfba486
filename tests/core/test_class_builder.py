import asyncio
import inspect
import logging
import pickle

import pytest

import _vyrex_core_test as _core_test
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
        (lambda f: RecordingHandler().emit(), "RecordingHandler.emit() missing 1 required positional argument: 'record'"),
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


def test_typed_parameters_convert_the_bound_arguments():
    assert _core_test.typed_probe("t", True, 2, [], [1, 2]) == ("t", 1, 2.0, False, 2, None)
    assert _core_test.typed_probe("t", 3, 0.5, "yes", [], maybe="m") == ("t", 3, 0.5, True, 0, "m")
    handler = RecordingHandler()
    assert handler.window() == (0, None, False)
    assert handler.window(2, 5, strict=1) == (2, 5, True)
    # as the standard library's methods: `self` positional-only, left out once bound
    assert str(inspect.signature(RecordingHandler.window)) == "(self, /, start=0, size=None, *, strict=False)"
    assert str(inspect.signature(handler.window)) == "(start=0, size=None, *, strict=False)"


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((1, 2, 3.0, True, []), TypeError, "typed_probe() argument 'text' must be str, not int"),
        (("t", "2", 3.0, True, []), TypeError, "'str' object cannot be interpreted as an integer"),
        (("t", 2**40, 3.0, True, []), OverflowError, "Python int too large to convert to C integer"),
        (("t", 2, "x", True, []), TypeError, "must be real number, not str"),
        (("t", 2, 3.0, True, ()), TypeError, "typed_probe() argument 'items' must be list, not tuple"),
        (("t", 2, 3.0, True, [], 5), TypeError, "typed_probe() argument 'maybe' must be str, not int"),
    ],
)
def test_typed_parameters_reject_wrong_types(args, error, message):
    with pytest.raises(error) as info:
        _core_test.typed_probe(*args)
    assert message in str(info.value)


def test_typed_setter_and_coroutine_parameters():
    handler = RecordingHandler()
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        handler.count = "0"
    handler.count = 0
    assert asyncio.run(_core_test.Worker().compute(4)) == 20


@pytest.mark.parametrize(
    "kind, message",
    [
        ("count", "(self): the signature names 1 parameter besides *args and **kwargs, the body takes 2"),
        ("no varargs", "(a, *rest): nb::args must stand for *rest"),
        ("varargs misplaced", "(a, *rest, b): nb::args must stand for *rest"),
        ("kwargs without **", "(a): nb::kwargs without **kwargs"),
        ("default type", "(a, n=None): the default of 'n' does not convert to its C++ type"),
        ("async count", "(a, b): the signature names 2 parameters besides *args and **kwargs, the body takes 1"),
    ],
)
def test_mismatched_parameters_fail_when_the_function_is_made(kind, message):
    with pytest.raises(TypeError) as info:
        _core_test.register_mismatch(kind)
    assert str(info.value) == "probe: the C++ parameters do not match the signature " + message


Guarded = _core_test.Guarded


def test_as_built_only_for_the_built_class_itself():
    assert _core_test.as_built(Guarded)
    assert not _core_test.as_built(type("Sub", (Guarded,), {}))
    assert not _core_test.as_built(logging.Handler)
    assert not _core_test.as_built(42)


@pytest.mark.parametrize("owner, name, value", [
    ("Guarded", "emit", lambda self, record: None),  # an installed method replaced
    ("Guarded", "KIND", "other"),  # an installed attribute replaced
    ("Handler", "handle", lambda self, record: True),  # an inherited method relied on
    ("Guarded", "payload", property(lambda self: 1)),  # a descriptor over an instance attribute
    ("Handler", "payload", property(lambda self: 1)),  # ... from a base
])
def test_a_replacement_flips_as_built_until_undone(monkeypatch, owner, name, value):
    cls = Guarded if owner == "Guarded" else logging.Handler
    assert _core_test.as_built(Guarded)
    monkeypatch.setattr(cls, name, value, raising=False)
    assert not _core_test.as_built(Guarded)
    assert not _core_test.as_built(Guarded)  # the answer is kept, not flipped back
    monkeypatch.undo()
    assert _core_test.as_built(Guarded)


def test_as_built_sees_changes_made_between_checks(monkeypatch):
    original = Guarded.emit
    assert _core_test.as_built(Guarded)
    # Replaced and looked up (which gives the type a new version) before the next check.
    Guarded.emit = lambda self, record: None
    Guarded().emit
    Guarded.KIND
    assert not _core_test.as_built(Guarded)
    Guarded.emit = original
    assert _core_test.as_built(Guarded)
    del Guarded.emit
    assert not _core_test.as_built(Guarded)
    Guarded.emit = original
    assert _core_test.as_built(Guarded)


def test_unrelated_changes_keep_as_built(monkeypatch):
    monkeypatch.setattr(Guarded, "extra", 1, raising=False)
    monkeypatch.setattr(logging.Handler, "extra", 2, raising=False)
    assert _core_test.as_built(Guarded)
