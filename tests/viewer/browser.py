"""A headless Chromium driven through selenium and chromium-driver, and the
viewer it looks at. Without Chromium the tests that use it are skipped, unless
VYREX_REQUIRE_BROWSER is set (CI sets it): then they fail."""
import os
import shutil
import sys
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[2] / "tools"

# A host name with a letter beyond ASCII, and its form in DNS and in the Host header.
VIEWER_NAME, VIEWER_NAME_IN_DNS = "Bücher.Example", "xn--bcher-kva.example"


def find_chromium():
    """(browser, driver) paths, or a reason why there are none."""
    browser = next(filter(None, map(shutil.which, ("chromium", "chromium-browser", "google-chrome"))), None)
    driver = shutil.which("chromedriver") or next(
        (p for p in ("/usr/lib/chromium/chromedriver", "/usr/bin/chromedriver") if os.path.exists(p)), None)
    if not browser or not driver:
        return None, "no Chromium with chromium-driver on this machine (Debian: apt-get install chromium chromium-driver)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return None, "selenium is not installed (the test extra)"
    return (browser, driver), None


def start_chromium(browser, driver, downloads, *arguments):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1280,900", "--no-first-run", "--disable-extensions",
                     # the name a test announces the viewer under, reached without DNS
                     f"--host-resolver-rules=MAP {VIEWER_NAME_IN_DNS} 127.0.0.1", *arguments):
        options.add_argument(argument)
    # The driver is given: nothing is looked up or downloaded.
    return webdriver.Chrome(service=Service(executable_path=driver), options=options)


def sample_archive(directory):
    sys.path.insert(0, str(TOOLS))
    try:
        from sample_job import write_sample
    finally:
        sys.path.remove(str(TOOLS))
    return write_sample(directory)


def chromium_or_skip():
    """(browser, driver) paths; the test is skipped without them (fails under VYREX_REQUIRE_BROWSER)."""
    found, reason = find_chromium()
    if not found:
        if os.environ.get("VYREX_REQUIRE_BROWSER"):
            pytest.fail(f"VYREX_REQUIRE_BROWSER is set but {reason}")
        pytest.skip(reason)
    return found


@pytest.fixture(scope="module")
def chromium(tmp_path_factory):
    driver = start_chromium(*chromium_or_skip(), tmp_path_factory.mktemp("downloads"))
    yield driver
    driver.quit()
