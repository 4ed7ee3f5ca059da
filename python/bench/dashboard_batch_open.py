"""The time to open a 2,000-row batch in the dashboard's folder view, as Chromium asks for it.

    /usr/bin/python3 python/bench/dashboard_batch_open.py [--bin build/bin] [--repeats 11]
        [--encoding "gzip, deflate, br, zstd"]

Runs a campaign of two nominal batches (400 h at 0.2 h: 2,000 rows) with a fault from 300 h,
so the batch opens against its twin as the page shows it, serves its folder with
`kelvora serve`, and times `GET /api/batches/batch-000001` with the Accept-Encoding Chromium
sends, from the request to the last byte, decompression excluded. Prints the median, the
coding the server chose and the bytes it sent, and the same without compression.
"""

import argparse
import http.client
import pathlib
import statistics
import subprocess
import tempfile
import time
import urllib.parse

FAULT = 'faults=[{kind="cooling-valve-stuck",start=300.0}]'


def timed_get(address, token, path, encoding):
    """Seconds from the request to the last byte, the Content-Encoding and the bytes sent."""
    parts = urllib.parse.urlsplit(address)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=120)
    headers = {"Authorization": "Bearer " + token}
    if encoding:
        headers["Accept-Encoding"] = encoding
    start = time.perf_counter()
    connection.request("GET", path, headers=headers)
    answer = connection.getresponse()
    body = answer.read()
    seconds = time.perf_counter() - start
    assert answer.status == 200, body[:200]
    connection.close()
    return seconds, answer.getheader("Content-Encoding", "identity"), len(body)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default="build/bin", type=pathlib.Path)
    parser.add_argument("--repeats", default=11, type=int)
    parser.add_argument("--encoding", default="gzip, deflate, br, zstd")
    options = parser.parse_args()
    kelvora = options.bin / "kelvora"
    with tempfile.TemporaryDirectory() as tmp:
        runs = pathlib.Path(tmp) / "runs"
        subprocess.run([kelvora, "campaign", "--set", FAULT, "-o", runs, "--batches", "2",
                        "--seed", "7", "--jobs", "2"], check=True, capture_output=True)
        server = subprocess.Popen([kelvora, "serve", "--folder", runs, "--port", "0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            url = server.stdout.readline().strip()
            address, token = url.split("/?token=")
            for encoding in (options.encoding, ""):
                times, coding, size = [], "", 0
                for _ in range(options.repeats):
                    seconds, coding, size = timed_get(address, token,
                                                      "/api/batches/batch-000001", encoding)
                    times.append(seconds)
                print(f"Accept-Encoding {encoding or '(none)'!r}: median "
                      f"{statistics.median(times):.3f} s of {options.repeats}, "
                      f"{coding}, {size} bytes")
        finally:
            server.terminate()
            server.wait(timeout=60)


if __name__ == "__main__":
    main()
