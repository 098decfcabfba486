"""The local viewer: one object for a finished job's archive and a running job."""
import asyncio
import json

import pytest
from aiohttp.test_utils import make_mocked_request

from vyrex.log.commands import local_viewer  # noqa: E402

from vyrex.log.commands.archive import Archive  # noqa: E402
from vyrex.log.commands.liveview import LiveViewSIO  # noqa: E402
from vyrex.log.commands.server import LogViewerServer  # noqa: E402

from conftest import sectioned_job  # noqa: E402

LocalViewer = local_viewer.LocalViewer
RUNNING = {"detail": "Job is still running, please try liveview with socket connetion", "status": "running"}


def answer(viewer, query=""):
    async def ask():
        response = await viewer.results_list(make_mocked_request("GET", "/results" + query, app=viewer))
        return response.status, json.loads(response.body if isinstance(response.body, bytes)
                                           else response.text), response.headers

    return asyncio.run(ask())


def test_class_layout():
    assert LocalViewer.__mro__[1:3] == (LogViewerServer, LiveViewSIO)
    assert asyncio.iscoroutinefunction(LocalViewer.results_list)
    with pytest.raises(TypeError, match="positional"):
        LocalViewer("archive")


def test_archive_mode_lists_the_archives(roots, tmp_path):
    path, _, _ = sectioned_job(tmp_path / "nightly.zip")
    viewer = LocalViewer(archive=Archive(path), latest=True)
    assert not hasattr(viewer, "sio")  # a plain application: no live view
    status, body, _ = answer(viewer, "?limit=5")
    assert status == 200 and [e["result_id"] for e in body["results"]] == ["LOG0000001"]


@pytest.mark.parametrize("res_uuid", ["missing", None, ""])
def test_while_a_job_runs_the_list_answers_400(roots, tmp_path, res_uuid):
    path, _, _ = sectioned_job(tmp_path / "nightly.zip")
    viewer = LocalViewer(archive=Archive(path), latest=False)
    if res_uuid == "missing":
        del viewer.res_uuid
    else:
        viewer.res_uuid = res_uuid
    status, body, headers = answer(viewer)
    assert (status, body) == (400, RUNNING)
    assert list(body) == ["detail", "status"]
    for name, value in viewer._default_header.items():
        assert headers[name] == value


def test_live_keywords_reach_the_live_view(roots, tmp_path):
    viewer = LocalViewer(runinfo_dir=tmp_path, keep_alive=True)
    assert (viewer.runinfo_dir, viewer.keep_alive) == (tmp_path, True)
    assert (answer(viewer)[0], answer(viewer)[1]) == (400, RUNNING)
    # Once the job's archive is catalogued, the base's list answers.
    path, _, _ = sectioned_job(tmp_path / "nightly.zip")
    viewer.res_uuid = viewer.archives.add_archive(path)
    status, body, _ = answer(viewer)
    assert status == 200 and body["results"][0]["result_id"] == viewer.res_uuid


@pytest.mark.filterwarnings("ignore:Inheritance class:DeprecationWarning")
def test_an_error_looking_up_the_result_id_is_not_taken_for_a_running_job(roots, tmp_path):
    class Broken(LocalViewer):
        @property
        def res_uuid(self):
            raise RuntimeError("broken")

        @res_uuid.setter
        def res_uuid(self, value):
            pass

    viewer = Broken(runinfo_dir=tmp_path, keep_alive=False)
    with pytest.raises(RuntimeError, match="broken"):
        answer(viewer)
