"""Two dashboards in one browser, and a page of another port beside them: headless Chromium.

Browsers keep cookies per host, not per port: two dashboards on two ports of 127.0.0.1 (a
folder's and a pack's) each keep their own cookie, named by the port, and both keep working
in one browser whichever was opened last; a page of another port is sent the cookie too, and
its no-cors text/plain POST changes nothing. Every request here is made by the browser
itself, from the page, so its own headers (Origin, Sec-Fetch-Site, cookies) are what the
servers judge. Every wait is on an answer or an event, never on a fixed time.
"""

import json
import urllib.parse
import urllib.request

import pytest
from browser_support import WAIT, campaign_folder, chromium, packed, serving
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

SHORT_JSON = {"batch": {"time": 70, "sampling": 0.5}}


@pytest.fixture(scope="module")
def folder():
    yield from campaign_folder()


@pytest.fixture(scope="module")
def pack(folder):
    return packed(folder)


@pytest.fixture(scope="module")
def folder_server(folder):
    yield from serving("--folder", folder)


@pytest.fixture(scope="module")
def pack_server(pack):
    yield from serving("--pack", pack)


@pytest.fixture(scope="module")
def browser():
    for driver in chromium("1200,900"):
        driver.set_script_timeout(WAIT)
        yield driver


def origin_of(url):
    parts = urllib.parse.urlsplit(url)
    return f"{parts.scheme}://{parts.netloc}"


def token_of(url):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["token"][0]


def open_page(driver, url):
    driver.get(url)
    WebDriverWait(driver, WAIT).until(
        lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "yes")
    assert "token" not in driver.current_url


def page_fetch(driver, path, body=None):
    """The page's own request, as its script makes it (JSON, its cookie): status and text."""
    return driver.execute_async_script("""
        const [path, body, done] = arguments;
        const options = {credentials: "same-origin", headers: {}};
        if (body !== null) {
          options.method = "POST";
          options.headers["Content-Type"] = "application/json";
          options.body = JSON.stringify(body);
        }
        fetch(path, options)
          .then(async (r) => done({status: r.status, text: await r.text()}))
          .catch((e) => done({status: 0, text: String(e)}));
        """, path, body)


def first_sample(driver, run_id):
    """The index of the first sample the page's event stream of run `run_id` receives."""
    return driver.execute_async_script("""
        const [id, done] = arguments;
        const events = new EventSource(`/api/runs/${id}/events`);
        events.addEventListener("sample", (e) => { events.close(); done(JSON.parse(e.data).k); });
        events.onerror = () => { events.close(); done(-1); };
        """, run_id)


def live_runs(url):
    """The live runs of the dashboard at `url`, asked as a script asks: the Bearer token."""
    request = urllib.request.Request(origin_of(url) + "/api/runs",
                                     headers={"Authorization": "Bearer " + token_of(url)})
    with urllib.request.urlopen(request, timeout=WAIT) as answer:
        return json.load(answer)["runs"]


def test_two_dashboards_in_one_browser_both_keep_working(folder_server, pack_server, browser):
    open_page(browser, folder_server)
    folder_tab = browser.current_window_handle
    browser.switch_to.new_window("tab")
    open_page(browser, pack_server)  # sets its cookie after the folder's
    pack_tab = browser.current_window_handle

    names = {cookie["name"] for cookie in browser.get_cookies()}
    assert names == {"kelvora_token_" + str(urllib.parse.urlsplit(url).port)
                     for url in (folder_server, pack_server)}

    for tab, url, source in [(folder_tab, folder_server, "folder"),
                             (pack_tab, pack_server, "pack")]:
        browser.switch_to.window(tab)
        listed = page_fetch(browser, "/api/batches")
        assert listed["status"] == 200, listed
        assert json.loads(listed["text"])["source"] == source
        started = page_fetch(browser, "/api/runs", {"configuration": SHORT_JSON, "paused": True})
        assert started["status"] == 201, started
        run_id = json.loads(started["text"])["id"]
        stepped = page_fetch(browser, f"/api/runs/{run_id}/actions", {"step": 1})
        assert stepped["status"] == 200, stepped
        assert first_sample(browser, run_id) == 0
        assert [run["id"] for run in live_runs(url)] == [int(run_id)]


def test_a_page_of_another_port_cannot_use_the_cookie(folder_server, pack_server, browser):
    # Both dashboards' cookies are in the browser; the pack's page is another port's page
    # for the folder's dashboard, and the browser sends it the folder's cookie.
    open_page(browser, folder_server)
    open_page(browser, pack_server)
    before = live_runs(folder_server)
    outcome = browser.execute_async_script("""
        const [url, done] = arguments;
        fetch(url, {method: "POST", mode: "no-cors", credentials: "include",
                    headers: {"Content-Type": "text/plain"},
                    body: JSON.stringify({paused: true})})
          .then(() => done("sent"), (e) => done(String(e)));
        """, origin_of(folder_server) + "/api/runs")
    assert outcome == "sent"
    assert live_runs(folder_server) == before
    # The same page may read nothing of the other dashboard either.
    read = browser.execute_async_script("""
        const [url, done] = arguments;
        fetch(url, {credentials: "include"}).then((r) => done(r.status), (e) => done(String(e)));
        """, origin_of(folder_server) + "/api/runs")
    assert read != 200
