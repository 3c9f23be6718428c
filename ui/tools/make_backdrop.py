#!/usr/bin/python3
"""Paints the launcher's backdrop: a harbour at dusk with a forge glowing on the quay.

Everything is procedural and seeded, so the same Pillow build paints the same
picture. The result is a 1920 x 1080 baseline JPEG (JFIF); its quality is picked
so that the file lands as close as possible to the target size.

    /usr/bin/python3 ui/tools/make_backdrop.py [--out ui/backdrop.jpg] [--target-bytes 212020]
"""

import argparse
import io
import math
import os
import random
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter

W, H = 1920, 1080
HORIZON = 612
SEED = 20261218

SKY_STOPS = [
    (0.00, (14, 17, 33)),
    (0.22, (30, 30, 54)),
    (0.45, (66, 46, 72)),
    (0.66, (132, 70, 66)),
    (0.84, (205, 112, 62)),
    (1.00, (240, 168, 96)),
]
SEA_STOPS = [
    (0.00, (96, 62, 60)),
    (0.10, (58, 42, 50)),
    (0.45, (26, 26, 34)),
    (1.00, (10, 12, 16)),
]
SUN_X, SUN_Y = 1010, HORIZON - 10
SILHOUETTE = (15, 15, 19, 255)
FAR_HILLS = (70, 45, 60, 255)
MID_HILLS = (40, 30, 42, 255)
WINDOW = (255, 176, 92, 255)
FORGE_HOT = (255, 150, 60)


def lerp(a, b, f):
    return a + (b - a) * f


def lerp_rgb(c1, c2, f):
    return tuple(int(round(lerp(x, y, f))) for x, y in zip(c1, c2))


def gradient_column(height, stops):
    """A 1-pixel-wide RGB column running through the colour stops."""
    col = Image.new("RGB", (1, height))
    px = col.load()
    for y in range(height):
        f = y / max(height - 1, 1)
        for (f0, c0), (f1, c1) in zip(stops, stops[1:]):
            if f0 <= f <= f1:
                px[0, y] = lerp_rgb(c0, c1, (f - f0) / (f1 - f0) if f1 > f0 else 0)
                break
    return col


def value_noise(rng, size, cells, blur=0):
    """Smooth grey noise: random cells scaled up bicubically."""
    cw, ch = cells
    small = Image.new("L", (cw, ch))
    small.putdata([rng.randrange(256) for _ in range(cw * ch)])
    big = small.resize(size, Image.BICUBIC)
    if blur:
        big = big.filter(ImageFilter.GaussianBlur(blur))
    return big


def radial_mask(size, center, radius_x, radius_y, power=1.0):
    """L mask, 255 at the centre falling to 0 at the ellipse's edge."""
    base = Image.radial_gradient("L").resize((int(radius_x * 2), int(radius_y * 2)), Image.BICUBIC)
    base = base.point(lambda v: int(255 * max(0.0, 1 - v / 255.0) ** power))
    mask = Image.new("L", size, 0)
    mask.paste(base, (int(center[0] - radius_x), int(center[1] - radius_y)))
    return mask


def screen(base, color, mask):
    """Adds light of one colour through a mask (screen blend)."""
    layer = Image.new("RGB", base.size, color)
    lit = ImageChops.screen(base, layer)
    return Image.composite(lit, base, mask)


def ridge(rng, x0, x1, y_base, amplitude, step, roughness):
    """Points of a wandering skyline from x0 to x1 around y_base."""
    pts = []
    y = 0.0
    for x in range(x0, x1 + step, step):
        y = y * roughness + rng.uniform(-1, 1) * amplitude
        pts.append((x, y_base + y))
    return pts


