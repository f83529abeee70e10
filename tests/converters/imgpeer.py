"""Independent image decoding and writing for the converter tests (PIL).

  gif-frames GIF        one line per frame: left top width height, then the hex
                        RGB bytes of the whole canvas after that frame
  read IMAGE            width height, then the hex RGB bytes of the image
  to-bmp IN MODE OUT    writes IN as a BMP in PIL's MODE (P, 1, L or RGB)
"""
import sys

from PIL import GifImagePlugin, Image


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


def main(argv):
    if argv[1] == "gif-frames":
        gif_frames(argv[2])
    elif argv[1] == "read":
        read(argv[2])
    elif argv[1] == "to-bmp":
        to_bmp(argv[2], argv[3], argv[4])
    else:
        sys.exit("unknown command " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
