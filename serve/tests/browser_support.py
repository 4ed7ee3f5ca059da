"""What the dashboard's browser tests share: the program, a server on a free port, and a
headless Chromium with a profile of its own.

Chromium runs with the flags this machine's closed network needs (no background
connections, no component updates, no sync) and a new, empty profile, so no test sees
another's cookies or cache.
"""

import os
import pathlib
import shutil
import subprocess
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

BIN = pathlib.Path(os.environ.get("KELVORA_BIN", "build/bin"))
KELVORA = BIN / "kelvora"
# A short batch: 140 intervals of 0.5 h.
SHORT = ["--set", "batch.time=70", "--set", "batch.sampling=0.5"]
WAIT = 60  # seconds; only reached when something is broken


def campaign_folder(*settings):
    """A two-batch campaign of short batches with `settings` (more --set options), in a
    temporary folder removed after."""
    with tempfile.TemporaryDirectory() as tmp:
        runs = pathlib.Path(tmp) / "runs"
        subprocess.run([KELVORA, "campaign", *SHORT, *settings, "-o", runs, "--batches", "2",
                        "--seed", "7", "--jobs", "2"], check=True)
        yield runs


def packed(folder):
    """The pack of campaign `folder`, beside it."""
    pack = folder.parent / "runs.h5"
    subprocess.run([KELVORA, "pack", folder, "-o", pack], check=True)
    return pack


def serving(*options):
    """kelvora serve with `options` on a free port: its address, and the server ended after."""
    process = subprocess.Popen([KELVORA, "serve", *options, "--port", "0"],
                               stdout=subprocess.PIPE, text=True)
    url = process.stdout.readline().strip()
    assert url.startswith("http://127.0.0.1:") and "/?token=" in url, url
    yield url
    process.terminate()
    process.wait(timeout=WAIT)


def chromium(window_size, capabilities=None):
    """A headless Chromium of `window_size` ("W,H"), with a fresh profile removed after."""
    profile = tempfile.mkdtemp(prefix="kelvora-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 f"--window-size={window_size}", f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    for name, value in (capabilities or {}).items():
        options.set_capability(name, value)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
