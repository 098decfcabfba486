"""How the readers parse their files: the element tree they see, errors, and entities that are never fetched."""
import warnings
import xml.etree.ElementTree as ET
from xml.etree import ElementPath

import pytest

from vyrex.log.commands.parser.xml_reader import VeltaXMLResultParser
from vyrex.log.commands.parser.xunit_reader import XunitReader

READERS = [(XunitReader, "xunit.xml"), (VeltaXMLResultParser, "ResultsDetails.xml")]


def tree_of(element):
    """(tag, attrib, text, children) of an element, recursively."""
    return (element.tag, dict(element.attrib), element.text, [tree_of(child) for child in element])


@pytest.fixture(params=READERS, ids=["xunit", "legacy"])
def load(request, archive_with):
    """load(data) -> the root element of the reader's own tree of `data`."""
    reader_class, name = request.param

    def parse(data):
        return reader_class(archive_with(name, data)).get_root().getroot()

    return parse


@pytest.mark.parametrize("data", [
    '<a x="1" y="2">text<b/>tail<c>inner</c></a>',
    '<a>\n  <b>one</b>\n  <b/>\n</a>',
    '<r xmlns="urn:one" xmlns:t="urn:two"><t:c t:k="v" k="w">x</t:c><d/></r>',
    '<r><!-- comment -->a<![CDATA[<not a tag>]]>&amp;&#233;<?pi data?><x/></r>',
    '<?xml version="1.0" encoding="ISO-8859-1"?><r a="\xe9">caf\xe9</r>'.encode("latin-1"),
    '<?xml version="1.0" encoding="windows-1252"?><r>\u20ac</r>'.encode("cp1252"),
    '<?xml version="1.0" encoding="UTF-16"?><r>\u00fcber</r>'.encode("utf-16"),
    '<!DOCTYPE r [<!ENTITY who "world">]><r a="&who;">hello &who;</r>',
])
def test_tree_is_the_element_tree_of_the_document(load, tmp_path, data):
    path = tmp_path / "expected.xml"
    path.write_bytes(data.encode() if isinstance(data, str) else data)
    expected = tree_of(ET.parse(path).getroot())
    assert tree_of(load(data)) == _without_tails(expected)


def _without_tails(tree):
    # the readers keep each element's own text; ElementTree's tails are not part of this comparison
    tag, attrib, text, children = tree
    return (tag, attrib, text, [_without_tails(c) for c in children])


@pytest.mark.parametrize("data", [
    "",
    "<a>",
    "<a></b>",
    "<a>&nbsp;</a>",
    "<a/><b/>",
    "<a x='1' x='2'/>",
    # external entities are never fetched: referencing one is an undefined entity
    '<!DOCTYPE a [<!ENTITY ext SYSTEM "SECRET">]><a>&ext;</a>',
    '<!DOCTYPE a SYSTEM "SECRET"><a>&ent;</a>',
    # entity expansion is bounded
    '<!DOCTYPE a [<!ENTITY a0 "xxxxxxxxxx">' + "".join(
        f'<!ENTITY a{i} "{("&a%d;" % (i - 1)) * 10}">' for i in range(1, 10)) + ']><a>&a9;</a>',
])
def test_errors_are_the_element_tree_parse_errors(load, tmp_path, data):
    secret = tmp_path / "SECRET"
    secret.write_text("<!ENTITY ent 'leaked'>top secret")
    path = tmp_path / "expected.xml"
    path.write_text(data)
    with pytest.raises(ET.ParseError) as expected:
        ET.parse(path)
    with pytest.raises(ET.ParseError) as raised:
        load(data)
    assert str(raised.value) == str(expected.value)
    assert (raised.value.code, raised.value.position) == (expected.value.code, expected.value.position)


@pytest.mark.parametrize("reader_class", [XunitReader, VeltaXMLResultParser])
def test_missing_file_is_the_open_error(reader_class, archive_with):
    archive = archive_with("unrelated.xml", "<a/>")
    with pytest.raises(FileNotFoundError) as raised:
        reader_class(archive).get_root()
    assert raised.value.filename.startswith(str(archive.dir))


def test_element_view(load):
    root = load('<r k="v"><a>1</a><b/></r>')
    assert (root.tag, root.text, root.attrib, root.get("k"), root.get("x", 0)) == ("r", None, {"k": "v"}, "v", 0)
    assert [e.tag for e in root] == ["a", "b"] and len(root) == 2
    assert root[0].text == "1" and root[-1].tag == "b"
    with pytest.raises(IndexError):
        root[2]


@pytest.mark.parametrize("path", ["./a", "a/b", "./a/b", "x:c", "./x:c/x:d", "./missing", "."])
def test_paths_match_element_tree(load, tmp_path, path):
    data = ('<r xmlns:x="urn:x"><a><b>1</b></a><a/><a><b/><b>3</b></a>'
            '<x:c><x:d>4</x:d><d>no</d></x:c><x:c><x:d/></x:c></r>')
    namespaces = {"x": "urn:x"}
    (tmp_path / "expected.xml").write_text(data)
    expected = ET.parse(tmp_path / "expected.xml")
    ours = load(data)
    assert [tree_of(e) for e in ours.findall(path, namespaces)] == [
        _without_tails(tree_of(e)) for e in expected.getroot().findall(path, namespaces)]
    found, wanted = ours.find(path, namespaces), expected.getroot().find(path, namespaces)
    assert (found is None) == (wanted is None)
    assert ours.findtext(path, "none", namespaces) == expected.getroot().findtext(path, "none", namespaces)


