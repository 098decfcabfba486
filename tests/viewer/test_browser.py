"""The viewer as a person uses it: a real browser on `vyrex logs view`."""
import datetime
import json
import os
import re

import pytest

import vyrex.log.commands.liveview  # noqa: E402,F401

from browser import VIEWER_NAME, VIEWER_NAME_IN_DNS, chromium, sample_archive  # noqa: E402,F401
from conftest import make_archive, native_results  # noqa: E402
from live_job import running_job  # noqa: E402,F401
from test_view_end_to_end import ViewProcess  # noqa: E402

from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support import expected_conditions as shown  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

pytestmark = pytest.mark.no_sanitizer("Chromium cannot run with the sanitizer runtime preloaded")


def wait(browser):
    # A condition that reads elements the page is re-rendering is asked again.
    return WebDriverWait(browser, 30, ignored_exceptions=(StaleElementReferenceException,))


def texts(browser, selector):
    return [e.text for e in browser.find_elements(By.CSS_SELECTOR, selector)]


@pytest.fixture
def sample_view(tmp_path):
    archive = sample_archive(tmp_path / "jobs")
    view = ViewProcess(tmp_path, str(archive), "--no-browser")
    view.wait_for_url()
    yield view
    view.stop()


def test_a_finished_job_sections_log_and_execution(chromium, sample_view, tmp_path):
    browser = chromium
    browser.get(sample_view.url)
    # Opened with a path, the viewer goes straight to that job.
    wait(browser).until(shown.presence_of_element_located((By.CSS_SELECTOR, "#sections tr.section")))
    names = [row.split("\n")[0].split(" ")[0] for row in texts(browser, "#sections tr.section")]
    assert names == ["check_device", "connect", "verify_device", "show_version", "interfaces", "teardown"]
    assert "failed" in texts(browser, "#sections tr.section[data-section] td:nth-child(3)")
    job = dict(zip(texts(browser, "dl.meta dt"), texts(browser, "dl.meta dd")))
    assert job["Result id"] == "LOG0000001"
    # The summary up front: every counter that is not zero, and the total.
    assert browser.find_element(By.ID, "summary").text == "fail 1, applicable tasks 1, total 1"
    assert browser.find_element(By.CSS_SELECTOR, "h1 .result").text == "fail"
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", job["Started"])  # no microseconds
    assert re.fullmatch(r"\d+(\.\d+)? s", job["Run time"])
    assert all(re.fullmatch(r"\d+(\.\d+)? s", t) for t in texts(browser, "#sections tr.section td:nth-child(4)"))
    if os.environ.get("VYREX_SCREENSHOTS"):
        browser.save_screenshot(os.path.join(os.environ["VYREX_SCREENSHOTS"], "result.png"))

    browser.find_element(By.XPATH, "//tr[contains(@class,'section')][td[1][text()='show_version']]").click()
    wait(browser).until(shown.text_to_be_present_in_element((By.CSS_SELECTOR, "#section-log pre"),
                                                            "executing command 'show version'"))
    assert "Release 7.3.2 is the expected release" in browser.find_element(By.CSS_SELECTOR, "#section-log pre").text
    assert texts(browser, "#executions tr.link td:nth-child(1)") == ["R1"]
    if os.environ.get("VYREX_SCREENSHOTS"):
        browser.save_screenshot(os.path.join(os.environ["VYREX_SCREENSHOTS"], "section.png"))

    browser.find_element(By.CSS_SELECTOR, "#executions tr.link").click()
    wait(browser).until(shown.text_to_be_present_in_element((By.ID, "execution-log"), "Software release 7.3.2"))

    browser.get(sample_view.url + "#/")
    wait(browser).until(shown.presence_of_element_located((By.CSS_SELECTOR, "#archives tr.link")))
    assert [row.get_attribute("data-result") for row in browser.find_elements(By.CSS_SELECTOR, "#archives tr.link")
            ] == ["LOG0000001"]
    # A job that failed one task is coloured as failed, not as a parsed archive.
    assert texts(browser, "#archives tr.link td:nth-child(5)") == ["fail 1, applicable tasks 1, total 1"]
    outcome = browser.find_element(By.CSS_SELECTOR, "#archives tr.link td.outcome .result")
    assert (outcome.text, outcome.get_attribute("class")) == ("fail", "result result-fail")

    browser.get(sample_view.url + "#/result/LOG0000001/files")
    wait(browser).until(shown.presence_of_element_located((By.CSS_SELECTOR, "#files tr.link")))
    browser.find_element(By.XPATH, "//table[@id='files']//td[text()='env.txt']").click()
    wait(browser).until(shown.text_to_be_present_in_element((By.CSS_SELECTOR, "#file pre"), "job: sample-nightly"))


