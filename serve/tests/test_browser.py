"""The dashboard in a real browser: headless Chromium driven by Selenium.

kelvora serve runs on a free port of this machine, over a campaign folder of its own or its
pack; the browser opens the printed address and works the page as a user would, in the two
window sizes a classroom projector and a desktop give it. Every wait is on an event in the
page (a count of rows, a status), never on a fixed time.
"""

import os
import pathlib
import re
import subprocess

import pytest
from browser_support import KELVORA, WAIT, campaign_folder, chromium, packed, serving
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

# Where the screenshots of the two views at both sizes go: the README's docs/dashboard-*.png
# are made with KELVORA_SCREENSHOTS=$PWD/docs; otherwise the test's working folder.
SCREENSHOTS = pathlib.Path(os.environ.get("KELVORA_SCREENSHOTS", ".")).resolve()
# Biomass assayed every 4 h, its result 1 h later: NaN between the results.
ASSAY = ["--set", "measurements.assays.biomass={interval=4.0,delay=1.0,sd=0.05}"]
SIZES = [(1280, 800), (1920, 1080)]


def until(driver):
    """A wait for a condition of the page, looked at every 20 ms."""
    return WebDriverWait(driver, WAIT, poll_frequency=0.02)


@pytest.fixture(scope="module")
def folder():
    yield from campaign_folder(*ASSAY, "--set",
                               'faults=[{kind="cooling-valve-stuck",start=30.0}]')


@pytest.fixture(scope="module")
def pack(folder):
    return packed(folder)


@pytest.fixture(scope="module")
def server(folder):
    yield from serving("--folder", folder)


@pytest.fixture(scope="module")
def pack_server(pack):
    yield from serving("--pack", pack)


@pytest.fixture(scope="module")
def browser():
    for driver in chromium("1920,1200", {"goog:loggingPrefs": {"browser": "ALL"}}):
        viewport(driver, 1280, 800)
        yield driver


def viewport(driver, width, height):
    """The page's viewport exactly `width` x `height` CSS pixels, as a screen of that size."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})


def console_errors(driver):
    """The page's errors; a 404 of the live-run list is a server without one, not an error."""
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"
            and not ("/api/runs " in entry["message"] and "404" in entry["message"])]


def open_page(driver, url):
    driver.get_log("browser")  # what earlier pages logged is theirs
    driver.get(url)
    until(driver).until(
        lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "yes")


def rows_shown(driver):
    return int(driver.find_element(By.ID, "run-status").get_attribute("data-rows"))


def chart_points(driver, column):
    """How many samples the run's chart of `column` holds."""
    return driver.execute_script(
        "return runCharts.charts.find((c) => c.name === arguments[0]).plot.data[1].length;", column)


def set_field(driver, key, value, table="batch"):
    field = driver.find_element(By.CSS_SELECTOR, f'[data-table="{table}"][data-key="{key}"]')
    driver.execute_script("arguments[0].value = arguments[1]", field, value)


def show_box(driver, element_id):
    """Opens the folded box of the controls that holds `element_id`, as a user would."""
    driver.execute_script("document.getElementById(arguments[0]).closest('details').open = true;", element_id)


def message(driver):
    return driver.find_element(By.ID, "message")


