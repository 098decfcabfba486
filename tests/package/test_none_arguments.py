"""None reaches every callable of every module, as it would reach a Python
function: the binding never refuses it ("incompatible function arguments"),
whatever the body then makes of it."""
import importlib
import inspect
import re

import pytest

MODULES = [
    "vyrex._core",
    "vyrex.log.colour",
    "vyrex.log.warnings",
    "vyrex.log.norik",
    "vyrex.log.commands.archive",
    "vyrex.log.commands.logs",
    "vyrex.log.commands.archive_catalog",
    "vyrex.log.commands.local_viewer",
    "vyrex.log.commands._liveview_core",
    "vyrex.log.commands.parser._base_reader_core",
    "vyrex.log.commands.parser.live",
    "vyrex.log.commands.parser.yaml_reader",
    "vyrex.log.commands.parser.xml_reader",
    "vyrex.log.commands.parser.xunit_reader",
    "vyrex.log.commands.parser.robot_reader",
    "vyrex.log.commands.parser.purgana_reader",
    "vyrex.log.commands.parser.raw_reader",
]

# What a binding says when it refuses an argument before the body runs:
# nanobind's dispatcher, and the class builder's typed parameters (which name
# the function called, not another one its body calls).
def binding_refusal(label):
    module = max((name for name in MODULES if label.startswith(name + ".")), key=len)
    qualname = label[len(module) + 1:].split(" = ")[0]
    return re.compile(r"incompatible function arguments|" + re.escape(qualname) + r"\(\) argument '[^']*' must be ")


class Bare:
    """A `self` that has nothing: a method body stops at its first use of it,
    before it could act on the outside world."""


def bare_instance(cls):
    """An instance of `cls` whose __init__ has not run: a `self` that has
    nothing, which the class's methods (method descriptors) accept."""
    try:
        return cls.__new__(cls)
    except TypeError:  # a class whose __new__ wants arguments (an Enum)
        return Bare()


def parameter_count(f):
    nb_signature = getattr(f, "__nb_signature__", None)
    if nb_signature:
        text = nb_signature[0][0]
        inner = text[text.index("(") + 1:text.rindex(")")]
        depth, count = 0, 1 if inner.strip() else 0
        for ch in inner:
            depth += ch in "([{"
            depth -= ch in ")]}"
            count += ch == "," and depth == 0
        return count
    params = inspect.signature(f).parameters.values()
    return sum(p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) for p in params)


def keyword_only(f):
    if getattr(f, "__nb_signature__", None):
        return []
    return [p.name for p in inspect.signature(f).parameters.values() if p.kind is p.KEYWORD_ONLY]


def callables():
    """(label, call) for each function of the modules and each method and
    property setter of their classes; `call()` passes None to every parameter."""
    for name in MODULES:
        module = importlib.import_module(name)
        for attr, obj in vars(module).items():
            if attr.startswith("__") or getattr(obj, "__module__", None) != name:
                continue
            if inspect.isclass(obj):
                for member_name, member in vars(obj).items():
                    if member_name.startswith("__") and member_name not in ("__init__", "__getitem__"):
                        continue
                    label = f"{name}.{attr}.{member_name}"
                    if isinstance(member, property):
                        if member.fset is not None:
                            yield label + " = None", set_none(member.fset, self_of(module, attr, member.fset))
                        continue
                    is_static = isinstance(member, staticmethod)
                    f = member.__func__ if isinstance(member, (staticmethod, classmethod)) else member
                    if not callable(f) or getattr(f, "__module__", name) != name:
                        continue  # a class attribute taken from elsewhere
                    yield label, call_with_none(f, None if is_static else self_of(module, attr, f))
            elif callable(obj):
                yield f"{name}.{attr}", call_with_none(obj)


def native_instance(module, cls_name, tmp_path):
    """An instance of a class bound natively, whose methods take only their own `self`."""
    from types import SimpleNamespace

    if cls_name == "SectionHandler":
        return module.SectionHandler()
    # the tree types: from the reader of the module that binds them
    if module.__name__.endswith("xunit_reader"):
        (tmp_path / "xunit.xml").write_text('<testsuite name="s"><testcase name="t"/></testsuite>')
        document = module.XunitReader(SimpleNamespace(dir=tmp_path, file="f")).get_root()
    else:
        (tmp_path / "ResultsDetails.xml").write_text("<report><testsuite/></report>")
        document = module.VeltaXMLResultParser(SimpleNamespace(dir=tmp_path, file="f")).get_root()
    return document if cls_name == "XmlDocument" else document.getroot()


