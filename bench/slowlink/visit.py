#!/usr/bin/env python3
"""One browser's visits of the page set over the slow link, through WebDriver
(chromedriver drives headless Chromium). Runs on the near side of the link.

  visit.py DRIVER_PORT SITE_URL SITE_DIR PAGES OUT.json [--proxy HOST:PORT] [--interface n0]

Each page is visited twice in one browser (first visit with an empty cache, then the
repeat visit); for each visit: the load time (the navigation's loadEventEnd) and the bytes
that crossed the link (the near interface's counters). Then every image of the pages is
read back from the browser's cache as the browser got it, and compared with the original
file: GIF and PNG pixel for pixel, JPEG by PSNR and SSIM of the brightness.
"""
import argparse
import base64
import io
import json
import math
import os
import shutil
import sys
import tempfile
import time
import urllib.request

import numpy
from PIL import Image

WAIT_SECONDS = 900


def call(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=WAIT_SECONDS) as r:
        answer = json.loads(r.read() or b"{}")
    return answer.get("value")


def link_bytes(interface):
    total = 0
    for way in ("rx_bytes", "tx_bytes"):
        with open("/sys/class/net/%s/statistics/%s" % (interface, way)) as f:
            total += int(f.read())
    return total


def settle(interface, quiet=0.6, limit=30.0):
    """Waits until nothing has crossed the link for `quiet` seconds."""
    end, last, since = time.monotonic() + limit, link_bytes(interface), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.1)
        now = link_bytes(interface)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def brightness(image):
    a = numpy.asarray(image.convert("RGB"), dtype=numpy.float64)
    return 0.299 * a[..., 0] + 0.587 * a[..., 1] + 0.114 * a[..., 2]


def gaussian_blur(a, sigma=1.5, radius=5):
    k = numpy.exp(-numpy.arange(-radius, radius + 1) ** 2 / (2 * sigma * sigma))
    k /= k.sum()
    h, w = a.shape
    if h <= 2 * radius or w <= 2 * radius:
        return numpy.full((1, 1), a.mean())
    rows = sum(k[i] * a[:, i:w - 2 * radius + i] for i in range(2 * radius + 1))
    return sum(k[i] * rows[i:h - 2 * radius + i, :] for i in range(2 * radius + 1))


def ssim(x, y):
    """SSIM (Wang et al.: 11x11 Gaussian window, sigma 1.5, K1 0.01, K2 0.03) of two planes."""
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    mx, my = gaussian_blur(x), gaussian_blur(y)
    vx = gaussian_blur(x * x) - mx * mx
    vy = gaussian_blur(y * y) - my * my
    cov = gaussian_blur(x * y) - mx * my
    return float((((2 * mx * my + c1) * (2 * cov + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2))).mean())


def psnr(x, y):
    mse = float(((x - y) ** 2).mean())
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


def compare(original_path, got):
    entry = {"original_bytes": os.path.getsize(original_path), "got_bytes": len(got)}
    try:
        a = Image.open(original_path)
        b = Image.open(io.BytesIO(got))
        entry["got_format"] = b.format
        a.load()
        b.load()
    except Exception as e:  # what the browser got is not a picture PIL can read
        entry["error"] = str(e)
        return entry
    kind = os.path.splitext(original_path)[1].lower().lstrip(".")
    entry["kind"] = "jpeg" if kind in ("jpg", "jpeg") else kind
    if a.size != b.size:
        entry["error"] = "size %s, original %s" % (b.size, a.size)
        return entry
    x, y = brightness(a), brightness(b)
    entry["psnr"], entry["ssim"] = psnr(x, y), ssim(x, y)
    entry["exact"] = numpy.array_equal(numpy.asarray(a.convert("RGBA")), numpy.asarray(b.convert("RGBA")))
    return entry


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("driver_port", type=int)
    p.add_argument("site_url")
    p.add_argument("site_dir")
    p.add_argument("pages")
    p.add_argument("out")
    p.add_argument("--proxy")
    p.add_argument("--interface", default="n0")
    args = p.parse_args(argv[1:])
    pages = [line.strip() for line in open(args.pages) if line.strip()]
    profile = tempfile.mkdtemp(prefix="kvslowlink-profile")
    chrome = ["--headless=new", "--no-sandbox", "--user-data-dir=" + profile, "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-default-apps", "--disable-features=OptimizationHints,MediaRouter",
              "--window-size=1280,1024"]
    if args.proxy:
        chrome.append("--proxy-server=http=" + args.proxy)
    else:
        chrome.append("--no-proxy-server")
    session = call(args.driver_port, "POST", "/session", {"capabilities": {"alwaysMatch": {
        "browserName": "chrome", "pageLoadStrategy": "normal",
        "goog:chromeOptions": {"binary": "/usr/bin/chromium", "args": chrome}}}})["sessionId"]
    result = {"first": {}, "repeat": {}, "images": {}}
    try:
        call(args.driver_port, "POST", "/session/%s/timeouts" % session,
             {"pageLoad": WAIT_SECONDS * 1000, "script": WAIT_SECONDS * 1000})
        images = set()
        for visit in ("first", "repeat"):
            for page in pages:
                before = settle(args.interface)
                call(args.driver_port, "POST", "/session/%s/url" % session, {"url": args.site_url + page})
                timing = call(args.driver_port, "POST", "/session/%s/execute/sync" % session, {
                    "script": "const e = performance.getEntriesByType('navigation')[0];"
                              "return [e.loadEventEnd - e.startTime,"
                              " Array.from(document.images).map(i => i.getAttribute('src')).filter(s => s)];",
                    "args": []})
                after = settle(args.interface)
                result[visit][page] = {"ms": timing[0], "bytes": after - before}
                images.update(timing[1])
                print("%-8s %-20s %8.0f ms %9d bytes" % (visit, page, timing[0], after - before), file=sys.stderr)
        for src in sorted(images):
            got = call(args.driver_port, "POST", "/session/%s/execute/async" % session, {
                "script": "const done = arguments[arguments.length - 1];"
                          "fetch(arguments[0], {cache: 'force-cache'}).then(r => r.arrayBuffer()).then(b => {"
                          " let s = ''; const u = new Uint8Array(b);"
                          " for (let i = 0; i < u.length; i += 8192) s += String.fromCharCode(...u.subarray(i, i + 8192));"
                          " done(btoa(s)); }).catch(e => done('error:' + e));",
                "args": [args.site_url + src]})
            path = os.path.join(args.site_dir, src)
            if got.startswith("error:") or not os.path.isfile(path):
                result["images"][src] = {"error": got if got.startswith("error:") else "no original"}
                continue
            result["images"][src] = compare(path, base64.b64decode(got))
    finally:
        call(args.driver_port, "DELETE", "/session/%s" % session)
        shutil.rmtree(profile, ignore_errors=True)
    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
