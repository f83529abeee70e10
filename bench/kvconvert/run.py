#!/usr/bin/env python3
"""kvconvert as a whole process against the OpenJPEG tools, the way a user runs them:
`kvconvert j2k2pnm` against `opj_decompress`, and `kvconvert j2k2jpeg` against
`opj_decompress` followed by `cjpeg` (quality 95 both), on code-streams of 0.1 to 24 MP
made from a photograph of mate-backgrounds (opj_compress, lossless and lossy -I -r 20).
Median wall time of each over the repetitions, the four runs taken in turn in each
repetition; ratio = peer / kvconvert (above 1: kvconvert is faster).

  bench/kvconvert/run.py [BUILD] [REPETITIONS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

PHOTO = "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg"
SIZES_MP = (0.1, 0.5, 2, 8, 24)
NEED = {"opj_compress": "libopenjp2-tools", "opj_decompress": "libopenjp2-tools", "cjpeg": "libjpeg-turbo-progs",
        "convert": "imagemagick"}


def run(argv, **kw):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def timed(jobs, reps):
    """Median wall seconds of each job (commands run one after the other), the jobs
    taken in turn in every repetition, so that a machine whose speed drifts weighs on
    all of them alike."""
    times = [[] for _ in jobs]
    for _ in range(reps):
        for i, commands in enumerate(jobs):
            start = time.perf_counter()
            for c in commands:
                run(c, shell=True)
            times[i].append(time.perf_counter() - start)
    return [statistics.median(t) for t in times]


def main(argv):
    build = os.path.abspath(argv[1] if len(argv) > 1 else "build")
    reps = int(argv[2]) if len(argv) > 2 else 5
    tool = os.path.join(build, "bin", "kvconvert")
    packages = sorted({p for t, p in NEED.items() if subprocess.run(["which", t], capture_output=True).returncode})
    if not os.path.exists(PHOTO):
        packages.append("mate-backgrounds")
    if packages:
        run(["apt-get", "install", "-y", "-qq"] + packages)
    with tempfile.TemporaryDirectory(prefix="kvconvert-bench") as tmp:
        print("%-6s %-9s %12s %12s %7s %14s %12s %7s" % ("MP", "stream", "j2k2pnm s", "opj_dec s", "ratio",
                                                          "opj+cjpeg s", "j2k2jpeg s", "ratio"))
        for mp in SIZES_MP:
            width = int((mp * 1e6 * 16 / 9) ** 0.5)
            height = int(mp * 1e6 / width)
            src = os.path.join(tmp, "src.ppm")
            run(["convert", PHOTO, "-resize", "%dx%d!" % (width, height), src])
            for kind, options in (("lossless", []), ("lossy", ["-I", "-r", "20"])):
                j2k = os.path.join(tmp, "in.j2k")
                run(["opj_compress", "-i", src, "-o", j2k] + options)
                out = os.path.join(tmp, "out")
                ours_pnm, peer_pnm, peer_jpeg, ours_jpeg = timed([
                    ["'%s' j2k2pnm '%s' '%s.ppm'" % (tool, j2k, out)],
                    ["opj_decompress -i '%s' -o '%s.ppm'" % (j2k, out)],
                    ["opj_decompress -i '%s' -o '%s.ppm'" % (j2k, out),
                     "cjpeg -quality 95 -outfile '%s.jpg' '%s.ppm'" % (out, out)],
                    ["'%s' j2k2jpeg '%s' '%s.jpg' 95" % (tool, j2k, out)]], reps)
                print("%-6s %-9s %12.3f %12.3f %6.2fx %14.3f %12.3f %6.2fx" % (
                    mp, kind, ours_pnm, peer_pnm, peer_pnm / ours_pnm, peer_jpeg, ours_jpeg, peer_jpeg / ours_jpeg))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