def test_document_paths_start_at_the_root(archive_with):
    reader = XunitReader(archive_with("xunit.xml", "<r><a>1</a></r>"))
    doc = reader.get_root()
    assert [e.text for e in doc.findall("./a")] == ["1"]
    assert doc.findtext("a") == "1" and doc.find("b") is None
    with pytest.raises(SyntaxError, match="prefix 'y' not found in prefix map"):
        doc.findall("./y:a")


# A document of suites and cases with a namespace, attributes, repeated tags,
# nested elements and text spread over children and tails.
PATH_DOCUMENT = (
    '<testsuites xmlns:q="urn:q">'
    '<testsuite name="S1" tests="2"><testcase name="a" time="1"/>'
    '<testcase name="b"><failure message="m">boom</failure></testcase>'
    '<properties><property name="p" value="1"/></properties></testsuite>'
    '<testsuite name="S2"><testcase name="c"><skipped/></testcase><testcase name="d"/>'
    '<testcase name="e">out <b>bold</b> tail</testcase></testsuite>'
    '<testsuite><q:meta q:k="v">x</q:meta><meta>y</meta><testsuite name="inner"><testcase name="f"/></testsuite>'
    '</testsuite>'
    '<a.b>dotted</a.b><x>one</x><x>two</x></testsuites>')

PATHS = [
    # steps
    "testsuite", "./testsuite/testcase", "*", "*/testcase", "*/*/*", ".", "./", "testsuite/", ".//testcase",
    "testsuite//testcase", ".//*", "testsuite/..", "testsuite/testcase/..", "..", ".//testcase/../..",
    "testsuite/.//testcase", ".//testsuite//testcase", "a.b", "missing", "", " ", "::", "x", "testcase",
    # wildcards and namespaces
    "{urn:q}*", "{*}meta", "*/{*}meta", "{}*", "*/{}*", "{*}*", "*/{urn:q}meta", "q:meta", "*/q:meta",
    "*/{}meta", ".//{*}meta",
    # predicates
    "testsuite[@name]", "testsuite[@name='S2']", 'testsuite[@name="S1"]', "testsuite[@name!='S1']",
    "*/testcase[@time]", "testsuite[ @name = 'S2' ]", "*/testcase[failure]", "*/testcase[{*}failure]",
    "testsuite[testcase]", "testsuite[1]", "testsuite[3]", "testsuite[4]", "*/testcase[1]", "*/testcase[last()]",
    "*/testcase[last()-1]", "*/testcase[last()-5]", "x[2]", "x[99999999999999999999999]",
    "*/testcase[failure='boom']", "*/testcase[failure!='boom']", "*/testcase[.='out bold tail']",
    "*/testcase[.!='']", "*/*[.='y']", "x[.='two']", "testsuite[@name='S2']/testcase[2]", ".//testcase[@name='f']/..",
    "testsuite[1]/testcase[failure]/failure",
    # refused
    "/testsuite", "//testcase", "testsuite[", "testsuite[@name", "@name", "testsuite[0]", "testsuite[-1]",
    "testsuite[last()-0]", "testsuite[last()+1]", "testsuite[last()-x]", "testsuite[first()]", "testsuite[@]",
    "testsuite[1=1]", ".//[", ".//.", "y:a", "testsuite/'x'", "testsuite[.]", "!",
]


def outcome(call):
    """What a call gives: its value (elements as trees), or its exception's type and text."""
    try:
        value = call()
    except Exception as e:  # the comparison is of the exceptions themselves
        return ("raises", type(e), str(e))
    if value is None or isinstance(value, str):
        return value
    if hasattr(value, "tag"):
        return _without_tails(tree_of(value))
    return [_without_tails(tree_of(e)) for e in value]


@pytest.mark.parametrize("namespaces", [None, {"q": "urn:q"}, {"": "urn:q", "q": "urn:q"}],
                         ids=["plain", "prefix", "default"])
@pytest.mark.parametrize("path", PATHS)
def test_paths_answer_as_element_tree(load, path, namespaces):
    ours, theirs = load(PATH_DOCUMENT), ET.fromstring(PATH_DOCUMENT)
    for method in ("findall", "find", "iterfind"):
        assert outcome(lambda: getattr(ours, method)(path, namespaces)) == outcome(
            lambda: getattr(theirs, method)(path, namespaces)), method
    assert outcome(lambda: ours.findtext(path, "none", namespaces)) == outcome(
        lambda: theirs.findtext(path, "none", namespaces))
    # below the root: the context is the element searched from, not the document
    inner, theirs_inner = ours[2], theirs[2]
    assert outcome(lambda: inner.findall(path, namespaces)) == outcome(
        lambda: theirs_inner.findall(path, namespaces))


