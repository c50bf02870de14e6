#!/usr/bin/python3
"""numpy refits the lines of a wavelength solution the command line made.

A synthetic comparison spectrum is drawn from a known cubic dispersion curve (15 lines of the
iron-argon list, 0.81 A/mm at 4800 dpi, dark Gaussian lines on a plate negative with 8-bit grain
of 3 levels) and written as a bitmap; `densoscan-cli wavecal` solves it with a Legendre series
and with a power series. For each solution file this checks that
- numpy.polynomial.legendre.legfit / numpy.polyfit on the same centroids, weights and normalised
  columns give the file's coefficients to 1e-9 of their size;
- the coefficients reproduce every line's fitted wavelength and residual as printed;
- the solution's error against the true wavelengths has an RMS of at most 0.05 column over every
  column of the spectrum.

Usage: check_wavelength_solution.py DENSOSCAN_CLI FEAR_LIST
"""
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

WIDTH, HEIGHT = 17000, 120
PER_COLUMN = 0.81 * 25.4 / 4800


def truth(x):
    return 3701.0 + PER_COLUMN * (x + 0.015 * x * x / WIDTH - 0.02 / 3 * x ** 3 / WIDTH ** 2)


def column_of(wavelength):
    lo, hi = 0.0, float(WIDTH)
    for _ in range(200):
        mid = (lo + hi) / 2
        if truth(mid) < wavelength:
            lo = mid
        else:
            hi = mid
    return (lo + hi) / 2


def read_list(path):
    lines = []
    for row in open(path):
        row = row.split('#')[0].split()
        if row:
            lines.append(float(row[0]))
    return sorted(lines)


def draw_arc(wavelengths, seed):
    lo, hi = truth(41), truth(WIDTH - 42)
    candidates = []
    for w in wavelengths:
        if lo < w < hi:
            c = column_of(w)
            if not candidates or abs(c - candidates[-1][0]) >= 12:
                candidates.append((c, w))
    n = 15
    chosen = [candidates[k * (len(candidates) - 1) // (n - 1)] for k in range(n)]
    x = np.arange(WIDTH, dtype=float)
    clean = np.full(WIDTH, 200.0)
    for k, (c, _) in enumerate(chosen):
        depth = 60.0 + 50.0 * ((k * 7) % 15) / 14.0
        clean -= depth * np.exp(-0.5 * ((x - c) / 1.5) ** 2)
    rng = np.random.default_rng(seed)
    picture = np.clip(np.rint(clean + rng.normal(0.0, 3.0, (HEIGHT, WIDTH))), 0, 255)
    return picture.astype(np.uint8), chosen


def write_bmp(path, grey):
    height, width = grey.shape
    row_size = (width * 3 + 3) // 4 * 4
    with open(path, 'wb') as f:
        f.write(b'BM' + struct.pack('<IHHI', 54 + row_size * height, 0, 0, 54))
        f.write(struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, row_size * height,
                            3780, 3780, 0, 0))
        pad = b'\0' * (row_size - width * 3)
        for y in range(height - 1, -1, -1):
            f.write(np.repeat(grey[y], 3).tobytes() + pad)


def read_solution(path):
    solution = {'coefficients': [], 'lines': []}
    for row in open(path):
        if row.startswith('#'):
            continue
        key, _, rest = row.rstrip('\n').partition(' ')
        if key == 'model':
            solution['model'] = rest
        elif key == 'domain':
            solution['domain'] = [float(v) for v in rest.split()]
        elif key == 'coefficient':
            solution['coefficients'].append(float(rest.split()[1]))
        elif key == 'line':
            f = rest.split(' ')
            solution['lines'].append([float(v) for v in f[:7]] + [f[7] == 'used'])
    return solution


def main():
    cli, fear = sys.argv[1], sys.argv[2]
    picture, chosen = draw_arc(read_list(fear), seed=2026)
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        arc = os.path.join(folder, 'arc.bmp')
        write_bmp(arc, picture)
        middle_column, middle_wavelength = chosen[len(chosen) // 2]
        for model in ('legendre', 'poly'):
            out = os.path.join(folder, model + '.wcal')
            run = subprocess.run(
                [cli, 'wavecal', arc, '--section', '2', '--lines', fear, '--dispersion', '810',
                 '--reference-wavelength', '%r@%d' % (middle_wavelength, round(middle_column)),
                 '--order', '3', '--model', model, '--output', out],
                capture_output=True, text=True)
            if run.returncode != 0:
                failures.append('%s: wavecal failed: %s' % (model, run.stderr.strip()))
                continue
            s = read_solution(out)
            first, last = s['domain']
            lines = np.array([l for l in s['lines'] if l[7]], dtype=float)
            column, error, wavelength, fitted, residual = (lines[:, i] for i in range(5))
            t = (2 * column - (first + last)) / (last - first)
            if model == 'legendre':
                expected = np.polynomial.legendre.legfit(t, wavelength, 3, w=1 / error)
                value = lambda u: np.polynomial.legendre.legval(u, s['coefficients'])
            else:
                expected = np.polyfit(t, wavelength, 3, w=1 / error)[::-1]
                value = lambda u: np.polynomial.polynomial.polyval(u, s['coefficients'])
            got = np.array(s['coefficients'])
            if len(lines) < 14 or len(s['lines']) != 15:
                failures.append('%s: %d lines used of %d' % (model, len(lines), len(s['lines'])))
            worst = np.max(np.abs(got - expected) / np.abs(expected))
            if not worst <= 1e-9:
                failures.append('%s: coefficients %s differ from numpy %s by %g relative'
                                % (model, got, expected, worst))
            if not np.allclose(value(t), fitted, rtol=0, atol=1e-9):
                failures.append('%s: the coefficients do not give the fitted wavelengths' % model)
            if not np.allclose(wavelength - value(t), residual, rtol=0, atol=1e-9):
                failures.append('%s: the coefficients do not give the residuals' % model)
            x = np.arange(first, last + 1)
            errors = (value((2 * x - (first + last)) / (last - first)) - truth(x)) / (
                truth(x + 0.5) - truth(x - 0.5))
            rms = np.sqrt(np.mean(errors ** 2))
            print('%s: %d lines used, coefficients agree with numpy to %.1e, RMS against the '
                  'truth %.4f column' % (model, len(lines), worst, rms))
            if not rms <= 0.05:
                failures.append('%s: RMS against the truth %.4f column' % (model, rms))
    for failure in failures:
        print('FAIL ' + failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
