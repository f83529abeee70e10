"""PIL as the independent peer of the PWC tests.

  make OUT W H COLOURS FRAMES SEED [transparent]
        writes a GIF of FRAMES frames (flat areas, stripes, a little noise)
        with a palette of COLOURS entries, 80 ms a frame, looping
  frames GIF
        one line per frame: the whole canvas after it, as hex RGB
"""
import random
import sys

from PIL import GifImagePlugin, Image


def make(out, w, h, colours, nframes, seed, transparent):
    rnd = random.Random(seed)
    pal = []
    for i in range(colours):
        pal += [(i * 37 + 11) % 256, (i * 91 + 5) % 256, (255 - i * 13) % 256]
    frames = []
    for f in range(nframes):
        im = Image.new("P", (w, h))
        im.putpalette(pal)
        data = []
        for y in range(h):
            for x in range(w):
                if rnd.random() < 0.05:
                    v = rnd.randrange(colours)
                elif (x - w // 2 - f) ** 2 + (y - h // 2) ** 2 < (min(w, h) // 3) ** 2:
                    v = (1 + f) % colours
                else:
                    v = (x // 5 + y // 7) % colours
                data.append(v)
        im.putdata(data)
        frames.append(im)
    args = {"save_all": True, "append_images": frames[1:], "duration": 80, "loop": 0}
    if transparent:
        args["transparency"] = 0
    frames[0].save(out, **args)


def frames(path):
    GifImagePlugin.LOADING_STRATEGY = GifImagePlugin.LoadingStrategy.RGB_ALWAYS
    im = Image.open(path)
    for i in range(getattr(im, "n_frames", 1)):
        im.seek(i)
        im.load()
        print(im.convert("RGB").tobytes().hex())


if __name__ == "__main__":
    a = sys.argv
    if a[1] == "make":
        make(a[2], int(a[3]), int(a[4]), int(a[5]), int(a[6]), int(a[7]), len(a) > 8)
    elif a[1] == "frames":
        frames(a[2])
    else:
        sys.exit("unknown command " + a[1])