def test_an_error_page_says_what_failed_and_leads_back(chromium, sample_view):
    chromium.get(sample_view.url + "#/result/LOG0000001")
    wait(chromium).until(shown.presence_of_element_located((By.CSS_SELECTOR, "#sections tr.section")))
    chromium.get(sample_view.url + "#/result/LOG0000042")
    wait(chromium).until(shown.text_to_be_present_in_element((By.ID, "error"), "Unknown result id LOG0000042"))
    assert chromium.find_element(By.ID, "where").text == ""  # not the previous page's
    chromium.find_element(By.ID, "back").click()
    wait(chromium).until(shown.presence_of_element_located((By.CSS_SELECTOR, "#sections tr.section")))


def long_job(directory, lines=3003):
    """An archive whose one section logs `lines` numbered lines of varying length."""
    text = "".join(f"line {i:04d} {'x' * (i * 37 % 150)}\n" for i in range(1, lines + 1))
    path = directory / "long.zip"
    make_archive(path, results=json.dumps(native_results("long", log_text_size=len(text))),
                 extra={"TaskLog.Task-1": text})
    return path


def test_a_section_log_is_paged_by_whole_lines_and_the_page_is_kept(chromium, tmp_path):
    view = ViewProcess(tmp_path, str(long_job(tmp_path)), "--no-browser")
    view.wait_for_url()
    browser = chromium
    try:
        browser.get(view.url)
        wait(browser).until(shown.presence_of_element_located((By.CSS_SELECTOR, "#sections tr.section")))
        browser.find_element(By.XPATH, "//tr[contains(@class,'section')][td[1][text()='setup']]").click()

        def at(first, last, page):
            ranges = f"lines {first:,}-{last:,} of 3,003"

            def shown_page(b):
                if texts(b, ".pager .range") != [ranges, ranges]:
                    return None
                text = b.find_element(By.CSS_SELECTOR, "#section-log pre").get_attribute("textContent")
                return text if text.startswith(f"line {first:04d} ") else None

            log = wait(browser).until(shown_page)
            # Whole lines, the first one from its start.
            assert [int(line.split()[1]) for line in log.splitlines()] == list(range(first, last + 1))
            assert log.endswith("\n")
            assert browser.current_url.endswith(f"?page={page}" if page else "/section/2")

        at(1, 1000, None)
        browser.find_elements(By.CSS_SELECTOR, ".pager .next")[1].click()  # the pager below the log
        at(1001, 2000, 2)
        browser.find_element(By.TAG_NAME, "body").send_keys(Keys.ARROW_RIGHT)
        at(2001, 3000, 3)
        browser.find_element(By.CSS_SELECTOR, ".pager .last").click()
        at(3001, 3003, 4)
        browser.back()
        at(2001, 3000, 3)
        browser.refresh()
        at(2001, 3000, 3)
        browser.find_element(By.TAG_NAME, "body").send_keys(Keys.ARROW_LEFT)
        at(1001, 2000, 2)
        if os.environ.get("VYREX_SCREENSHOTS"):
            browser.save_screenshot(os.path.join(os.environ["VYREX_SCREENSHOTS"], "paged-log.png"))
    finally:
        view.stop()


