#!/usr/bin/env python3
"""Builds the page set of the slow-link bench from Debian packages nobody here wrote:
four pages of ImageMagick's HTML documentation (imagemagick-6-doc) with their images, and
a gallery of the photographs of mate-backgrounds, scaled to web sizes by ImageMagick
(JPEG, two small thumbnails, and two photo GIFs of 128 dithered colours).

  make_pages.py OUTDIR        prints the page names, one a line
"""
import html
import os
import re
import shutil
import subprocess
import sys

DOC = "/usr/share/doc/imagemagick-6-common/html/www"
PHOTOS = "/usr/share/backgrounds/mate/nature"
DOC_PAGES = ("fx.html", "composite.html", "montage.html", "compare.html")
GALLERY_PHOTOS = 8


def convert(*args):
    subprocess.run(["convert"] + list(args), check=True, stdout=subprocess.DEVNULL)


def doc_page(name, out):
    """The page with its local images, under images/; references that leave the
    machine, or name files the package does not have, are taken out."""
    with open(os.path.join(DOC, name), encoding="utf-8", errors="replace") as f:
        text = f.read()

    def local(match):
        attr, ref = match.group(1), match.group(2)
        if re.match(r"^[a-z]+:", ref) or ref.startswith("//"):
            return '%s=""' % attr if attr == "src" else match.group(0).replace(ref, "#")
        path = os.path.normpath(os.path.join(DOC, ref.split("#")[0].split("?")[0]))
        if attr == "href" and not path.endswith((".css", ".ico", ".png")):
            return match.group(0)                 # links to other pages are not followed
        if not os.path.isfile(path):
            return '%s=""' % attr
        target = os.path.join("images", os.path.basename(path))
        if not os.path.exists(os.path.join(out, target)):
            shutil.copyfile(path, os.path.join(out, target))
        return '%s="%s"' % (attr, target)

    # The sponsor frame leaves the machine, and written as <iframe .../> in a page read as
    # HTML it would swallow the rest of the page.
    text = re.sub(r"<iframe[^>]*/>", "", text)
    text = re.sub(r'(src|href)="([^"]*)"', local, text)
    text = re.sub(r'<script src=""[^>]*/>', "", text)
    with open(os.path.join(out, "im-" + name), "w", encoding="utf-8") as f:
        f.write(text)
    return "im-" + name


def gallery(out):
    photos = sorted(p for p in os.listdir(PHOTOS) if p.lower().endswith(".jpg"))[:GALLERY_PHOTOS]
    items = []
    for n, photo in enumerate(photos):
        src = os.path.join(PHOTOS, photo)
        name = "photo%d.jpg" % n
        convert(src, "-resize", "480x", "-strip", "-quality", "82", os.path.join(out, "images", name))
        items.append(name)
        if n < 2:       # thumbnails: small pictures suffer first from a coarse rate
            name = "thumb%d.jpg" % n
            convert(src, "-resize", "70x46!", "-strip", "-quality", "82", os.path.join(out, "images", name))
            items.append(name)
        if n in (2, 3):  # a photo as a GIF: 128 colours, dithered
            name = "photo%d.gif" % n
            convert(src, "-resize", "240x", "-dither", "FloydSteinberg", "-colors", "128",
                    os.path.join(out, "images", name))
            items.append(name)
    body = "\n".join('<figure><img src="images/%s" alt="%s"><figcaption>%s</figcaption></figure>'
                     % (i, html.escape(i), html.escape(i)) for i in items)
    with open(os.path.join(out, "gallery.html"), "w", encoding="utf-8") as f:
        f.write("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Photographs</title>\n"
                "<style>figure{display:inline-block;margin:8px}</style></head>\n"
                "<body><h1>Photographs of mate-backgrounds</h1>\n%s\n</body></html>\n" % body)
    return "gallery.html"


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    out = argv[1]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(os.path.join(out, "images"))
    pages = [doc_page(p, out) for p in DOC_PAGES] + [gallery(out)]
    print("\n".join(pages))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
