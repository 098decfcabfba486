"""How the readers parse their files: the element tree they see, errors, and entities that are never fetched."""
import xml.etree.ElementTree as ET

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
    with pytest.raises(SyntaxError):
        doc.findall("./y:a")
    with pytest.raises(SyntaxError):
        doc.findall(".//a")
