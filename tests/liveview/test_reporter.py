import asyncio
import datetime

import pytest

from vyrex.reporter import Explorer, ReportClient

from live_fixtures import reporter, runinfo_dir  # noqa: F401 (fixtures)

T0 = datetime.datetime(2026, 1, 2, 3, 4, 5)


def connected(reporter):
    client = ReportClient(socketpath=reporter.socketpath)
    client.connect()
    return client


def test_connect_fails_when_nothing_listens(runinfo_dir):
    client = ReportClient(socketpath=str(runinfo_dir / "reporter.sock"))
    with pytest.raises(OSError):
        client.connect()
    assert not client._socket


def test_events_reach_the_callback_decoded(reporter):
    client = connected(reporter)
    received = []

    async def callback(event):
        received.append(event)
        if len(received) == 2:
            client.close()

    async def main():
        subscription = asyncio.ensure_future(client.subscribe(callback))
        await asyncio.to_thread(reporter.wait_subscribed)
        reporter.push({"event": "start_section", "seq_num": 3, "starttime": T0})
        reporter.push({"event": "stop_section", "seq_num": 3, "stoptime": T0, "runtime": 1.5,
                       "result": {"value": "passed", "reason": "ok", "data": [1]}})
        await asyncio.wait_for(subscription, 5)

    asyncio.run(main())
    start, stop = received
    assert start == {"event": "start_section", "seq_num": 3, "starttime": T0}
    result = stop["result"]
    assert (result.value, result.reason, result.data) == ("passed", "ok", [1])
    assert stop["stoptime"] == T0
    assert not client._socket
    client.close()  # a second close does no harm


def test_unsubscribing_stops_the_callbacks(reporter):
    client = connected(reporter)
    received = []

    async def callback(event):
        received.append(event)
        client.subscribed = False

    async def main():
        subscription = asyncio.ensure_future(client.subscribe(callback))
        await asyncio.to_thread(reporter.wait_subscribed)
        reporter.push({"n": 1})
        reporter.push({"n": 2})
        await asyncio.wait_for(subscription, 5)

    asyncio.run(main())
    assert received == [{"n": 1}]
    assert client._socket  # still connected: only the subscription ended
    client.close()


def test_a_reporter_that_goes_away_leaves_the_client_unconnected(reporter):
    client = connected(reporter)

    async def callback(event):
        pass

    async def main():
        subscription = asyncio.ensure_future(client.subscribe(callback))
        await asyncio.to_thread(reporter.wait_subscribed)
        reporter.disconnect_subscribers()
        await asyncio.wait_for(subscription, 5)

    asyncio.run(main())
    assert not client._socket


def test_explorer_is_the_tree_with_attributes_only_for_keys_present(reporter):
    reporter.testsuite = {
        "seq_num": 1, "name": "suite", "type": "TestSuite", "fullid": "s", "starttime": T0.isoformat(),
        "stoptime": None, "runtime": None,
        "tasks": [{"seq_num": 2, "logfile": "TaskLog.A", "result": {"value": "failed", "reason": "r", "data": None},
                   "plugins": {"p": [{"seq_num": 4, "logfile": "P"}]},
                   "sections": [{"seq_num": 3, "name": "s1"}]}],
    }
    client = connected(reporter)
    suite = Explorer(client)
    assert suite and suite.starttime == T0 and suite.stoptime is None
    task = suite.tasks[0]
    assert (task.result.value, task.result.reason) == ("failed", "r")
    assert task.plugins["p"][0].logfile == "P"
    section = task.sections[0]
    assert section.name == "s1" and not hasattr(section, "fullid") and not hasattr(section, "sections")
    task.logs = {"file": "TaskLog.A"}  # the walk writes this attribute
    client.close()


def test_explorer_before_the_job_has_a_testsuite(reporter):
    client = connected(reporter)
    assert not Explorer(client)
    client.close()
    with pytest.raises(ConnectionError):
        Explorer(client)


def test_explorers_in_threads_while_subscribed(reporter):
    reporter.testsuite = {"seq_num": 1, "tasks": []}
    client = connected(reporter)
    received = []

    async def callback(event):
        received.append(event["n"])

    async def main():
        subscription = asyncio.ensure_future(client.subscribe(callback))
        await asyncio.to_thread(reporter.wait_subscribed)
        explorers = [asyncio.to_thread(Explorer, client) for _ in range(8)]
        for n in range(50):
            reporter.push({"n": n})
        suites = await asyncio.gather(*explorers)
        while len(received) < 50:
            await asyncio.sleep(0.01)
        client.close()
        await asyncio.wait_for(subscription, 5)
        return suites

    suites = asyncio.run(main())
    assert all(s.seq_num == 1 for s in suites)
    assert received == list(range(50))
    assert reporter.testsuite_requests == 8
