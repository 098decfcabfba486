"""Documents and helpers for the XML results readers' tests."""
from vyrex.log.commands.parser.xml_reader import VeltaXMLResultParser

LEGACY_NS = VeltaXMLResultParser.NS["x"]


def legacy(body, root="report"):
    """A ResultsDetails.xml document: `body` inside a root in the legacy namespace."""
    return f'<?xml version="1.0"?>\n<{root} xmlns="{LEGACY_NS}">{body}</{root}>'


def legacy_suite(body="", summary="<pass>1</pass><skip>0</skip>"):
    """One testsuite with a job summary and `body` after it."""
    return legacy(f"<testsuite><summary>{summary}</summary>{body}</testsuite>")


def legacy_job(*scripts):
    """A job whose jobexecution holds the given testscript bodies."""
    tasks = "".join(f"<testscript>{s}<summary><pass>1</pass><skip>0</skip></summary></testscript>"
                    for s in scripts)
    return legacy_suite(f"<jobexecution>{tasks}</jobexecution>")
