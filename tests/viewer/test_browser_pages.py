"""The viewer's pages as a newcomer meets them, in a real browser: the
sections of every results format, logs with bytes that are not UTF-8 and
with colours, long device outputs a page at a time, and URLs that ask for
pages that are not there."""
import contextlib
import os
import zipfile

import pytest

from browser import chromium  # noqa: E402,F401
from conftest import make_archive  # noqa: E402
from jobs import coloured_job, latin1_job, long_execution_job, pytest_job, robot_job  # noqa: E402
from live_job import running_job  # noqa: E402,F401
from test_browser import texts, wait  # noqa: E402
from test_view_end_to_end import ViewProcess  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support import expected_conditions as shown  # noqa: E402

pytestmark = pytest.mark.no_sanitizer("Chromium cannot run with the sanitizer runtime preloaded")

REPLACED = "\ufffd"


def content(browser, selector):
    return browser.find_element(By.CSS_SELECTOR, selector).get_attribute("textContent")


def screenshot(browser, name):
    if os.environ.get("VYREX_SCREENSHOTS"):
        browser.save_screenshot(os.path.join(os.environ["VYREX_SCREENSHOTS"], f"{name}.png"))


@pytest.fixture(scope="module")
def jobs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("jobs")
    return {make.__name__: make(directory)
            for make in (pytest_job, robot_job, latin1_job, coloured_job, long_execution_job)}


@contextlib.contextmanager
def viewing(tmp_path, target, *options):
    view = ViewProcess(tmp_path, str(target), "--no-browser", *options)
    view.wait_for_url()
    try:
        yield view.url
    finally:
        assert view.stop() == 0


def open_section(browser, url, name):
    browser.get(url + "#/result/LOG0000001")
    row = (By.XPATH, f"//tr[contains(@class,'section')][td[1][text()='{name}']]")
    wait(browser).until(shown.presence_of_element_located(row)).click()
    wait(browser).until(shown.text_to_be_present_in_element((By.TAG_NAME, "h1"), name))


def details(browser):
    return dict(zip(texts(browser, "dl.meta dt"), texts(browser, "dl.meta dd")))


def test_an_xunit_section_shows_its_details_and_says_it_has_no_log(chromium, jobs, tmp_path):
    with viewing(tmp_path, jobs["pytest_job"]) as url:
        open_section(chromium, url, "test_numbers")
        wait(chromium).until(shown.text_to_be_present_in_element((By.ID, "no-log"), "This section has no log"))
        assert chromium.find_element(By.CSS_SELECTOR, "h1 .result").text == "fail"
        assert details(chromium)["Type"] == "testcase"
        assert not chromium.find_elements(By.ID, "error")
        screenshot(chromium, "xunit-section")


def test_a_robot_section_shows_its_messages_a_page_at_a_time(chromium, jobs, tmp_path):
    with viewing(tmp_path, jobs["robot_job"]) as url:
        open_section(chromium, url, "Failing Test")
        wait(chromium).until(shown.presence_of_element_located((By.CSS_SELECTOR, "#messages td.message")))
        rows = [[cell.get_attribute("textContent") for cell in row.find_elements(By.TAG_NAME, "td")][1:]
                for row in chromium.find_elements(By.CSS_SELECTOR, "#messages tr:has(td)")]
        assert rows == [["INFO", "first line\nsecond line"], ["FAIL", "numbers «differ»: 1.0 != 2.0"]]
        assert texts(chromium, "#section-log .pager .range") == ["messages 1-2 of 2"] * 2
        assert chromium.find_element(By.CSS_SELECTOR, "h1 .result").text == "failed"
        assert details(chromium)["Type"] == "testcase"
        screenshot(chromium, "robot-section")


def test_bytes_that_are_not_utf8_are_shown_replaced_and_an_empty_section_stays_empty(chromium, jobs, tmp_path):
    with viewing(tmp_path, jobs["latin1_job"]) as url:
        open_section(chromium, url, "show_users")
        wait(chromium).until(shown.text_to_be_present_in_element((By.CSS_SELECTOR, "#section-log pre"),
                                                                 f"user Jos{REPLACED} on vty 0"))
        assert texts(chromium, "#executions tr.link td:nth-child(3)") == ["show users"]
        screenshot(chromium, "latin1-section")
        chromium.find_element(By.CSS_SELECTOR, "#executions tr.link").click()
        wait(chromium).until(shown.text_to_be_present_in_element((By.ID, "execution-log"), f"Jos{REPLACED}"))
        assert content(chromium, "#execution-log").endswith("user Ana on vty 1\n")

        # The section that logged nothing, between two that did.
        open_section(chromium, url, "quiet")
        wait(chromium).until(shown.text_to_be_present_in_element((By.ID, "empty-log"), "Nothing was logged"))
        assert texts(chromium, "#executions tr.link") == []

        chromium.get(url + "#/result/LOG0000001/files")
        wait(chromium).until(shown.presence_of_element_located(
            (By.XPATH, "//table[@id='files']//td[text()='TaskLog.Task-1']"))).click()
        wait(chromium).until(shown.text_to_be_present_in_element((By.CSS_SELECTOR, "#file pre"), "disconnecting"))
        assert f"user Jos{REPLACED} on vty 0\n" in content(chromium, "#file pre")


