"""Small native results documents for the reader tests.

While `recorded` is a list, the elements built here are added to it as
(kind, JSON text), the first hundred of a test, so that the tests' fixtures
can also be read as whole results.json documents (see conftest.py)."""
import json

recorded = None
RECORD_AT_MOST = 100


def _built(kind, element):
    if recorded is not None and len(recorded) < RECORD_AT_MOST:
        try:
            recorded.append((kind, json.dumps(element)))
        except (TypeError, ValueError, RecursionError):
            pass  # YAML-only values (date-time objects) have no JSON form
    return element


def section(name, type="Section", **keys):
    return _built("section", {"type": type, "name": name, "starttime": "2024-01-02 03:04:05.000100",
                              "stoptime": "2024-01-02 03:04:06.000200", "runtime": 1.0, **keys})


def processor(name, type="Pre", **keys):
    return _built("processor", {"type": type, "name": name, **keys})


def task(id="T1", name="check_bgp", **keys):
    return _built("task", {"id": id, "name": name, "type": "Task", "summary": {"passed": 1}, **keys})


def plugin(name, type="PreJobPlugin", **keys):
    return _built("plugin", {"name": name, "type": type, "starttime": "2024-01-02 03:00:00",
                             "stoptime": "2024-01-02 03:00:01", "runtime": 1.0, **keys})


def report(**keys):
    doc = {"name": "nightly", "id": "nightly-20240102030405-1", "submitter": "ada",
           "runtime": 61.25, "starttime": "2024-01-02 03:04:05.250000",
           "stoptime": "2024-01-02 03:05:06.500000", "summary": {"passed": 1}}
    doc.update(keys)
    return _built("report", doc)


def record_keys(records):
    return [list(r) for r in records]


def numbering(records):
    """(section_name, sequence_number, id, parent_id, parents) of each record."""
    return [(r["section_name"], r["sequence_number"], r["id"], r.get("parent_id"), r["parents"])
            for r in records]