@pytest.mark.parametrize("reader_class, name", READERS, ids=["xunit", "legacy"])
@pytest.mark.parametrize("path", ["testsuite", ".//testcase", "/testsuite", "//testcase", "/", "[", 5, None])
def test_document_paths_answer_as_element_tree(archive_with, reader_class, name, path):
    ours = reader_class(archive_with(name, PATH_DOCUMENT)).get_root()
    theirs = ET.ElementTree(ET.fromstring(PATH_DOCUMENT))
    for method in ("findall", "find", "findtext", "iterfind"):
        with warnings.catch_warnings(record=True) as our_warnings:
            warnings.simplefilter("always")
            got = outcome(lambda: getattr(ours, method)(path))
        with warnings.catch_warnings(record=True) as their_warnings:
            warnings.simplefilter("always")
            wanted = outcome(lambda: getattr(theirs, method)(path))
        assert got == wanted, method
        assert [(w.category, str(w.message), w.filename) for w in our_warnings] == [
            (w.category, str(w.message), __file__) for w in their_warnings]


@pytest.mark.parametrize("path", [None, 5, b"testsuite", b".//testcase", ["testsuite"], ("x",)])
def test_paths_that_are_no_text_fail_as_in_element_tree(load, path):
    ours, theirs = load(PATH_DOCUMENT), ET.fromstring(PATH_DOCUMENT)
    for method in ("findall", "find", "findtext", "iterfind"):
        assert outcome(lambda: getattr(ours, method)(path)) == outcome(lambda: getattr(theirs, method)(path))


def test_namespace_maps_are_read_as_element_tree_reads_them(load):
    ours, theirs = load(PATH_DOCUMENT), ET.fromstring(PATH_DOCUMENT)

    class Refusing(dict):
        def __getitem__(self, key):
            raise LookupError("no map here")

    for namespaces in ({"q": ["not hashable"]}, {1: "a", "q": "b"}, Refusing(q="urn:q"), {"q": 7}):
        for path in ("*/q:meta", "testsuite"):
            # ElementTree keeps the paths it compiled, by path and map items:
            # one compiled by an earlier test would spare it the refusing map.
            ElementPath._cache.clear()
            assert outcome(lambda: ours.findall(path, namespaces)) == outcome(
                lambda: theirs.findall(path, namespaces))


@pytest.mark.parametrize("reader_class, name", READERS, ids=["xunit", "legacy"])
def test_tree_classes_behave_as_python_classes(archive_with, reader_class, name):
    import copy
    import inspect
    import pickle
    import sys
    import weakref

    module = sys.modules[reader_class.__module__]
    document = reader_class(archive_with(name, PATH_DOCUMENT)).get_root()
    root = document.getroot()
    for cls, obj in ((module.XmlDocument, document), (module.XmlElement, root)):
        assert cls.__module__ == module.__name__ and type(obj) is cls
        assert weakref.ref(obj)() is obj
        assert str(inspect.signature(cls.find)) == str(inspect.signature(ET.Element.find))
    assert [e.get("name") for e in copy.copy(root).findall("testsuite")] == ["S1", "S2", None]
    # a document pickles as its tree (how it comes back from a worker process)
    again = pickle.loads(pickle.dumps(document))
    assert outcome(lambda: again.getroot().findall(".//testcase")) == outcome(lambda: root.findall(".//testcase"))
    with pytest.raises(TypeError, match="doesn't apply to a 'object' object"):
        module.XmlElement.findall(object(), "x")


@pytest.mark.parametrize("data", [b"", bytes(31), bytes(32), b"\xff" * 64])
def test_a_pickled_tree_is_checked_before_use(data):
    from vyrex.log.commands.parser.xunit_reader import _xml_document

    with pytest.raises(ValueError):
        _xml_document(data)


def test_a_pickled_tree_whose_links_go_round_is_refused(archive_with):
    from vyrex.log.commands.parser.xunit_reader import _xml_document

    data = bytearray(XunitReader(archive_with("xunit.xml", "<r><a/></r>")).get_root().__reduce__()[1][0])
    _xml_document(bytes(data))  # as made
    # the root's first child, 28 bytes into the first node after the four counts, made the root itself
    data[32 + 28:32 + 32] = (0).to_bytes(4, "little")
    with pytest.raises(ValueError, match="corrupt XML tree"):
        _xml_document(bytes(data))


def test_whole_texts_of_an_indented_document(load):
    # indentation repeats between the tags; each element's whole text takes in its children's tails
    data = "<r>\n  <a>x\n    <b>y</b>\n    z\n  </a>\n  <a>\n  </a>\n  <c><b>y</b>\n    z\n  </c>\n</r>"
    ours, theirs = load(data), ET.fromstring(data)
    for element in list(theirs.iter())[1:]:
        path = f".//*[.='{''.join(element.itertext())}']"
        assert outcome(lambda: ours.findall(path)) == outcome(lambda: theirs.findall(path)) != []
