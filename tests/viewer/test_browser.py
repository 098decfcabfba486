"""The viewer as a person uses it: a real browser on `vyrex logs view`."""
import datetime
import os

import pytest

import vyrex.log.commands.liveview  # noqa: E402,F401

from browser import chromium, sample_archive  # noqa: E402,F401
from live_job import running_job  # noqa: E402,F401
from test_view_end_to_end import ViewProcess  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as shown  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

pytestmark = pytest.mark.no_sanitizer("Chromium cannot run with the sanitizer runtime preloaded")


def wait(browser):
    return WebDriverWait(browser, 30)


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
    assert (job["Result id"], job["Summary"]) == ("LOG0000001", "fail 1")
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

    browser.get(sample_view.url + "#/result/LOG0000001/files")
    wait(browser).until(shown.presence_of_element_located((By.CSS_SELECTOR, "#files tr.link")))
    browser.find_element(By.XPATH, "//table[@id='files']//td[text()='env.txt']").click()
    wait(browser).until(shown.text_to_be_present_in_element((By.CSS_SELECTOR, "#file pre"), "job: sample-nightly"))


def test_an_unknown_result_shows_the_servers_message(chromium, sample_view):
    chromium.get(sample_view.url + "#/result/LOG0000042")
    wait(chromium).until(shown.text_to_be_present_in_element((By.ID, "error"), "Unknown result id LOG0000042"))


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