def test_a_running_job_shows_new_sections_and_a_growing_tail(chromium, running_job, tmp_path):
    view = ViewProcess(tmp_path, str(running_job.directory), "--liveview", "--no-browser")
    view.wait_for_url()
    try:
        chromium.get(view.url)
        wait(chromium).until(shown.text_to_be_present_in_element((By.ID, "tail"), "starting 4"))
        assert chromium.find_element(By.ID, "state").text == "connected"
        running_job.wait_subscribed()
        running_job.push({"event": "start_section", "seq_num": 7, "type": "Section", "name": "bring_up",
                          "starttime": datetime.datetime(2024, 1, 2, 3, 4, 5)})
        row = (By.CSS_SELECTOR, "#live-sections tr[data-section='7']")
        wait(chromium).until(shown.text_to_be_present_in_element(row, "bring_up"))
        assert "running" in chromium.find_element(*row).text
        with open(running_job.directory / "TaskLog.Task-1", "a") as log:
            log.write("link up on Ethernet1/1\nlink up on Ethernet1/2\n")
        wait(chromium).until(shown.text_to_be_present_in_element((By.ID, "tail"), "link up on Ethernet1/2"))
        if os.environ.get("VYREX_SCREENSHOTS"):
            chromium.save_screenshot(os.path.join(os.environ["VYREX_SCREENSHOTS"], "live.png"))
    finally:
        chromium.get("about:blank")  # the page lets go of its socket before the server stops
        assert view.stop() == 0


def test_the_viewer_opens_under_a_unicode_name_and_an_ipv4_mapped_address(chromium, running_job, tmp_path):
    view = ViewProcess(tmp_path, str(running_job.directory), "--liveview", "--no-browser", "--hostname", VIEWER_NAME)
    url = view.wait_for_url()
    port = int(url.rsplit(":", 1)[1].strip("/"))
    try:
        # Every request of the page (its files, its state, its Socket.IO
        # connection) goes out under the Host the browser makes of the URL.
        for address, host in [(url, f"{VIEWER_NAME_IN_DNS}:{port}"),
                              (f"http://[::ffff:127.0.0.1]:{port}/", f"[::ffff:7f00:1]:{port}")]:
            chromium.get(address)
            wait(chromium).until(shown.text_to_be_present_in_element((By.ID, "tail"), "starting 4"))
            assert chromium.find_element(By.ID, "state").text == "connected"
            assert chromium.execute_script("return location.host") == host
            chromium.get("about:blank")
    finally:
        chromium.get("about:blank")  # the page lets go of its socket before the server stops
        assert view.stop() == 0


def test_a_live_section_and_a_file_open_their_logs(chromium, running_job, tmp_path):
    log = running_job.directory / "TaskLog.Task-1"
    begin = log.stat().st_size
    with open(log, "a") as f:
        f.write("bring_up line 1\n")
    view = ViewProcess(tmp_path, str(running_job.directory), "--liveview", "--no-browser")
    view.wait_for_url()
    browser = chromium
    try:
        browser.get(view.url)
        wait(browser).until(shown.text_to_be_present_in_element((By.ID, "tail"), "bring_up line 1"))
        running_job.wait_subscribed()
        section = {"seq_num": 7, "type": "Section", "name": "bring_up", "logs": {"file": "TaskLog.Task-1", "begin": begin}}
        running_job.push({"event": "start_section", **section, "starttime": datetime.datetime(2024, 1, 2, 3, 4, 5)})
        row = (By.CSS_SELECTOR, "#live-sections tr[data-section='7']")
        wait(browser).until(shown.text_to_be_present_in_element(row, "running"))
        browser.find_element(*row).click()
        # While the section runs, its log grows in the view.
        wait(browser).until(shown.text_to_be_present_in_element((By.ID, "live-log"), "bring_up line 1"))
        with open(log, "a") as f:
            f.write("bring_up line 2\n")
        wait(browser).until(shown.text_to_be_present_in_element((By.ID, "live-log"), "bring_up line 2"))
        # Once it stops, the view holds exactly its log.
        size = log.stat().st_size - begin
        running_job.push({"event": "stop_section", **section, "logs": {**section["logs"], "size": size},
                          "stoptime": datetime.datetime(2024, 1, 2, 3, 4, 9), "runtime": 4,
                          "result": {"value": "passed", "reason": None, "data": None}})
        wait(browser).until(shown.text_to_be_present_in_element(row, "passed"))
        assert "2024-01-02 03:04:05" in browser.find_element(*row).text  # the start time stays
        wait(browser).until(lambda b: b.find_element(By.ID, "live-log").get_attribute("textContent")
                            == "bring_up line 1\nbring_up line 2\n")
        if os.environ.get("VYREX_SCREENSHOTS"):
            browser.save_screenshot(os.path.join(os.environ["VYREX_SCREENSHOTS"], "live-section.png"))

        browser.find_element(By.CSS_SELECTOR, "#live-files tr[data-file='TaskLog.Task-1']").click()
        wait(browser).until(shown.text_to_be_present_in_element((By.ID, "live-log-title"), "File TaskLog.Task-1"))
        wait(browser).until(shown.text_to_be_present_in_element((By.ID, "live-log"), "starting 0"))
    finally:
        browser.get("about:blank")
        assert view.stop() == 0