def stop_shown_run(driver):
    """Stops the run the page shows, if it is live: a test leaves no run to fill the
    server's few live places."""
    driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        if (typeof runningNow === "function" && runningNow()) act({ stop: true }).then(done, done);
        else done();""")


@pytest.fixture(autouse=True)
def no_run_left_live(browser):
    yield
    stop_shown_run(browser)


def start_paused_run(driver, url):
    """A fresh page with the short batch of seed 7 started paused."""
    stop_shown_run(driver)
    open_page(driver, url)
    for key, value in [("time", "70"), ("sampling", "0.5")]:
        set_field(driver, key, value)
    driver.execute_script("document.getElementById('seed').value = '7';")
    driver.find_element(By.ID, "start-paused").click()
    driver.find_element(By.ID, "start").click()
    step = driver.find_element(By.ID, "step")
    until(driver).until(lambda d: step.is_enabled())
    return step


def step_to(driver, rows):
    step = driver.find_element(By.ID, "step")
    while rows_shown(driver) < rows:
        shown = rows_shown(driver)
        step.click()
        until(driver).until(lambda d: rows_shown(d) == shown + 1)


def run_into_shutdown(driver, url):
    """A run whose cooling valve sticks at 1.5 h heats into its temperature interlock; the
    page is left showing it. Returns the status at the injection and at the end."""
    start_paused_run(driver, url)
    step_to(driver, 3)
    Select(driver.find_element(By.ID, "fault-kind")).select_by_value("cooling-valve-stuck")
    driver.find_element(By.ID, "inject").click()
    until(driver).until(lambda d: "injected" in message(d).text)
    until(driver).until(
        lambda d: "since" in d.find_element(By.ID, "run-faults").text)
    while_running = driver.find_element(By.ID, "run-status").text
    speed = driver.find_element(By.ID, "speed")
    speed.send_keys(Keys.CONTROL, "a")
    speed.send_keys("5000", Keys.TAB)
    until(driver).until(lambda d: "5000" in message(d).text)
    driver.find_element(By.ID, "pause").click()  # resumes
    status = driver.find_element(By.ID, "run-status")
    until(driver).until(lambda d: status.get_attribute("data-end"))
    until(driver).until(
        lambda d: d.find_element(By.ID, "run-charts").get_attribute("data-fault-windows") == "1")
    return while_running, status.text


def open_batch(driver, url, name, kind=""):
    open_page(driver, url)
    driver.find_element(By.ID, "tab-folder").click()
    if kind:
        Select(driver.find_element(By.ID, "filter-kind")).select_by_value(kind)
    driver.find_element(By.CSS_SELECTOR, f'#batch-list tr[data-name="{name}"] button').click()
    status = driver.find_element(By.ID, "batch-status")
    until(driver).until(lambda d: status.get_attribute("data-batch") == name)
    until(driver).until(lambda d: d.execute_script(
        "return batchCharts.charts.length > 0 && !batchCharts.pending;"))
    return status


def digits_of(number):
    """Significant digits of a number as written ("308.162" → 6, "0.0005" → 1)."""
    mantissa = re.split(r"[eE]", number.lstrip("-"))[0].replace(".", "").lstrip("0")
    return len(mantissa)


# ---- a live run -----------------------------------------------------------------------

def test_a_run_streams_takes_a_fault_and_shows_it(server, browser):
    open_page(browser, server)
    assert "token" not in browser.current_url
    assert console_errors(browser) == []
    # The set points as people write them, not as the float arithmetic left them.
    assert [browser.find_element(By.ID, i).get_attribute("value")
            for i in ("sp-ph", "sp-temperature")] == ["5", "298"]

    start_paused_run(browser, server)
    # Paused, the run goes one interval a press; the charts grow with it.
    for presses in range(1, 4):
        step_to(browser, presses)
        until(browser).until(lambda d: chart_points(d, "temperature") == presses)
    assert [browser.find_element(By.ID, i).get_attribute("value")
            for i in ("sp-ph", "sp-temperature")] == ["5", "298"]

    while_running, ended = run_into_shutdown(browser, server)
    assert "cooling-valve-stuck on cold_water_flow since 1.5 h" in while_running
    assert re.search(r"^Run \d+: paused", while_running), while_running
    status = browser.find_element(By.ID, "run-status")
    assert status.get_attribute("data-end") == "shutdown"
    assert "interlock shutdown: temperature" in ended
    assert "from 1.5 h to the end" in ended
    # Every number the status shows has at most 6 significant digits.
    numbers = re.findall(r"-?\d+(?:\.\d+)?(?:e[+-]?\d+)?", ended)
    assert numbers and max(map(digits_of, numbers)) <= 6, ended
    labels = browser.execute_script("return runCharts.table.data[18];")
    injected_at = labels.index(9)  # the catalogue id of cooling-valve-stuck
    assert injected_at == 3 and set(labels[injected_at:]) == {9}
    assert browser.execute_script("return runCharts.table.twin[12].length;") == len(labels)
    # The next run is not drawn red for the last one's shutdown.
    shown = browser.find_element(By.ID, "run-charts").get_attribute("data-run")
    browser.find_element(By.ID, "start").click()
    until(browser).until(lambda d: d.find_element(By.ID, "run-charts").get_attribute("data-run") != shown)
    assert "shutdown" not in status.get_attribute("class") and not status.get_attribute("data-end")
    assert console_errors(browser) == []


def test_a_fault_ended_before_it_acted_says_so(server, browser):
    start_paused_run(browser, server)
    step_to(browser, 3)
    Select(browser.find_element(By.ID, "fault-kind")).select_by_value("sensor-bias")
    Select(browser.find_element(By.ID, "fault-target")).select_by_value("ph")
    browser.execute_script("document.getElementById('fault-magnitude').value = '0.3';")
    browser.find_element(By.ID, "inject").click()
    faults = browser.find_element(By.ID, "run-faults")
    until(browser).until(lambda d: faults.text == "faults: sensor-bias on ph (0.3) since 1.5 h")
    browser.find_element(By.ID, "end-fault").click()
    until(browser).until(lambda d: "ended" in message(d).text)
    assert faults.text == "faults: sensor-bias on ph (0.3) at 1.5 h, ended before it acted"


def test_a_refused_start_leaves_the_current_run_streaming(server, browser):
    start_paused_run(browser, server)
    step_to(browser, 2)
    shown = browser.find_element(By.ID, "run-charts").get_attribute("data-run")
    # A batch the server refuses (a negative time): named at its field, nothing replaced.
    set_field(browser, "time", "-5")
    browser.find_element(By.ID, "start").click()
    until(browser).until(lambda d: "batch.time" in message(d).text)
    assert "error" in message(browser).get_attribute("class")
    field = browser.find_element(By.CSS_SELECTOR, '[data-table="batch"][data-key="time"]')
    assert field.get_attribute("aria-invalid") == "true"
    assert browser.find_element(By.ID, "run-charts").get_attribute("data-run") == shown
    # The shown run still streams: a step shows one more row, and Stop shows its end.
    step_to(browser, 3)
    until(browser).until(lambda d: chart_points(d, "temperature") == 3)
    assert "paused" in browser.find_element(By.ID, "run-state").text
    browser.find_element(By.ID, "stop").click()
    status = browser.find_element(By.ID, "run-status")
    until(browser).until(lambda d: status.get_attribute("data-end") == "stopped")
    assert browser.find_element(By.ID, "run-state").text == f"Run {shown}: stopped"
    # The next success clears the error.
    assert "error" not in message(browser).get_attribute("class")


def test_a_reloaded_page_rejoins_a_live_run_with_its_history(server, browser):
    start_paused_run(browser, server)
    step_to(browser, 3)
    shown = browser.find_element(By.ID, "run-charts").get_attribute("data-run")
    open_page(browser, server)  # the page reloaded: the run lives on in the server
    rejoin = browser.find_element(By.CSS_SELECTOR, f'#live-runs button[data-run="{shown}"]')
    assert rejoin.text == f"Rejoin run {shown} (paused, 1.5 h)"
    rejoin.click()
    until(browser).until(lambda d: rows_shown(d) == 3)
    assert browser.find_element(By.ID, "run-state").text == f"Run {shown}: paused"
    assert browser.execute_script("return runCharts.table.data[0].length;") == 3
    step_to(browser, 4)  # and steers it on
    assert browser.find_elements(By.CSS_SELECTOR, f'#live-runs button[data-run="{shown}"]') == []
    # Resumed by someone else (another page, a script): the page shows the server's state.
    browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch(`/api/runs/${arguments[0]}/actions`, {method: 'POST', credentials: 'same-origin',
          headers: {'Content-Type': 'application/json'}, body: '{"pause": false}'}).then(done);""", shown)
    until(browser).until(lambda d: d.find_element(By.ID, "run-state").text == f"Run {shown}: running")
    assert browser.find_element(By.ID, "pause").text == "Pause"