def coloured_spans(browser, selector):
    return [(span.get_attribute("textContent"), span.get_attribute("class"))
            for span in browser.find_elements(By.CSS_SELECTOR, f"{selector} span")]


COLOURED = [("watch out", "ansi-fg-3"), ("it broke", "ansi-fg-1"), ("it is on fire", "ansi-fg-1 ansi-bold"),
            ("all green", "ansi-fg-2")]


def test_colours_of_the_coloured_task_log_are_shown_as_colours(chromium, jobs, tmp_path):
    with viewing(tmp_path, jobs["coloured_job"]) as url:
        open_section(chromium, url, "colours")
        wait(chromium).until(shown.text_to_be_present_in_element((By.CSS_SELECTOR, "#section-log pre"), "all green"))
        assert coloured_spans(chromium, "#section-log pre") == COLOURED
        text = content(chromium, "#section-log pre")
        assert "\x1b" not in text and "[33m" not in text and "plain words\n" in text
        screenshot(chromium, "coloured-section")

        chromium.get(url + "#/result/LOG0000001/file/TaskLog.Task-1")
        wait(chromium).until(shown.text_to_be_present_in_element((By.CSS_SELECTOR, "#file pre"), "all green"))
        assert coloured_spans(chromium, "#file pre") == COLOURED


def test_a_live_tail_shows_colours_and_bytes_that_are_not_utf8(chromium, running_job, tmp_path):
    log = running_job.directory / "TaskLog.Task-1"
    with viewing(tmp_path, running_job.directory, "--liveview") as url:
        chromium.get(url)
        wait(chromium).until(shown.text_to_be_present_in_element((By.ID, "tail"), "starting 4"))
        # The reporter's socket is not offered: `tail` cannot follow it.
        wait(chromium).until(shown.presence_of_element_located((By.CSS_SELECTOR, "#live-files tr[data-file]")))
        assert [row.get_attribute("data-file") for row in
                chromium.find_elements(By.CSS_SELECTOR, "#live-files tr[data-file]")] == ["TaskLog.Task-1"]
        # An escape sequence and a character cut between two writes; markup is text.
        for part in (b"caf\xe9 \x1b[3", b"3mwatch out\x1b[0m\x1b[39m <b>as text</b>\n"):
            with open(log, "ab") as f:
                f.write(part)
            wait(chromium).until(lambda b: "caf" in content(b, "#tail"))
        wait(chromium).until(shown.text_to_be_present_in_element((By.ID, "tail"), "as text"))
        assert coloured_spans(chromium, "#tail") == [("watch out", "ansi-fg-3")]
        assert content(chromium, "#tail").endswith(f"starting 4\ncaf{REPLACED} watch out <b>as text</b>\n")
        assert not chromium.find_elements(By.CSS_SELECTOR, "#tail b")
        assert chromium.find_element(By.ID, "state").text == "connected"
        screenshot(chromium, "live-coloured")
        chromium.get("about:blank")  # the page lets go of its socket before the server stops


def test_a_long_device_output_is_paged_by_whole_lines(chromium, jobs, tmp_path):
    with viewing(tmp_path, jobs["long_execution_job"]) as url:
        open_section(chromium, url, "show_tech")
        wait(chromium).until(shown.presence_of_element_located((By.CSS_SELECTOR, "#executions tr.link"))).click()

        def at(first_line, range_text, page):
            wait(chromium).until(lambda b: texts(b, "#execution .pager .range") == [range_text] * 2
                                 and first_line in content(b, "#execution-log").partition("\n")[0])
            first, last = (int(n.replace(",", "")) for n in range_text.split()[1].split("-"))
            assert content(chromium, "#execution-log").count("\n") == last - first + 1  # whole lines
            assert chromium.current_url.partition("?")[2] == (f"page={page}" if page > 1 else "")

        # The banner line and 2,500 lines of output.
        at("+++ R1: executing command 'show tech-support' +++", "lines 1-1,000 of 2,501", 1)
        chromium.find_element(By.TAG_NAME, "body").send_keys(Keys.ARROW_RIGHT)
        at("output 01000 ", "lines 1,001-2,000 of 2,501", 2)
        chromium.find_element(By.CSS_SELECTOR, "#execution .pager .last").click()
        at("output 02000 ", "lines 2,001-2,501 of 2,501", 3)
        chromium.refresh()
        at("output 02000 ", "lines 2,001-2,501 of 2,501", 3)
        chromium.back()
        at("output 01000 ", "lines 1,001-2,000 of 2,501", 2)
        screenshot(chromium, "long-execution")


