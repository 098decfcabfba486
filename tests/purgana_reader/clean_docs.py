"""Builders of device-clean results documents for the reader tests."""


def logfile(name="TaskLog.clean", begin=0, size=100, begin_lines=1, size_lines=10):
    return {"name": name, "begin": begin, "size": size, "begin_lines": begin_lines, "size_lines": size_lines}


def step(name, result="passed", **extra):
    content = {"name": name, "starttime": "s-" + name, "stoptime": "e-" + name, "runtime": "1s",
               "result": result, "logfile": logfile(begin=10, size=5, begin_lines=3, size_lines=2)}
    content.update(extra)
    return content


def device(steps=None, result="passed"):
    content = {"starttime": "ds", "stoptime": "de", "runtime": "2s", "result": result,
               "logfile": logfile(begin=1, size=50, begin_lines=2, size_lines=5)}
    if steps is not None:
        content["steps"] = steps
    return content


def task(devices, passed=1, failed=0):
    return {"starttime": "ts", "stoptime": "te", "runtime": "3s", "result": "passed", "logfile": logfile(),
            "devices": devices, "summary": {"pass": passed, "fail": failed}}


def initinfo(**overrides):
    info = {"resultid": "RID", "submitter": "alice", "user": "bob", "cli": "clean --all",
            "testbed_name": "tb1", "host": "exec1"}
    info.update(overrides)
    return {k: v for k, v in info.items() if v is not ...}


def job(tasks=None, info=None, summary=None, **top):
    doc = {"initinfo": initinfo() if info is None else info, "starttime": "js", "stoptime": "je",
           "runtime": "9s", "summary": summary or {"pass": 3, "fail": 1, "total": 5}}
    if tasks is not None:
        doc["tasks"] = tasks
    doc.update(top)
    return doc