@pytest.mark.parametrize("field, value, button, words", [
    ("fault-magnitude", "", "inject", "Magnitude is empty"),
    ("held-feed_rate", "1e9", "apply-inputs", "beyond the plant's capacity of 0.2 L/h"),
    ("held-water_flow", "-1e308", "apply-inputs", "beyond the plant's capacity of 5 L/h"),
    ("sp-ph", "", "apply-setpoints", "pH set point is empty"),
    # Refused by the server, which knows the interlocks' safe ranges; said at the field.
    ("sp-ph", "15", "apply-setpoints", "safe range, 4 to 8 pH"),
    ("sp-temperature", "400", "apply-setpoints", "safe range, 288.15 to 308.15 K"),
])
def test_a_bad_value_is_refused_at_its_field(server, browser, field, value, button, words):
    start_paused_run(browser, server)
    if field == "fault-magnitude":
        Select(browser.find_element(By.ID, "fault-kind")).select_by_value("sensor-bias")
    show_box(browser, field)
    browser.execute_script("document.getElementById(arguments[0]).value = arguments[1];", field, value)
    browser.find_element(By.ID, button).click()
    until(browser).until(lambda d: words in message(d).text)
    element = browser.find_element(By.ID, field)
    assert element.get_attribute("aria-invalid") == "true"
    assert words in browser.find_element(By.ID, element.get_attribute("aria-describedby")).text
    # Nothing reached the run: no fault, nothing held, the set points as they were.
    assert browser.find_element(By.ID, "run-faults").text == ""
    assert browser.find_element(By.ID, "run-held").text == ""
    assert browser.execute_script("return runCharts.table.setpoints.ph.length;") == 0
    state = browser.execute_async_script(
        "const done = arguments[arguments.length - 1]; act({}).then(done);")
    assert state["setpoints"] == pytest.approx({"ph": 5.0, "temperature": 298.0})
    assert state["inputs"] == {}