def self_of(module, cls_name, f):
    # A class bound natively (nanobind's metaclass) has C++ instances, whether
    # its methods go through nanobind's dispatcher or are the core's functions.
    cls = getattr(module, cls_name)
    if type(cls).__module__ == "nanobind":
        return lambda tmp_path: native_instance(module, cls_name, tmp_path)
    return lambda tmp_path: bare_instance(cls)


def set_none(setter, make_self):
    def call(tmp_path):
        setter(make_self(tmp_path), None)

    call.takes_arguments = True
    return call


def call_with_none(f, make_self=None):
    bound = make_self is not None
    try:
        n = parameter_count(f)
        kw = dict.fromkeys(keyword_only(f))
    except ValueError:
        # slots of the bridge's own C types (send, throw, close): positional,
        # None-taking by the interpreter's own rules
        n, kw = 0, {}

    def call(tmp_path):
        args = [None] * n
        if bound and n:
            args[0] = make_self(tmp_path)
        return f(*args, **kw)

    call.takes_arguments = n > int(bound) or bool(kw)
    return call


CALLABLES = [(label, call) for label, call in callables() if call.takes_arguments]


@pytest.fixture
def nothing_leaves(monkeypatch, tmp_path):
    """No browser, no dashboard post, no archive found, files in a scratch directory."""
    from vyrex.log.commands import logs

    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("BROWSER", raising=False)
    monkeypatch.setattr(logs, "find_all_archives", lambda *a, **k: [])

    class NoRequests:
        @staticmethod
        def post(*args, **kwargs):
            raise ConnectionError("no network in this test")

    monkeypatch.setattr(logs, "requests", NoRequests)


def test_the_table_reaches_every_module_and_the_native_classes():
    labels = [label for label, _ in CALLABLES]
    for name in MODULES[1:]:
        assert any(label.rsplit(".", 2)[0] == name or label.rsplit(".", 1)[0] == name for label in labels), name
    for native in (".SectionHandler.parse_section", ".XmlElement.findall", ".XmlDocument.findtext"):
        assert any(label.endswith(native) for label in labels), native


@pytest.mark.parametrize("label, call", CALLABLES, ids=[label for label, _ in CALLABLES])
def test_none_is_never_refused_by_the_binding(label, call, nothing_leaves, tmp_path):
    try:
        result = call(tmp_path)
    except BaseException as e:  # the body may fail on None as Python code would
        assert not (isinstance(e, TypeError) and binding_refusal(label).search(str(e))), f"{label}: {e}"
    else:
        if inspect.iscoroutine(result) or type(result).__name__ == "coroutine":
            result.close()


def test_section_handler_takes_none_events_and_tables():
    from vyrex.log.commands.parser.live import SectionHandler

    handler = SectionHandler()
    assert handler.parse_section(None) == {"error": "'NoneType' object is not subscriptable", "section": "None"}
    with pytest.raises(AttributeError):
        handler.parse_testsuite_section(None, None)
    handler.tasks = None
    assert handler.tasks is None
    # a table that is no mapping: the event fails as data, the lookup finds nothing
    record = handler.parse_section({"event": "start_task", "seq_num": 1, "type": "Task", "name": "t",
                                    "logfile": "TaskLog.t"})
    assert set(record) == {"error", "section"}
    handler.tasks = {"TaskLog.t": "7"}
    record = handler.parse_section({"event": "start_section", "seq_num": 2, "type": "Section", "name": "s",
                                    "logs": {"file": "TaskLog.t"}})
    assert record["task_id"] == "7"


def test_tree_elements_take_none_as_the_element_tree_does(tmp_path):
    import xml.etree.ElementTree as ET
    from types import SimpleNamespace

    from vyrex.log.commands.parser.xunit_reader import XunitReader

    text = '<testsuite name="s"><testcase name="a"/><testcase name="b"/></testsuite>'
    (tmp_path / "xunit.xml").write_text(text)
    ours = XunitReader(SimpleNamespace(dir=tmp_path, file="f")).get_root().getroot()
    theirs = ET.fromstring(text)
    for element in (ours, theirs):
        for find in (element.findall, element.find, element.findtext):
            with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
                find(None)
    assert ours.get(None) is theirs.get(None) is None
    assert ours.get(None, "x") == theirs.get(None, "x") == "x"
    assert ours.findtext("missing", None) is theirs.findtext("missing", None) is None
    assert [c.get("name") for c in ours[0:2]] == [c.get("name") for c in theirs[0:2]] == ["a", "b"]
    assert ours[-1].get("name") == "b"
    with pytest.raises(TypeError):
        ours[None]
