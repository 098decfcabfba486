"""Builders of small Robot Framework output documents for the reader tests."""

T0 = "20240102 14:15:16.123"
T1 = "20240102 14:15:18.623"


def status(start=T0, end=T1, word="PASS"):
    word_attr = "" if word is None else f' status="{word}"'
    return f'<status{word_attr} starttime="{start}" endtime="{end}"/>'


def kw(name, doc=None, body="", word="PASS"):
    doc_el = "" if doc is None else f"<doc>{doc}</doc>"
    return f'<kw name="{name}">{body}{doc_el}{status(word=word)}</kw>'


def case(name, body="", id=None, doc=None, word="PASS"):
    id_attr = "" if id is None else f' id="{id}"'
    doc_el = "" if doc is None else f"<doc>{doc}</doc>"
    return f'<test name="{name}"{id_attr}>{body}{doc_el}{status(word=word)}</test>'


def suite(body="", id="s1", name="Suite", source="/tests/suite.robot", stat=status(word="FAIL")):
    attrs = "".join(f' {k}="{v}"' for k, v in (("id", id), ("name", name), ("source", source)) if v is not None)
    return f"<suite{attrs}>{body}{stat}</suite>"


def statistics(total='<stat pass="1" fail="1" skip="0">All Tests</stat>',
               suites='<stat id="s1" name="Suite" pass="1" fail="1" skip="0">Suite</stat>'):
    return f"<statistics><total>{total}</total><tag/><suite>{suites}</suite></statistics>"


def document(suites, stats=None):
    stats = statistics() if stats is None else stats
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<robot generator="test">{suites}{stats}<errors/></robot>\n'