def test_held_inputs_and_set_points_are_shown_and_downloaded(server, browser):
    start_paused_run(browser, server)
    step_to(browser, 2)
    show_box(browser, "held-feed_rate")
    browser.execute_script("document.getElementById('held-feed_rate').value = '0.05';")
    browser.find_element(By.ID, "apply-inputs").click()
    until(browser).until(lambda d: "Inputs held" in message(d).text)
    assert browser.find_element(By.ID, "run-held").text == "held by hand: feed_rate 0.05 L/h"
    step_to(browser, 4)
    assert browser.execute_script("return runCharts.held.map((h) => [h.column, h.value, h.from, h.to]);") \
        == [["feed_rate", 0.05, 1, None]]
    held = browser.execute_script("return runCharts.table.data[3].slice(2, 4);")
    assert held == pytest.approx([0.05, 0.05], rel=1e-12)
    header = browser.execute_script("return runCharts.tsv().split('\\n')[0].split('\\t');")
    assert header[-2:] == ["ph_setpoint", "temperature_setpoint"]
    assert browser.execute_script("return runHeading();").startswith("Run ") and \
        "seed 7" in browser.execute_script("return runHeading();")
    browser.find_element(By.ID, "release-inputs").click()
    until(browser).until(lambda d: d.find_element(By.ID, "run-held").text == "")


