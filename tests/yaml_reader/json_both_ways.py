"""results.json read both ways: straight from its bytes (simdjson) and the usual
way through json.load. Every outcome must be the same, records and errors alike.

`read_both_ways(text)` writes the document, reads it once each way and returns
both outcomes and whether the first read went the fast way; `assert_same`
compares two outcomes exactly (types, key order, float signs).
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


def differences(a, b, path="$"):
    """Where two values differ by type, key order, length or value (floats by repr).

    Walked with a stack of its own: a document may nest deeper than the
    interpreter lets a function recurse (json.load reads such documents from 3.12)."""
    found, pending = [], [(a, b, path)]
    while pending:
        a, b, path = pending.pop()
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
