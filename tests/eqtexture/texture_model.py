"""An independent model of eqtexture's textures, for bit-for-bit checks.

    texture_model.py DATAFILE SPHERICAL.ppm OUTDIR

Reads a simple data file (options -s, -a, -w, -m and polygon records, one
token stream, no comments), the spherical image as a binary PPM (rows from
the top), and for each polygon the PNG texture and vertex file the program
wrote in OUTDIR. Recomputes both in Python's IEEE doubles with the C
library's atan2, in the documented order of operations, and compares them
byte for byte. Prints one line per polygon; exits 1 on any difference.
"""
import math
import os
import sys

from PIL import Image


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def unit(p):
    l2 = p[0] * p[0] + p[1] * p[1] + p[2] * p[2]
    if l2 > 0:
        length = math.sqrt(l2)
        return (p[0] / length, p[1] / length, p[2] / length)
    return (0.0, 0.0, 0.0)


def parallel(a, b):
    a, b = unit(a), unit(b)
    return all(abs(a[i] - b[i]) < 1e-6 for i in range(3)) or all(abs(a[i] + b[i]) < 1e-6 for i in range(3))


def read_ppm(path):
    data = open(path, 'rb').read()
    magic, size, maxval, pixels = data.split(b'\n', 3)
    assert magic == b'P6' and maxval == b'255'
    width, height = map(int, size.split())
    return width, height, pixels


def main():
    datafile, ppm, outdir = sys.argv[1:4]
    sph_w, sph_h, pixels = read_ppm(ppm)
    tokens = open(datafile).read().split()
    aa, maxdim, magnification = 2, 2048, -1.0
    polygons = []
    k = 0
    while k < len(tokens):
        token = tokens[k]
        k += 1
        if token == '-s':
            k += 1
        elif token == '-a':
            aa = int(tokens[k]); k += 1
        elif token == '-w':
            maxdim = int(tokens[k]); k += 1
        elif token == '-m':
            magnification = float(tokens[k]); k += 1
        else:
            n = int(tokens[k]); k += 1
            vertices = []
            for _ in range(n):
                vertices.append(tuple(float(t) for t in tokens[k:k + 3])); k += 3
            m = int(tokens[k]); k += 1
            triangles = []
            for _ in range(m):
                triangles.append(tuple(int(t) for t in tokens[k:k + 3])); k += 3
            normal = (0.0, 0.0, 0.0)
            for a, b, c in triangles:
                normal = add(normal, cross(sub(vertices[b], vertices[a]), sub(vertices[c], vertices[a])))
            up, right = (0.0, 0.0, 1.0), (1.0, 0.0, 0.0)
            if parallel(normal, up):
                right = sub(vertices[1], vertices[0])
                up = cross(normal, right)
            right = cross(up, normal)
            up = cross(normal, right)
            polygons.append((token, vertices, triangles, unit(normal), unit(right), unit(up)))

    largest = 0.0
    for _, vertices, _, _, right, up in polygons:
        xs = [dot(p, right) for p in vertices]
        zs = [dot(p, up) for p in vertices]
        largest = max(largest, max(xs) - min(xs), max(zs) - min(zs))

    failed = False
    for name, vertices, triangles, normal, right, up in polygons:
        frame = [(dot(p, right), dot(p, normal), dot(p, up)) for p in vertices]
        xmin, xmax = min(f[0] for f in frame), max(f[0] for f in frame)
        zmin, zmax = min(f[2] for f in frame), max(f[2] for f in frame)
        depth = min(f[1] for f in frame)
        scale = magnification if magnification >= 0 else maxdim / largest
        w, h = int((xmax - xmin) * scale), int((zmax - zmin) * scale)
        while w < 64 or h < 64:
            w, h, scale = 2 * w, 2 * h, 2 * scale
        base = name[:name.rindex('.')] if '.' in name[1:] else name
        image = Image.open(os.path.join(outdir, base + '.png')).convert('RGBA')
        if image.size != (w, h):
            print(name, 'size', image.size, 'expected', (w, h))
            failed = True
            continue
        got = image.tobytes()
        wrong = 0
        for i in range(w):
            for j in range(h):
                sums = [0, 0, 0, 0]
                for a in range(aa):
                    for b in range(aa):
                        x = xmin + (i + a / aa) / scale
                        z = zmin + (j + b / aa) / scale
                        if z > zmax or x > xmax or x < xmin or z < zmin:
                            continue
                        inside = False
                        for t in triangles:
                            if all((frame[t[(e + 1) % 3]][0] - frame[t[e]][0]) * (z - frame[t[e]][2]) -
                                   (frame[t[(e + 1) % 3]][2] - frame[t[e]][2]) * (x - frame[t[e]][0]) >= 0
                                   for e in range(3)):
                                inside = True
                                break
                        if not inside:
                            continue
                        d = unit((x * right[0] + depth * normal[0] + z * up[0],
                                  x * right[1] + depth * normal[1] + z * up[1],
                                  x * right[2] + depth * normal[2] + z * up[2]))
                        longitude = math.atan2(d[0], d[1])
                        latitude = math.atan2(d[2], math.sqrt(d[0] * d[0] + d[1] * d[1]))
                        u = int((longitude + math.pi) * (0.5 * sph_w) / math.pi)
                        v = int((latitude + math.pi / 2) * sph_h / math.pi)
                        # The image wraps at longitude +pi; straight up is
                        # in the top row.
                        if u == sph_w:
                            u = 0
                        if v == sph_h:
                            v = sph_h - 1
                        o = ((sph_h - 1 - v) * sph_w + u) * 3
                        sums[0] += pixels[o]
                        sums[1] += pixels[o + 1]
                        sums[2] += pixels[o + 2]
                        sums[3] += 255
                # Straight alpha: the colour is the mean of the samples
                # counted, the alpha the fraction counted.
                counted = sums[3] // 255
                colour = [int(s / counted) if counted else 0 for s in sums[:3]]
                expected = bytes(colour + [int(sums[3] / (aa * aa))])
                o = ((h - 1 - j) * w + i) * 4
                if got[o:o + 4] != expected:
                    wrong += 1
        text = open(os.path.join(outdir, base + '.txt')).read()
        expected_text = ''.join('%d %d\n' % (int((f[0] - xmin) * scale), int((f[2] - zmin) * scale)) for f in frame)
        print(name, w, h, 'pixels differing:', wrong, 'vertex file:', 'same' if text == expected_text else 'DIFFERENT')
        failed = failed or wrong != 0 or text != expected_text
    sys.exit(1 if failed else 0)


main()