@pytest.mark.parametrize("keepalive", [True, False])
def test_a_reload_after_the_end_shows_the_finished_job(chromium, running_job, tmp_path, keepalive):
    running_job.testsuite = {"seq_num": 1, "fullid": "job", "type": "TestSuite", "name": "nightly",
                             "starttime": "2024-01-02T03:04:05", "stoptime": None, "runtime": None, "tasks": []}
    view = ViewProcess(tmp_path, str(running_job.directory), "--liveview", "--no-browser",
                       *(["--keepalive"] if keepalive else []))
    view.wait_for_url()
    browser = chromium
    try:
        browser.get(view.url)
        suite = (By.CSS_SELECTOR, "#live-sections tr[data-section='1']")
        wait(browser).until(shown.text_to_be_present_in_element(suite, "running"))
        running_job.wait_subscribed()
        if keepalive:  # the job runner has written the job's archive
            make_archive(running_job.archive_dir / f"{running_job.directory.name}.zip", name="nightly")
        running_job.push({"event": "stop_testsuite", "seq_num": 1, "type": "TestSuite", "name": "nightly",
                          "stoptime": datetime.datetime(2024, 1, 2, 3, 4, 9), "runtime": 4})
        wait(browser).until(shown.text_to_be_present_in_element((By.ID, "state"), "finished"))
        assert browser.find_element(By.TAG_NAME, "h1").text == "Job job has finished"
        # The testsuite row keeps its start time, and no longer says running.
        cells = browser.find_element(*suite).find_elements(By.TAG_NAME, "td")
        assert [c.text for c in cells[2:]] == ["finished", "2024-01-02 03:04:05"]

        browser.refresh()
        wait(browser).until(shown.text_to_be_present_in_element((By.ID, "state"), "finished"))
        assert browser.find_element(By.TAG_NAME, "h1").text == "Job job has finished"
        wait(browser).until(shown.presence_of_element_located((By.ID, "no-sections")))
        wait(browser).until(shown.text_to_be_present_in_element((By.ID, "tail"), "starting 4"))
        home = browser.find_element(By.ID, "home").get_attribute("href")
        if os.environ.get("VYREX_SCREENSHOTS") and keepalive:
            browser.save_screenshot(os.path.join(os.environ["VYREX_SCREENSHOTS"], "live-after-end.png"))
        if not keepalive:
            assert not browser.find_elements(By.ID, "results-link") and home.endswith("#/live")
            return
        assert home.endswith("#/")
        browser.find_element(By.ID, "results-link").click()
        wait(browser).until(shown.presence_of_element_located((By.CSS_SELECTOR, "#sections tr.section")))
        assert browser.find_element(By.ID, "state").text == ""  # not "disconnected"
    finally:
        browser.get("about:blank")
        assert view.stop() == 0
