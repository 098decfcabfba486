"""RobotReader: the texts it reads come out as the full document has them, whatever
blanks, comments, CDATA sections, entities or markup surround them."""
import asyncio
from concurrent.futures import ThreadPoolExecutor

import pytest

import vyrex.log.commands.parser.robot_reader as robot_reader
from robot_docs import case, document, kw, statistics, status, suite
from vyrex.log.commands.parser.robot_reader import RobotReader


class ThroughSteps(RobotReader):
    """The same reader with its steps called through the object, on the document get_root returns."""

    def _parse_job(self, root_element):
        return super()._parse_job(root_element)


def items(value):
    """`value` with every mapping turned into its list of items: key order counts."""
    if isinstance(value, dict):
        return [(key, items(v)) for key, v in value.items()]
    if isinstance(value, list):
        return [items(v) for v in value]
    return value


def as_read(archive, reader_class):
    return items(asyncio.run(reader_class(archive).parse()).results)


def keyword_with(doc_body):
    return f'\n  <kw name="K">\n    <doc>{doc_body}</doc>\n    {status()}\n  </kw>'


def all_tests(text):
    return statistics(total=f'\n<stat pass="3" fail="1" skip="0">{text}</stat>\n')


DOC_TEXTS = [
    "plain words",
    "",
    "   ",                                   # blanks alone
    "  leading and trailing  ",
    "\n  indented\n",
    "  \r\n  carriage return first",
    "text  \r\n  <b/>",
    "  <![CDATA[after blanks]]>",
    "<![CDATA[a]]>  <![CDATA[b]]>",
    "text<![CDATA[ and cdata]]>",
    "  <!-- comment -->text",
    "text<!-- split -->more",
    "  <?pi data?>text",
    "  <b>bold</b> tail",
    "text  <b/> tail",
    "  &amp; entity",
    "&#32; character reference",
    '<b xml:space="preserve">  </b>',
]


@pytest.mark.parametrize("doc_body", DOC_TEXTS)
def test_documentation_texts(archive, write_output, doc_body):
    body = keyword_with(doc_body) + keyword_with("second") + "\n"
    write_output(document(suite("\n" + case("T", id="t1", doc=doc_body, body=body) + "\n")))
    fast = as_read(archive, RobotReader)
    assert fast == as_read(archive, ThroughSteps)


@pytest.mark.parametrize("text", [
    "All Tests",
    "  All Tests",
    "  <![CDATA[All Tests]]>",
    "<![CDATA[All Tests]]>",
    "  \r\nAll Tests",
    "  <!-- c -->All Tests",
    "All<!-- c --> Tests",
])
def test_total_statistics_texts(archive, write_output, text):
    write_output(document("\n" + suite(case("T", id="t1")) + "\n", all_tests(text)))
    fast = as_read(archive, RobotReader)
    assert fast == as_read(archive, ThroughSteps)
    counted = dict(fast)["summary"]
    assert dict(counted)["pass"] == (3 if text in ("All Tests", "<![CDATA[All Tests]]>") else 0)


@pytest.mark.parametrize("doctype", [
    "<!DOCTYPE robot>",
    "<!DOCTYPE robot [<!ELEMENT doc (b*)>]>",   # blanks in a doc declared to hold elements only
    '<!DOCTYPE robot [<!ATTLIST kw library CDATA "BuiltIn">]>',
])
def test_documents_with_a_document_type(archive, write_output, doctype):
    body = keyword_with("  &amp; entity") + keyword_with("  <b/>")
    doc = document(suite(case("T", id="t1", doc="  text", body=body)))
    write_output(doc.replace("<robot", doctype + "\n<robot", 1))
    assert as_read(archive, RobotReader) == as_read(archive, ThroughSteps)


def test_indented_job_in_many_shapes(archive, write_output):
    # Indented as Robot Framework writes it, with nested suites, keywords
    # inside keywords, messages, tags and an undocumented keyword: the common
    # document, every record as the full tree gives it.
    nested = kw("Outer", doc="outer doc", body="\n    " + kw("Inner", doc="inner doc") + "\n    <msg>m</msg>\n")
    tests = "\n".join(
        case(f"T{n}", id=f"s1-t{n}", doc=f"Test {n}." if n % 2 else None,
             body="\n  " + nested + "\n  " + kw("Plain") + "\n  <tag>t</tag>\n")
        for n in range(1, 40))
    inner_suite = suite("\n" + case("Deep", id="s1-s1-t1", doc="deep") + "\n", id="s1-s1")
    write_output(document("\n" + suite("\n" + tests + "\n" + inner_suite + "\n") + "\n"
                          + suite("\n" + case("Other", id="s2-t1", doc="o") + "\n", id="s2", name="Second")
                          + "\n"))
    fast = as_read(archive, RobotReader)
    assert fast == as_read(archive, ThroughSteps)
    sections = dict(dict(fast)["scripts"][0])["sections"]
    assert [dict(r)["description"] for r in sections[:4]] == ["", "Test 1.", "outer doc", ""]


@pytest.mark.parametrize("text", [
    "<robot><suite>",
    "<robot>\n  <suite>\n</robot>",
    "<robot>\n  <doc>&undefined;</doc>\n</robot>",
    "",
])
def test_malformed_documents_fail_as_the_full_parse_does(archive, write_output, text):
    write_output(text)
    errors = []
    for reader_class in (RobotReader, ThroughSteps):
        with pytest.raises(Exception) as caught:
            asyncio.run(reader_class(archive).parse())
        errors.append((type(caught.value), str(caught.value)))
    assert errors[0] == errors[1]


def test_steps_replaced_while_the_document_loads_get_the_full_document(archive, write_output, monkeypatch):
    write_output(document("\n" + suite(case("T", id="t1", doc="d")) + "\n"))
    original = RobotReader._parse_job_summary
    tails = []

    def summary(self, element):
        tails.append(element.getroot()[0].tail)
        return original(self, element)

    class Pool(ThreadPoolExecutor):
        def shutdown(self, *args, **kwargs):
            super().shutdown(*args, **kwargs)
            monkeypatch.setattr(RobotReader, "_parse_job_summary", summary)

    monkeypatch.setattr(robot_reader, "ThreadPoolExecutor", Pool)
    reader = asyncio.run(RobotReader(archive).parse())
    assert tails == ["\n"]
    assert reader._sequence_number == 2
    assert [r["description"] for r in reader.results["scripts"][0]["sections"]] == ["", "d"]
    assert reader.results["summary"]["pass"] == 1
