"""The names a viewer is announced under, as Chromium asks for them: the
page and its Socket.IO connection are accepted under every form of a host a
browser rewrites (IPv4 number forms, ideographic full stops, Unicode, IPv6),
also behind a proxy whose Host is another than the page's origin."""
import pytest

from vyrex._core import browser_host

from browser import chromium_or_skip, start_chromium
from live_job import running_job  # noqa: F401
from proxy import Proxy
from test_view_end_to_end import ViewProcess, free_port

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as shown
from selenium.webdriver.support.ui import WebDriverWait

pytestmark = pytest.mark.no_sanitizer("Chromium cannot run with the sanitizer runtime preloaded")


def proxied_chromium(tmp_path_factory, rewrite):
    found = chromium_or_skip()
    proxy = Proxy(rewrite=rewrite)
    driver = start_chromium(*found, tmp_path_factory.mktemp("downloads"), f"--proxy-server=127.0.0.1:{proxy.port}")
    return driver, proxy


@pytest.fixture(scope="module")
def proxied(tmp_path_factory):
    """proxied(rewrite) -> (Chromium, its proxy): one whose proxy passes
    everything to the viewer as it is, or (rewrite) one behind a reverse proxy
    that names the viewer's own address as Host."""
    made = {}

    def get(rewrite):
        if rewrite not in made:
            made[rewrite] = proxied_chromium(tmp_path_factory, rewrite)
        return made[rewrite]

    yield get
    for driver, proxy in made.values():
        driver.quit()
        proxy.close()


# Hosts in forms the URL parser rewrites, and some it refuses.
HOSTS = ["10.1", "012.0.0.1", "0x0a000001", "192.0x00A80001", "999999999.", "0xffffffff", "256.com",
         "1.2.3.4.5", "foo.09", "4294967296", "b\u00fccher.example\u3002", "B\u00fccher.Example",
         "fa\u00df.example", "\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3", "a\uff0eb\uff61c",
         "\uff11\uff19\uff12\uff0e\uff11\uff16\uff18\uff0e\uff10\uff0e\uff11", "[FD00:0::2]", "[::ffff:127.0.0.1]",
         "[0:0:0:0:0:0:13.1.68.3]", "Viewer.Example."]


def test_hosts_are_read_as_chromium_reads_them(proxied):
    chromium, _ = proxied(False)
    chromium.get("about:blank")
    parsed = chromium.execute_script(
        "return arguments[0].map(h => { try { return new URL('http://' + h + '/').hostname } "
        "catch (e) { return null } })", HOSTS)
    # Chromium keeps a name's final dot and writes mapped addresses in IPv6;
    # the rule compares both as the host they reach.
    assert [browser_host(h) for h in HOSTS] == [None if p is None else browser_host(p) for p in parsed]
    assert [p is None for p in parsed] == [browser_host(h) is None for h in HOSTS]


def shown_url(view):
    for line in view.process.stdout:
        view.lines.append(line)
        if line.startswith("    ") and "://" in line:
            return line.strip()
    raise AssertionError("no URL logged:\n" + view.output())


def open_live_page(chromium, proxy, running_job, tmp_path, option, value):
    port = free_port()
    proxy.viewer_port = port
    view = ViewProcess(tmp_path, str(running_job.directory), "--liveview", "--no-browser", "--port", str(port),
                       option, value.format(port=port))
    try:
        url = shown_url(view)
        chromium.get(url)
        wait = WebDriverWait(chromium, 30)
        wait.until(shown.text_to_be_present_in_element((By.ID, "tail"), "starting 4"))
        wait.until(shown.text_to_be_present_in_element((By.ID, "state"), "connected"))
        return url, chromium.execute_script("return location.host")
    finally:
        chromium.get("about:blank")  # the page lets go of its socket before the server stops
        assert view.stop() == 0, view.output()


@pytest.mark.parametrize("rewrite, option, value, host", [
    # Under the host name given, as Chromium rewrites it.
    (False, "--hostname", "10.1", "10.0.0.1"),
    (False, "--hostname", "012.0.0.1", "10.0.0.1"),
    (False, "--hostname", "0x0a000001", "10.0.0.1"),
    (False, "--hostname", "b\u00fccher.example\u3002", "xn--bcher-kva.example."),
    # Under the displayed URL, behind a proxy: the page's origin is that URL's.
    (True, "--displayed-url", "http://10.1:{port}/", "10.0.0.1"),
    (True, "--displayed-url", "http://B\u00fccher.Example:{port}/", "xn--bcher-kva.example"),
    (True, "--displayed-url", "http://[fd00::2]:{port}/", "[fd00::2]"),
    (True, "--displayed-url", "viewer.example:{port}", "viewer.example"),
])
def test_the_live_page_opens_and_connects_under_the_name_given(proxied, running_job, tmp_path, rewrite, option,
                                                               value, host):
    chromium, proxy = proxied(rewrite)
    url, location = open_live_page(chromium, proxy, running_job, tmp_path, option, value)
    # The URL shown is the one opened: built of the host name, or the displayed
    # URL, which is taken as http:// without a scheme.
    shown = f"http://{value}:{{port}}/" if option == "--hostname" else value if "://" in value else "http://" + value
    assert url == shown.format(port=proxy.viewer_port)
    assert location == f"{host}:{proxy.viewer_port}"
