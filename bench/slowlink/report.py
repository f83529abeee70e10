#!/usr/bin/env python3
"""Prints the slow-link table from the visit files of bench/slowlink/run.sh.

  report.py WORKDIR RATE DELAY_MS        reads WORKDIR/round*-MODE.json

With the stand-in's record of the first round (WORKDIR/accel-1.jsonl) it also prints,
per kind of the page set's objects, the origin's bytes and what the stand-in sent.

Ratios are taken inside each round against that round's direct visits (sums over the
pages) and shown as min / median / max over the rounds; image quality is of the first
round's images as the browser got them.
"""
import glob
import json
import os
import re
import statistics
import sys


def spread(values):
    values = sorted(values)
    if not values:
        return "-"
    if len(values) == 1:
        return "%.2f" % values[0]
    return "%.2f / %.2f / %.2f" % (values[0], statistics.median(values), values[-1])


def totals(visit, part):
    return sum(v["bytes"] for v in visit[part].values()), sum(v["ms"] for v in visit[part].values())


def quality(images):
    jpeg = [i for i in images.values() if i.get("kind") == "jpeg" and "ssim" in i]
    lossless = [i for i in images.values() if i.get("kind") in ("gif", "png")]
    broken = [i for i in images.values() if "error" in i]
    text = []
    if jpeg:
        text.append("JPEG SSIM min %.3f mean %.3f, PSNR min %.1f dB" % (
            min(i["ssim"] for i in jpeg), statistics.mean(i["ssim"] for i in jpeg), min(i["psnr"] for i in jpeg)))
        text.append("JPEG bytes to the browser %.2f of the originals" % (
            sum(i["got_bytes"] for i in jpeg) / sum(i["original_bytes"] for i in jpeg)))
    if lossless:
        text.append("GIF/PNG exact %d of %d" % (sum(1 for i in lossless if i.get("exact")), len(lossless)))
    if broken:
        text.append("%d images unreadable" % len(broken))
    return "; ".join(text) or "no images (did the pages load?)"


def stand_in_kinds(path):
    """Origin bytes and bytes sent per file kind, from the first answer of each address."""
    kinds, seen = {}, set()
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            url = r.get("url", "")
            if r.get("status") != 200 or not r.get("origin_length") or url in seen:
                continue
            seen.add(url)
            name = url.split("?")[0].rsplit("/", 1)[-1]
            kind = name.rsplit(".", 1)[-1].lower() if "." in name else "page"
            if "image" in r:
                sent = r["image"].get("payload_length", r["origin_length"])
            else:
                sent = r.get("units_length") or r["origin_length"]
            k = kinds.setdefault(kind, [0, 0])
            k[0] += r["origin_length"]
            k[1] += sent
    return kinds


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    work, rate, delay = argv[1], int(float(argv[2])), argv[3]
    runs = {}
    for path in glob.glob(os.path.join(work, "round*-*.json")):
        m = re.match(r"round(\d+)-(.+)\.json$", os.path.basename(path))
        with open(path) as f:
            runs.setdefault(m.group(2), {})[int(m.group(1))] = json.load(f)
    if "direct" not in runs:
        sys.exit("no direct visits in %s" % work)
    modes = ["direct"] + sorted(m for m in runs if m != "direct")
    head = "| %g kbit/s, %s ms | first visit: bytes / direct | load time / direct | repeat visit: bytes / direct " \
           "| load time / direct |" % (rate / 1000.0, delay)
    print(head)
    print("|---|---|---|---|---|")
    for mode in modes:
        cells = []
        for part in ("first", "repeat"):
            b, t = [], []
            for n, visit in runs[mode].items():
                if n not in runs["direct"]:
                    continue
                db, dt = totals(runs["direct"][n], part)
                mb, mt = totals(visit, part)
                b.append(mb / db)
                t.append(mt / dt)
            cells += [spread(b), spread(t)]
        print("| %s | %s |" % (mode, " | ".join(cells)))
    print()
    for mode in modes:
        first = runs[mode][min(runs[mode])]
        db = [totals(v, "first")[0] for v in runs["direct"].values()]
        dt = [totals(v, "first")[1] / 1000.0 for v in runs["direct"].values()]
        print("%-9s %s" % (mode + ":", quality(first["images"])))
    print("direct first visit: %s bytes, %s s (rounds: %d)" % (
        " ".join("%d" % x for x in db), " ".join("%.1f" % x for x in dt), len(runs["direct"])))
    record = os.path.join(work, "accel-1.jsonl")
    if os.path.exists(record):
        kinds = stand_in_kinds(record)
        first_direct = totals(runs["direct"][min(runs["direct"])], "first")[0]
        print("stand-in, first round, bodies by kind (origin bytes -> sent, share of the direct first visit's bytes):")
        for kind, (origin, sent) in sorted(kinds.items(), key=lambda kv: -kv[1][0]):
            print("  %-5s %8d -> %8d (%.2f; sent %.3f of direct)" % (
                kind, origin, sent, sent / origin, sent / first_direct))
        print("  all   %8d -> %8d (sent %.3f of direct)" % (
            sum(k[0] for k in kinds.values()), sum(k[1] for k in kinds.values()),
            sum(k[1] for k in kinds.values()) / first_direct))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