def test_ticks_tell_their_values_apart_and_a_flat_series_sits_on_its_value(server, browser):
    run_into_shutdown(browser, server)
    # Every chart's axis ticks are distinct texts (acid and base flows are about 1e-4 L/h).
    repeated = browser.execute_script("""
        return runCharts.charts.flatMap((c) => c.plot.axes.map((a, i) => [c.name, i, a._values || []]))
          .filter(([, , v]) => new Set(v).size !== v.length);""")
    assert repeated == []
    assert browser.execute_script("return tickTexts(null, [0, 5e-5, 1e-4, 1.5e-4, 2e-4]);") == \
        ["0", "0.00005", "0.00010", "0.00015", "0.00020"]
    assert browser.execute_script("return rangeAround(null, 0, 0);") == [-1, 1]
    low, high = browser.execute_script("return rangeAround(null, 8.6, 8.6);")
    assert low < 8.6 < high and high - low < 1


# ---- the campaign folder --------------------------------------------------------------

@pytest.mark.parametrize("source, title", [("server", "Folder runs: 2 batches, seed 7"),
                                           ("pack_server", "Pack runs.h5: 2 batches, seed 7")])
def test_a_campaign_batch_opens_against_its_twin(request, browser, source, title):
    url = request.getfixturevalue(source)
    open_page(browser, url)
    browser.find_element(By.ID, "tab-folder").click()
    until(browser).until(lambda d: d.find_element(By.ID, "folder-name").text == title)
    Select(browser.find_element(By.ID, "filter-kind")).select_by_value("cooling-valve-stuck")
    rows = browser.find_elements(By.CSS_SELECTOR, "#batch-list tbody tr")
    assert [r.get_attribute("data-name") for r in rows] == ["batch-000000", "batch-000001"]
    status = open_batch(browser, url, "batch-000001", "cooling-valve-stuck")
    assert status.get_attribute("data-twin") == "yes"
    # A pack tells the window from the labelled samples: its first one, 29.5 h.
    assert f"from {30 if source == 'server' else 29.5} h to the end" in status.text
    assert browser.find_element(By.ID, "batch-charts").get_attribute("data-fault-windows") == "1"
    # One chart a column but time and the fault labels; no set point where none is drawn.
    shown = browser.execute_script(
        "return [batchCharts.charts.length, batchCharts.table.twin[12].length,"
        " batchCharts.charts.flatMap((c) => c.plot.series.map((s) => s.label)).includes('set point')];")
    assert shown == [17, 140, False]
    assert browser.find_element(By.ID, "batch-overlay").is_displayed()
    titles = [t.text for t in browser.find_elements(By.CSS_SELECTOR, "#batch-charts .chart-title")]
    assert titles[:2] == ["Aeration (L/h)", "Agitator power (W)"]
    assert {"pH", "Dissolved oxygen (% of initial)", "CO₂ (mmole/L)"} <= set(titles)
    assert console_errors(browser) == []