def paint_sky(rng):
    sky = gradient_column(HORIZON, SKY_STOPS).resize((W, HORIZON), Image.BICUBIC)
    # Low sun behind the haze: a wide warm halo and a tight bright core.
    sky = screen(sky, (255, 150, 80), radial_mask(sky.size, (SUN_X, SUN_Y), 900, 330, 2.2))
    sky = screen(sky, (255, 214, 150), radial_mask(sky.size, (SUN_X, SUN_Y), 260, 120, 2.0))
    sky = screen(sky, (255, 240, 205), radial_mask(sky.size, (SUN_X, SUN_Y + 6), 54, 40, 1.4))

    # Long streaks of cloud, dark above and lit from below near the horizon.
    streaks = ImageChops.add(
        value_noise(rng, (W, HORIZON), (10, 26)),
        value_noise(rng, (W, HORIZON), (26, 60)),
        scale=2.0,
    )
    cloud = streaks.point(lambda v: max(0, min(255, (v - 132) * 5)))
    cloud = cloud.filter(ImageFilter.GaussianBlur(3))
    height_fade = gradient_column(HORIZON, [(0, (150,) * 3), (0.55, (255,) * 3), (0.92, (90,) * 3), (1, (0,) * 3)])
    height_fade = height_fade.convert("L").resize((W, HORIZON))
    cloud = ImageChops.multiply(cloud, height_fade)
    dark = Image.new("RGB", sky.size, (34, 26, 44))
    sky = Image.composite(dark, sky, cloud.point(lambda v: int(v * 0.72)))
    rim = ImageChops.subtract(cloud, cloud.filter(ImageFilter.GaussianBlur(6)).point(lambda v: int(v * 0.8)))
    rim = ImageChops.multiply(rim, radial_mask(sky.size, (SUN_X, SUN_Y), 1100, 520, 1.0))
    sky = screen(sky, (255, 150, 90), rim.point(lambda v: min(255, v * 3)))

    # A few early stars high up.
    draw = ImageDraw.Draw(sky)
    for _ in range(140):
        x, y = rng.randrange(W), rng.randrange(int(HORIZON * 0.33))
        v = rng.randrange(90, 200)
        draw.point((x, y), fill=(v, v, min(255, v + 25)))
    return sky


def paint_sea(rng):
    sea_h = H - HORIZON
    sea = gradient_column(sea_h, SEA_STOPS).resize((W, sea_h), Image.BICUBIC)
    draw = ImageDraw.Draw(sea, "RGBA")
    # Ripple lines, denser and thinner towards the horizon.
    for i in range(520):
        d = rng.random() ** 1.7
        y = int(d * sea_h)
        length = int(lerp(20, 260, d) * rng.uniform(0.4, 1.4))
        x = rng.randrange(-100, W)
        a = int(lerp(26, 12, d))
        draw.line([(x, y), (x + length, y)], fill=(190, 130, 100, a), width=1 if d < 0.5 else 2)
    # The sun's broken path on the water.
    for i in range(900):
        d = rng.random() ** 1.3
        y = int(d * sea_h * 0.95)
        spread = lerp(30, 260, d)
        x = SUN_X + rng.gauss(0, spread * 0.45)
        length = lerp(8, 80, d) * rng.uniform(0.5, 1.5)
        a = int(lerp(190, 40, d) * rng.uniform(0.4, 1.0))
        col = (255, int(lerp(200, 130, d)), int(lerp(130, 80, d)), a)
        draw.line([(x - length / 2, y), (x + length / 2, y)], fill=col, width=1 if d < 0.35 else 2)
    return sea.filter(ImageFilter.GaussianBlur(0.6))


