"""Independent image decoding and writing for the converter tests (PIL).

  gif-frames GIF        one line per frame: left top width height, then the hex
                        RGB bytes of the whole canvas after that frame
  read IMAGE            width height, then the hex RGB bytes of the image
  to-bmp IN MODE OUT    writes IN as a BMP in PIL's MODE (P, 1, L or RGB)
  sharp DIR             writes sharp pictures into DIR: text, line art and a
                        screen, each grey (.pgm) and colour (.ppm)
"""
import sys

from PIL import GifImagePlugin, Image, ImageDraw


def gif_frames(path):
    GifImagePlugin.LOADING_STRATEGY = GifImagePlugin.LoadingStrategy.RGB_ALWAYS
    im = Image.open(path)
    for i in range(getattr(im, "n_frames", 1)):
        im.seek(i)
        im.load()
        left, top, right, bottom = im.dispose_extent
        print(left, top, right - left, bottom - top, im.convert("RGB").tobytes().hex())


def read(path):
    im = Image.open(path)
    im.load()
    print(im.size[0], im.size[1], im.convert("RGB").tobytes().hex())


def to_bmp(src, mode, out):
    im = Image.open(src).convert("RGB")
    if mode == "P":
        im = im.convert("P", palette=Image.ADAPTIVE, colors=256)
    elif mode != "RGB":
        im = im.convert(mode)
    im.save(out, "BMP")


def sharp(folder):
    """Pictures whose samples jump between the ends of the range, small, drawn
    with PIL's own bitmap font: text, line art and a screen, grey and colour."""
    lines = ((3, 0, "OK The the Password OK dog"), (0, 11, "Cancel OK Wg@# brown lazy mmm"),
             (3, 21, "jumps mmm ||| Login 0123456789 dog"), (1, 34, "0123456789 mmm jumps Password lazy Password"),
             (0, 47, "The lazy jumps the 0123456789 mmm"), (2, 58, "Password Login OK brown Wg@# Cancel"))

    def text(im, c, top):
        d = ImageDraw.Draw(im)
        for x, y, words in lines:
            d.text((x, top + y), words, fill=c((0, 0, 0)))

    def page(c):
        im = Image.new(mode, (128, 64), c((255, 255, 190)) if mode == "RGB" else 255)
        text(im, c, 0)
        return im

    def line_art(c):
        im = Image.new(mode, (96, 80), c((0, 0, 0)))
        d = ImageDraw.Draw(im)
        for i in range(0, 96, 7):
            d.line((i, 0, 95 - i // 2, 79), fill=c((255, 255, 255)))
        for i in range(0, 80, 9):
            d.line((0, i, 95, i), fill=c((0, 255, 0)))
        d.ellipse((10, 10, 48, 40), outline=c((255, 255, 255)))
        return im

    def screen(c):
        im = Image.new(mode, (128, 96), c((236, 236, 236)))
        d = ImageDraw.Draw(im)
        d.rectangle((0, 0, 127, 13), fill=c((0, 0, 128)))
        d.text((3, 1), "File Edit View Go Help", fill=c((255, 255, 255)))
        d.rectangle((2, 16, 125, 80), fill=c((255, 255, 255)), outline=c((0, 0, 0)))
        text(im, c, 18)
        d.rectangle((80, 82, 125, 94), fill=c((192, 192, 192)), outline=c((0, 0, 0)))
        d.text((86, 83), "Cancel", fill=c((0, 0, 0)))
        return im

    for mode, ext in (("L", "pgm"), ("RGB", "ppm")):
        c = (lambda rgb: rgb) if mode == "RGB" else (lambda rgb: (rgb[0] * 299 + rgb[1] * 587 + rgb[2] * 114) // 1000)
        page(c).save("%s/text.%s" % (folder, ext))
        line_art(c).save("%s/lineart.%s" % (folder, ext))
        screen(c).save("%s/screen.%s" % (folder, ext))


def main(argv):
    if argv[1] == "gif-frames":
        gif_frames(argv[2])
    elif argv[1] == "read":
        read(argv[2])
    elif argv[1] == "to-bmp":
        to_bmp(argv[2], argv[3], argv[4])
    elif argv[1] == "sharp":
        sharp(argv[2])
    else:
        sys.exit("unknown command " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
