"""The server's answers behind the pages: sections of every results format,
logs with bytes that are not UTF-8, sections that logged nothing, device
executions a page at a time, and the files of an archive no reader
understands."""
import pytest

from vyrex.log.commands.archive import Archive
from vyrex.log.commands.server import LogViewerServer

from conftest import make_archive
from jobs import latin1_job, long_execution_job, pytest_job, robot_job
from test_server import get_json, serve_and

REPLACED = "\ufffd"


@pytest.fixture(scope="module")
def jobs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("jobs")
    return {make.__name__: make(directory) for make in (pytest_job, robot_job, latin1_job, long_execution_job)}


def serve(path, scenario):
    app = LogViewerServer(archive=Archive(path))
    return serve_and(app, lambda client: scenario(client, f"/results/{app.res_uuid}"))


async def sections(client, result):
    scripts = (await get_json(client, f"{result}/sections"))["scripts"]
    return {s["section_name"]: s for script in scripts for s in script["sections"]}


def test_robot_sections_answer_their_messages_by_message(jobs):
    async def scenario(client, result):
        failing = (await sections(client, result))["Failing Test"]
        log = f"{result}/sections/{failing['id']}/log"
        page = await get_json(client, log, by="messages")
        assert [row[1:] for row in page["file_content"]] == [
            ["INFO", "first line\nsecond line"], ["FAIL", "numbers «differ»: 1.0 != 2.0"]]
        assert (page["count"], page["offset"], page["limit"]) == (2, 0, 500)
        second = await get_json(client, log, by="messages", offset=1, limit=1)
        assert (second["count"], second["file_content"]) == (2, page["file_content"][1:])
        assert failing["log_size"] == 0  # as every Robot Framework section: its messages are its log
        assert (await get_json(client, log))["file_content"] == page["file_content"]
        assert (await get_json(client, f"{result}/sections/{failing['id']}/executions")) == []

    serve(jobs["robot_job"], scenario)


def test_a_section_without_a_log_answers_its_record_and_no_messages(jobs):
    async def scenario(client, result):
        case = (await sections(client, result))["test_numbers"]
        assert (await get_json(client, f"{result}/sections/{case['id']}"))["result"] == "fail"
        answer = await get_json(client, f"{result}/sections/{case['id']}/log", status=400, by="messages")
        assert answer["detail"] == f"Section {case['id']} has no Robot Framework messages."

    serve(jobs["pytest_job"], scenario)


def test_bytes_that_are_not_utf8_are_answered_replaced(jobs):
    async def scenario(client, result):
        found = await sections(client, result)
        users = f"{result}/sections/{found['show_users']['id']}"
        lines = await get_json(client, f"{users}/log", by="lines")
        assert lines["count"] == 4  # the lines are those of the file
        assert lines["file_content"].splitlines()[1:3] == [f"user Jos{REPLACED} on vty 0", "user Ana on vty 1"]
        page = await get_json(client, f"{users}/log")
        assert f"user Jos{REPLACED} on vty 0\n" in page["file_content"]
        [execution] = await get_json(client, f"{users}/executions")
        assert execution["title"] == "show users"
        output = await get_json(client, f"{users}/executions/{execution['execute_id']}")
        assert output["count"] == 3
        assert output["file_content"].splitlines()[1:] == [f"user Jos{REPLACED} on vty 0", "user Ana on vty 1"]
        task_log = await get_json(client, f"{result}/files/TaskLog.Task-1")
        assert f"user Jos{REPLACED} on vty 0\n" in task_log["file_content"]

    serve(jobs["latin1_job"], scenario)


def test_a_section_that_logged_nothing_answers_an_empty_log(jobs):
    async def scenario(client, result):
        found = await sections(client, result)
        quiet = f"{result}/sections/{found['quiet']['id']}"
        assert found["quiet"]["log_size"] == 0
        for by in ("lines", "bytes"):
            page = await get_json(client, f"{quiet}/log", by=by)
            assert (page["count"], page["file_content"]) == (0, ""), by
        assert await get_json(client, f"{quiet}/executions") == []
        # The section after it has its own line only.
        teardown = await get_json(client, f"{result}/sections/{found['teardown']['id']}/log", by="lines")
        assert teardown["count"] == 1 and teardown["file_content"].endswith(": disconnecting from R1\n")

    serve(jobs["latin1_job"], scenario)


@pytest.mark.parametrize("params, count_of_lines, first", [
    ({}, 500, "]: +++ R1: executing command"),  # the first page of the default size
    ({"offset": 1000, "limit": 1000}, 1000, "output 01000 "),
    ({"offset": 2000, "limit": 1000}, 501, "output 02000 "),
    ({"offset": 2500, "limit": 10}, 1, "output 02500 "),
    ({"offset": 2501, "limit": 10}, 0, ""),
])
def test_a_device_execution_is_answered_a_page_of_lines_at_a_time(jobs, params, count_of_lines, first):
    async def scenario(client, result):
        show_tech = f"{result}/sections/{(await sections(client, result))['show_tech']['id']}"
        [execution] = await get_json(client, f"{show_tech}/executions")
        answer = await get_json(client, f"{show_tech}/executions/{execution['execute_id']}", **params)
        assert list(answer)[:5] == ["execute_id", "title", "execute_type", "device", "start_time"]
        assert answer["count"] == 2501  # the banner line and 2,500 lines of output
        text = answer["file_content"]
        assert text.count("\n") == count_of_lines and first in text.partition("\n")[0]

    serve(jobs["long_execution_job"], scenario)


def test_the_files_of_an_archive_no_reader_understands_are_served(tmp_path):
    path = make_archive(tmp_path / "odd.zip", results="{not json", extra={"notes/readme.txt": "what is here\n"})

    async def scenario(client, result):
        await get_json(client, result, status=400)
        files = await get_json(client, f"{result}/files")
        assert [f["item_path"] for f in files] == ["notes", "notes/readme.txt", "results.json"]
        assert (await get_json(client, f"{result}/files/notes/readme.txt"))["file_content"] == "what is here\n"

    serve(path, scenario)