def crane(draw, x, base_y, height, jib_left, jib_right, color):
    top = base_y - height
    w = 14
    draw.rectangle([x - w // 2, top, x + w // 2, base_y], fill=color)
    # Lattice of the tower.
    for y in range(int(top), int(base_y), 18):
        draw.line([(x - w // 2, y), (x + w // 2, y + 18)], fill=(40, 34, 40, 255), width=1)
    draw.polygon([(x - jib_left, top + 6), (x + jib_right, top + 2), (x + jib_right, top + 10), (x - jib_left, top + 14)], fill=color)
    draw.polygon([(x - 10, top), (x, top - 34), (x + 10, top)], fill=color)
    draw.line([(x, top - 34), (x + jib_right, top + 4)], fill=color, width=2)
    draw.line([(x, top - 34), (x - jib_left, top + 8)], fill=color, width=2)
    draw.rectangle([x - jib_left, top + 4, x - jib_left + 36, top + 26], fill=color)
    hook_x = x + jib_right * 0.7
    draw.line([(hook_x, top + 10), (hook_x, top + 120)], fill=color, width=1)
    draw.rectangle([hook_x - 6, top + 120, hook_x + 6, top + 128], fill=color)


def ship(draw, x, waterline, length, masts, color):
    hull = [(x, waterline - 26), (x + length, waterline - 30), (x + length - 30, waterline), (x + 26, waterline)]
    draw.polygon(hull, fill=color)
    draw.rectangle([x + length * 0.55, waterline - 58, x + length * 0.78, waterline - 28], fill=color)
    for i in range(masts):
        mx = x + length * (0.18 + 0.28 * i)
        mh = 150 - 18 * i
        draw.line([(mx, waterline - 28), (mx, waterline - 28 - mh)], fill=color, width=4)
        draw.line([(mx - 34, waterline - 28 - mh * 0.7), (mx + 34, waterline - 28 - mh * 0.7)], fill=color, width=3)
        draw.line([(mx, waterline - 28 - mh), (x + length, waterline - 30)], fill=color, width=1)
        draw.line([(mx, waterline - 28 - mh), (x, waterline - 26)], fill=color, width=1)


def lit_windows(draw, rng, box, density, color=WINDOW):
    x0, y0, x1, y1 = box
    for y in range(int(y0) + 8, int(y1) - 10, 22):
        for x in range(int(x0) + 8, int(x1) - 10, 18):
            if rng.random() < density:
                a = rng.randrange(150, 255)
                draw.rectangle([x, y, x + 6, y + 9], fill=color[:3] + (a,))


def paint_land(rng):
    """RGBA layer of everything standing above the waterline."""
    land = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    draw = ImageDraw.Draw(land)

    # Hazy hills across the bay, then a nearer headland.
    far = ridge(rng, -20, W + 20, HORIZON - 22, 5.0, 24, 0.93)
    draw.polygon([(-20, HORIZON + 1)] + far + [(W + 20, HORIZON + 1)], fill=FAR_HILLS)
    mid = ridge(rng, 1250, W + 20, HORIZON - 40, 7.0, 16, 0.9)
    draw.polygon([(1250, HORIZON + 1)] + [(x, y + 40 * (1 - min(1, (x - 1250) / 220))) for x, y in mid] + [(W + 20, HORIZON + 1)], fill=MID_HILLS)
    land = land.filter(ImageFilter.GaussianBlur(1.2))
    draw = ImageDraw.Draw(land)

    quay = HORIZON + 8
    # Left: the old harbour with its warehouses, lighthouse, cranes and a moored ship.
    draw.rectangle([-10, quay - 10, 760, quay + 4], fill=SILHOUETTE)
    x = -20
    while x < 560:
        w = rng.randrange(70, 140)
        h = rng.randrange(60, 150)
        draw.rectangle([x, quay - h, x + w, quay], fill=SILHOUETTE)
        roof = rng.choice(["gable", "flat", "saw"])
        if roof == "gable":
            draw.polygon([(x - 4, quay - h), (x + w / 2, quay - h - 34), (x + w + 4, quay - h)], fill=SILHOUETTE)
        elif roof == "saw":
            for k in range(3):
                sx = x + k * w / 3
                draw.polygon([(sx, quay - h), (sx + w / 3, quay - h), (sx + w / 3, quay - h - 20)], fill=SILHOUETTE)
        lit_windows(draw, rng, (x, quay - h, x + w, quay), 0.16)
        x += w + rng.randrange(0, 12)
    # Lighthouse at the end of the breakwater.
    lx = 700
    draw.polygon([(lx - 16, quay - 4), (lx - 9, quay - 170), (lx + 9, quay - 170), (lx + 16, quay - 4)], fill=SILHOUETTE)
    draw.rectangle([lx - 14, quay - 196, lx + 14, quay - 170], fill=SILHOUETTE)
    draw.polygon([(lx - 16, quay - 196), (lx, quay - 214), (lx + 16, quay - 196)], fill=SILHOUETTE)
    draw.rectangle([lx - 8, quay - 192, lx + 8, quay - 178], fill=(255, 226, 160, 255))
    crane(draw, 250, quay - 60, 250, 90, 190, SILHOUETTE)
    crane(draw, 470, quay - 40, 200, 70, 150, SILHOUETTE)
    ship(draw, 760, HORIZON + 26, 250, 3, SILHOUETTE)
    draw.rectangle([-10, HORIZON + 56, 640, HORIZON + 70], fill=SILHOUETTE)
    for px in range(10, 640, 46):
        draw.rectangle([px, HORIZON + 56, px + 5, HORIZON + 92], fill=SILHOUETTE)

    # Right: the forge hall on the quay, with chimneys, open doors and a furnace glow.
    fx0, fx1 = 1360, 1920
    draw.rectangle([fx0 - 40, quay - 6, fx1 + 10, quay + 8], fill=SILHOUETTE)
    draw.rectangle([fx0, quay - 150, fx1, quay], fill=SILHOUETTE)
    draw.polygon([(fx0 - 10, quay - 150), (fx0 + 150, quay - 214), (fx0 + 310, quay - 150)], fill=SILHOUETTE)
    draw.polygon([(fx0 + 300, quay - 150), (fx0 + 430, quay - 196), (fx1 + 10, quay - 150)], fill=SILHOUETTE)
    chimneys = [(fx0 + 60, 300), (fx0 + 210, 360), (fx0 + 250, 330), (fx0 + 420, 280)]
    for cx, ch in chimneys:
        draw.polygon([(cx - 16, quay - 150), (cx - 11, quay - ch), (cx + 11, quay - ch), (cx + 16, quay - 150)], fill=SILHOUETTE)
        draw.rectangle([cx - 14, quay - ch - 8, cx + 14, quay - ch], fill=SILHOUETTE)
    doors = [(fx0 + 70, 64), (fx0 + 190, 84), (fx0 + 330, 70)]
    for dx, dh in doors:
        draw.rectangle([dx, quay - dh, dx + 54, quay], fill=(255, 150, 58, 255))
        draw.rectangle([dx + 10, quay - dh + 12, dx + 44, quay], fill=(255, 214, 140, 255))
        draw.polygon([(dx, quay - dh), (dx + 27, quay - dh - 16), (dx + 54, quay - dh)], fill=(255, 150, 58, 255))
    lit_windows(draw, rng, (fx0, quay - 150, fx1, quay - 90), 0.22, (255, 160, 70, 255))
    # Anvil-and-hammer sign over the centre door.
    sx, sy = fx0 + 217, quay - 200
    draw.polygon([(sx - 26, sy), (sx + 30, sy), (sx + 16, sy + 10), (sx + 8, sy + 22), (sx - 10, sy + 22), (sx - 16, sy + 10)], fill=(30, 24, 24, 255))
    # A small steamer at the forge's wharf.
    ship(draw, 1120, HORIZON + 40, 220, 1, SILHOUETTE)
    return land, chimneys, doors, quay


def reflect(land, rng):
    """The land layer mirrored into the water, darkened and broken by ripples."""
    above = land.crop((0, 0, W, HORIZON + 8))
    flipped = above.transpose(Image.FLIP_TOP_BOTTOM)
    out = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    rows = flipped.size[1]
    phase = rng.uniform(0, math.tau)
    for y in range(rows):
        dy = HORIZON + 8 + y
        if dy >= H:
            break
        shift = int(round(math.sin(y * 0.33 + phase) * (1 + y * 0.05) + math.sin(y * 0.071) * 2))
        row = flipped.crop((0, y, W, y + 1))
        out.paste(row, (shift, dy))
    r, g, b, a = out.split()
    fade = gradient_column(H, [(0, (150,) * 3), (HORIZON / H, (150,) * 3), (0.8, (70,) * 3), (1, (30,) * 3)])
    a = ImageChops.multiply(a, fade.convert("L").resize((W, H)))
    out = Image.merge("RGBA", (r, g, b, a))
    return out.filter(ImageFilter.GaussianBlur(1.4))


def paint_smoke(rng, chimneys, quay):
    smoke = Image.new("L", (W, H), 0)
    draw = ImageDraw.Draw(smoke)
    for cx, ch in chimneys:
        x, y = float(cx), float(quay - ch - 10)
        r = 12.0
        for i in range(60):
            draw.ellipse([x - r, y - r, x + r, y + r], fill=int(lerp(120, 20, i / 60)))
            x += rng.uniform(-2, 10)
            y -= rng.uniform(5, 9)
            r += rng.uniform(0.6, 1.8)
    smoke = smoke.filter(ImageFilter.GaussianBlur(14))
    texture = value_noise(rng, (W, H), (90, 50), blur=2)
    return ImageChops.multiply(smoke, texture.point(lambda v: min(255, 60 + v)))


def paint(rng):
    scene = Image.new("RGB", (W, H))
    scene.paste(paint_sky(rng), (0, 0))
    scene.paste(paint_sea(rng), (0, HORIZON))

    land, chimneys, doors, quay = paint_land(rng)
    mirrored = reflect(land, rng)
    scene.paste(mirrored, (0, 0), mirrored)
    scene.paste(land, (0, 0), land)

    # Smoke from the forge stacks, lit warm from below.
    smoke = paint_smoke(rng, chimneys, quay)
    scene = Image.composite(Image.new("RGB", (W, H), (92, 62, 60)), scene, smoke.point(lambda v: min(255, v * 2)))

    # The forge's glow: over the roofs, around the doors and on the water below.
    glow_x = 1360 + 217
    scene = screen(scene, (200, 95, 30), radial_mask(scene.size, (glow_x, quay - 140), 520, 300, 2.0))
    for dx, dh in doors:
        scene = screen(scene, (255, 140, 50), radial_mask(scene.size, (dx + 27, quay - dh / 2), 120, 90, 2.0))
        scene = screen(scene, (200, 100, 40), radial_mask(scene.size, (dx + 27, quay + 60), 70, 140, 2.2))

    # Sparks rising from the chimneys.
    draw = ImageDraw.Draw(scene, "RGBA")
    for cx, ch in chimneys:
        for _ in range(40):
            x = cx + rng.gauss(0, 22)
            y = quay - ch - rng.expovariate(1 / 60.0)
            a = rng.randrange(120, 255)
            draw.point((x, y), fill=(255, rng.randrange(150, 220), 90, a))

    # Fine film grain so the gradients do not band.
    grain = Image.merge("RGB", [value_noise(rng, (W, H), (W // 2, H // 2)) for _ in range(3)])
    grain = grain.point(lambda v: 128 + (v - 128) // 10)
    scene = ImageChops.add(scene, grain, scale=1.0, offset=-128)
    return scene


def encode(img, quality):
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=quality, optimize=True, progressive=False, subsampling="4:2:0")
    return buf.getvalue()


def closest_encoding(img, target):
    best = None
    for q in range(40, 97):
        data = encode(img, q)
        if best is None or abs(len(data) - target) < abs(len(best[1]) - target):
            best = (q, data)
    return best


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=os.path.join(here, "..", "backdrop.jpg"))
    ap.add_argument("--target-bytes", type=int, default=212020)
    args = ap.parse_args(argv)

    img = paint(random.Random(SEED))
    quality, data = closest_encoding(img, args.target_bytes)
    with open(args.out, "wb") as f:
        f.write(data)
    print("wrote %s: %d bytes at quality %d" % (os.path.normpath(args.out), len(data), quality))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
