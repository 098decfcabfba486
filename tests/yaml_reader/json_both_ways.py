"""results.json read both ways: straight from its bytes (simdjson) and the usual
way through json.load. Every outcome must be the same, records and errors alike.

`read_both_ways(text)` writes the document, reads it once each way and returns
both outcomes and whether the first read went the fast way; `assert_same`
compares two outcomes exactly (types, key order, float signs, shared objects).
"""
import asyncio
import json
import tempfile
from pathlib import Path
from types import SimpleNamespace

from vyrex.log.commands.parser import yaml_reader
from vyrex.log.commands.parser.yaml_reader import YamlResultParser

_json_load = json.load
# A build without simdjson reads every document the usual way.
FAST_PATH_BUILT = hasattr(yaml_reader, "_fast_json_reads")


def _load_through_a_wrapper(fp, *args, **kwargs):
    # A json.load that is not the interpreter's own: the reader honours it and
    # reads the document the usual way.
    return _json_load(fp, *args, **kwargs)


def _read(directory, usual_way):
    reader = YamlResultParser(SimpleNamespace(dir=directory, file=directory.with_suffix(".zip")))
    before = getattr(yaml_reader, "_fast_json_reads", 0)
    if usual_way:
        json.load = _load_through_a_wrapper
    try:
        asyncio.run(reader.parse())
        error = None
    except Exception as e:  # noqa: BLE001 - compared below
        error = (type(e), e.args)
    finally:
        json.load = _json_load
    outcome = {"error": error, "results": reader.results, "counter": reader._sequence_number,
               "index": list(getattr(reader, "sections_dict", {}) or {})}
    return outcome, getattr(yaml_reader, "_fast_json_reads", 0) != before


def read_both_ways(text):
    """(fast outcome, usual outcome, whether the first went the fast way)."""
    with tempfile.TemporaryDirectory(prefix="vyrex-json-") as tmp:
        directory = Path(tmp)
        data = text.encode() if isinstance(text, str) else text
        (directory / "results.json").write_bytes(data)
        fast, went_fast = _read(directory, usual_way=False)
        usual, _ = _read(directory, usual_way=True)
    return fast, usual, went_fast


def differences(fast, usual, path="$"):
    """Where two outcomes differ by type, key order, length or value (floats by
    repr), or by which places hold one and the same object.

    Sharing counts as much as values: a record that holds a document's mapping
    holds the document's own, so a change to it shows in every record holding
    it. A dict or list stands in the same places of both outcomes; a text or
    number that the usual read holds in several places is one object in the
    direct read too, which may share more of them (it makes recurring short
    texts and numbers once).

    Walked with a stack of its own: a document may nest deeper than the
    interpreter lets a function recurse (json.load reads such documents from 3.12)."""
    found, pending = [], [(fast, usual, path)]
    # Where each object was first met, and what the fast outcome holds there.
    first_fast, first_usual, fast_at = {}, {}, {}
    while pending:
        a, b, path = pending.pop()
        met_a, met_b = first_fast.get(id(a)), first_usual.get(id(b))
        if isinstance(a, (dict, list)) or isinstance(b, (dict, list)):
            if met_a != met_b:
                found.append(f"{path}: the object of {met_a} in the direct read, of {met_b} in the usual one")
            if met_a is not None or met_b is not None:
                continue  # compared where first met
        elif met_b is not None and fast_at[met_b] is not a:
            found.append(f"{path}: one object with {met_b} in the usual read only")
        first_fast.setdefault(id(a), path)
        if met_b is None:
            first_usual[id(b)] = path
            fast_at[path] = a
        if type(a) is not type(b):
            found.append(f"{path}: {type(a).__name__} != {type(b).__name__}")
        elif isinstance(a, dict):
            if list(a) != list(b):
                found.append(f"{path}: keys {list(a)} != {list(b)}")
            else:
                pending.extend((a[key], b[key], f"{path}[{key!r}]") for key in reversed(list(a)))
        elif isinstance(a, (list, tuple)):
            if len(a) != len(b):
                found.append(f"{path}: length {len(a)} != {len(b)}")
            else:
                pending.extend((x, y, f"{path}[{i}]") for i, (x, y) in reversed(list(enumerate(zip(a, b)))))
        elif isinstance(a, float):
            if repr(a) != repr(b):
                found.append(f"{path}: {a!r} != {b!r}")
        elif a != b:
            found.append(f"{path}: {a!r} != {b!r}")
    return found


def assert_same(fast, usual, text=""):
    found = differences(fast, usual)
    assert not found, f"the two ways differ for {text[:200]!r}:\n" + "\n".join(found[:20])