def test_assay_results_are_drawn_as_points_on_the_page_and_in_the_png(server, browser):
    open_batch(browser, server, "batch-000000")
    # The centre of every biomass result is painted in the batch's colour, on the page and
    # at the same place of the PNG download.
    painted = browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const chart = batchCharts.charts.find((c) => c.name === 'biomass');
        const plot = chart.plot;
        const results = [];
        plot.data[1].forEach((y, i) => { if (y !== null) results.push([plot.data[0][i], y]); });
        const centres = results.map(([x, y]) => [Math.round(plot.valToPos(x, 'x', true)), Math.round(plot.valToPos(y, 'y', true))]);
        const colourAt = (ctx, x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3));
        const onPage = centres.map(([x, y]) => colourAt(plot.ctx, x, y));
        const at = batchCharts.charts.indexOf(chart);
        const image = new Image();
        image.onload = () => {
          const canvas = document.createElement('canvas');
          canvas.width = image.width; canvas.height = image.height;
          const ctx = canvas.getContext('2d');
          ctx.drawImage(image, 0, 0);
          const w = plot.ctx.canvas.width, h = plot.ctx.canvas.height, ratio = devicePixelRatio;
          const x0 = (at % 3) * w, y0 = 56 * ratio + Math.floor(at / 3) * (h + 22 * ratio) + 22 * ratio;
          done([results.length, onPage, centres.map(([x, y]) => colourAt(ctx, x0 + x, y0 + y))]);
        };
        image.src = batchCharts.png('batch-000000');""")
    count, on_page, in_png = painted
    assert count == 18  # 70 h: results of the samples at 0, 4, ..., 68 h
    batch_colour = [0x1F, 0x4E, 0x79]
    for colour in on_page + in_png:
        assert max(abs(a - b) for a, b in zip(colour, batch_colour)) <= 16, colour


def test_the_cursor_shows_the_values_under_it(server, browser):
    open_batch(browser, server, "batch-000001")
    chart = browser.find_element(By.CSS_SELECTOR, '#batch-charts .chart[data-column="temperature"]')
    browser.execute_script("arguments[0].scrollIntoView({block: 'center'});", chart)
    over = chart.find_element(By.CSS_SELECTOR, ".u-over")
    ActionChains(browser).move_to_element(over).perform()  # the middle of the time axis
    values = lambda: [v.text for v in chart.find_elements(By.CSS_SELECTOR, ".u-legend .u-value")]
    until(browser).until(lambda d: values()[0] not in ("", "–"))
    expected = browser.execute_script("""
        const chart = batchCharts.charts.find((c) => c.name === 'temperature');
        const i = chart.plot.cursor.idx;
        return [hours(chart.plot.data[0][i]), reading(chart.plot.data[1][i], 5), reading(chart.plot.data[2][i], 5)];""")
    assert values() == expected
    # The same instant on every chart at once.
    other = browser.find_element(By.CSS_SELECTOR, '#batch-charts .chart[data-column="ph"] .u-legend .u-value')
    assert other.text == expected[0]


def test_every_batch_row_is_reached_by_tab_and_opened_by_enter(server, browser):
    open_page(browser, server)
    browser.find_element(By.ID, "tab-folder").click()
    names = [r.get_attribute("data-name")
             for r in browser.find_elements(By.CSS_SELECTOR, "#batch-list tbody tr")]
    assert len(names) == 2
    browser.execute_script("document.getElementById('filter-kind').focus();")
    reached = []
    for _ in range(10):  # the filter, then the rows: a few presses at most
        browser.switch_to.active_element.send_keys(Keys.TAB)
        row = browser.execute_script(
            "const r = document.activeElement.closest('#batch-list tbody tr'); return r && r.dataset.name;")
        if row:
            reached.append(row)
            browser.switch_to.active_element.send_keys(Keys.ENTER)
            until(browser).until(
                lambda d: d.find_element(By.ID, "batch-status").get_attribute("data-batch") == row)
        if reached == names:
            break
    assert reached == names
    # The tabs are a tab list, the states are announced.
    assert [t.get_attribute("role") for t in browser.find_elements(By.CSS_SELECTOR, "nav .tab")] == ["tab", "tab"]
    assert browser.find_element(By.ID, "tab-folder").get_attribute("aria-selected") == "true"
    for live_region in ("message", "run-state", "batch-status"):
        assert browser.find_element(By.ID, live_region).get_attribute("aria-live") == "polite"


# ---- both views at both sizes -----------------------------------------------------------

def charts_fit(driver, container):
    """Whether the page has no sideways scroll and every chart of `container` ends inside
    its cell."""
    return driver.execute_script("""
        const root = document.documentElement;
        if (root.scrollWidth > root.clientWidth) return false;
        return [...document.querySelectorAll('#' + arguments[0] + ' .chart')].every((cell) => {
          const plot = cell.querySelector('.uplot').getBoundingClientRect();
          const box = cell.getBoundingClientRect();
          return plot.right <= box.right && plot.width >= box.width - 40;
        });""", container)


@pytest.mark.parametrize("view", ["run", "folder"])
def test_charts_fill_their_cells_at_both_sizes_and_screenshots(server, browser, view):
    if view == "run":
        run_into_shutdown(browser, server)
    else:
        open_batch(browser, server, "batch-000001")
    container = f"{'run' if view == 'run' else 'batch'}-charts"
    try:
        # Each size after the other: the charts follow the window as it changes.
        for width, height in SIZES + SIZES[:1]:
            viewport(browser, width, height)
            until(browser).until(lambda d: charts_fit(d, container))
            browser.execute_script("window.scrollTo(0, 0)")
            browser.save_screenshot(str(SCREENSHOTS / f"dashboard-{view}-{width}x{height}.png"))
    finally:
        viewport(browser, 1280, 800)
    assert console_errors(browser) == []


# ---- memory -----------------------------------------------------------------------------

def heap_and_nodes(driver):
    """Bytes of JavaScript heap, DOM nodes and event listeners after a full collection."""
    driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
    heap = driver.execute_cdp_cmd("Runtime.getHeapUsage", {})["usedSize"]
    counters = driver.execute_cdp_cmd("Memory.getDOMCounters", {})
    return heap, counters["nodes"], counters["jsEventListeners"]


def test_memory_stays_flat_across_runs_and_opened_batches(server, browser):
    open_page(browser, server)
    for key, value in [("time", "70"), ("sampling", "0.5")]:
        set_field(browser, key, value)
    browser.execute_script("document.getElementById('speed').value = '5000';")
    names = ["batch-000000", "batch-000001"]

    def run_and_open(n):
        status = browser.find_element(By.ID, "run-status")
        charts = browser.find_element(By.ID, "run-charts")
        before = charts.get_attribute("data-run")
        browser.find_element(By.ID, "tab-run").click()
        browser.find_element(By.ID, "start").click()
        # Some rows drawn, then stopped (or ended by itself, at this speed).
        until(browser).until(
            lambda d: charts.get_attribute("data-run") != before and rows_shown(d) >= 20)
        browser.find_element(By.ID, "stop").click()
        until(browser).until(lambda d: status.get_attribute("data-end") in ("stopped", "ok"))
        name = names[n % 2]
        browser.find_element(By.ID, "tab-folder").click()
        browser.find_element(By.CSS_SELECTOR, f'#batch-list tr[data-name="{name}"] button').click()
        until(browser).until(
            lambda d: d.find_element(By.ID, "batch-status").get_attribute("data-batch") == name)

    for n in range(2):
        run_and_open(n)
    heap_2, nodes_2, listeners_2 = heap_and_nodes(browser)
    for n in range(2, 20):
        run_and_open(n)
    heap_20, nodes_20, listeners_20 = heap_and_nodes(browser)
    # Charts left behind cost about 1.3 MB, 500 nodes and 160 listeners a run; the page's
    # code warming up (compiled, its type feedback) adds about 0.6 MB once, between the 2nd
    # and the 20th run, then about 3 KB a run.
    assert heap_20 - heap_2 < 2_000_000, (heap_2, heap_20)
    assert nodes_20 - nodes_2 < 50, (nodes_2, nodes_20)
    assert listeners_20 - listeners_2 < 10, (listeners_2, listeners_20)


# ---- the server -------------------------------------------------------------------------

def test_a_lost_server_is_said_in_plain_words(folder, browser):
    served = serving("--folder", folder)
    url = next(served)
    open_page(browser, url)
    next(served, None)  # ends the server
    browser.find_element(By.ID, "tab-folder").click()
    browser.find_element(By.CSS_SELECTOR, '#batch-list tr[data-name="batch-000000"] button').click()
    until(browser).until(lambda d: "does not answer" in message(d).text)
    assert "Failed to fetch" not in message(browser).text
    # The batch status does not stay "Opening…".
    assert "Opening" not in browser.find_element(By.ID, "batch-status").text


def test_a_damaged_pack_is_refused_before_anything_is_served(pack, tmp_path):
    cut = tmp_path / "cut.h5"
    cut.write_bytes(pack.read_bytes()[: pack.stat().st_size // 2])
    done = subprocess.run([KELVORA, "serve", "--pack", cut, "--port", "0"], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=WAIT)
    assert done.returncode != 0
    assert done.stdout == ""  # no address: nothing listens
    assert str(cut) in done.stderr and done.stderr.startswith("kelvora: "), done.stderr