PAGE_NUMBERS = [("abc", ""), ("0", ""), ("-3", ""), ("2.5", ""), ("02", "?page=2"), ("99", "?page=3")]


def test_a_page_number_that_names_no_page_is_put_right_in_the_url(chromium, jobs, tmp_path):
    with viewing(tmp_path, jobs["long_execution_job"]) as url:
        section = url + "#/result/LOG0000001/section/2"
        for asked, put_right in PAGE_NUMBERS:
            chromium.get(section + f"?page={asked}")
            wait(chromium).until(lambda b: b.current_url == section + put_right)
            expected = {"": "lines 1-1,000 of 2,502", "?page=2": "lines 1,001-2,000 of 2,502",
                        "?page=3": "lines 2,001-2,502 of 2,502"}[put_right]
            wait(chromium).until(lambda b: texts(b, "#section-log .pager .range") == [expected] * 2)
            chromium.get("about:blank")  # the next URL differs from this one in its hash only


def test_a_list_offset_past_the_end_shows_the_last_page(chromium, jobs, tmp_path):
    with viewing(tmp_path, jobs["coloured_job"]) as url:
        for asked, put_right in [("9999", "#/?offset=0"), ("abc", "#/")]:
            chromium.get(url + f"#/?offset={asked}")
            wait(chromium).until(lambda b: b.current_url == url + put_right)
            wait(chromium).until(lambda b: texts(b, ".pager .range") == ["archives 1-1 of 1"])
            assert len(chromium.find_elements(By.CSS_SELECTOR, "#archives tr.link")) == 1


def test_a_file_page_is_in_the_url(chromium, jobs, tmp_path):
    with zipfile.ZipFile(jobs["long_execution_job"]) as zf:
        size = f"{zf.getinfo('TaskLog.Task-1').file_size:,}"  # less than three pages
    with viewing(tmp_path, jobs["long_execution_job"]) as url:
        chromium.get(url + "#/result/LOG0000001/file/TaskLog.Task-1")
        wait(chromium).until(lambda b: texts(b, "#file .pager .range")[:1] == [f"bytes 1-65,536 of {size}"])
        chromium.find_element(By.CSS_SELECTOR, "#file .pager .next").click()
        wait(chromium).until(lambda b: b.current_url.endswith("/file/TaskLog.Task-1?page=2"))
        chromium.refresh()
        wait(chromium).until(lambda b: texts(b, "#file .pager .range")[:1] == [f"bytes 65,537-131,072 of {size}"])
        chromium.find_element(By.TAG_NAME, "body").send_keys(Keys.ARROW_RIGHT)
        wait(chromium).until(lambda b: texts(b, "#file .pager .range")[:1] == [f"bytes 131,073-{size} of {size}"])
        assert chromium.current_url.endswith("?page=3")


def test_the_files_of_an_archive_no_reader_understands_are_listed(chromium, tmp_path):
    archive = make_archive(tmp_path / "odd.zip", results="{not json", extra={"notes/readme.txt": "what is here\n"})
    with viewing(tmp_path, archive) as url:
        chromium.get(url + "#/result/LOG0000001")
        wait(chromium).until(shown.presence_of_element_located((By.ID, "error")))
        chromium.find_element(By.LINK_TEXT, "Files").click()
        wait(chromium).until(shown.presence_of_element_located((By.CSS_SELECTOR, "#files tr.link")))
        assert [name.strip() for name in texts(chromium, "#files td:nth-child(1)")] == [
            "notes/", "readme.txt", "results.json"]
        chromium.find_element(By.XPATH, "//table[@id='files']//td[text()='readme.txt']").click()
        wait(chromium).until(shown.text_to_be_present_in_element((By.CSS_SELECTOR, "#file pre"), "what is here"))
