"""Reads the CSV and FITS profiles that densoscan-cli writes with the tools people publish with.

usage: check_published_profile.py DENSOSCAN_CLI MAKE_SAMPLE_PLATE csv|fits

The sample plate is measured three times, into .dat, .csv and .fits; the CSV (read with the csv
module) and the FITS file (read by specutils as a 1-D spectrum) must hold the same points as the
text file, with units, uncertainties, rows and flags. Exits non-zero with a message on the first
mismatch.
"""
import csv
import math
import os
import subprocess
import sys
import tempfile


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def measure(cli, plate, output, extra):
    args = [cli, "measure", plate, "--section", "2", "--dispersion", "810", "--noise", "200",
            "--smoothing", "3", "--gauss", "--output", output] + extra
    run = subprocess.run(args, capture_output=True, text=True)
    if run.returncode != 0:
        fail(" ".join(args) + ": " + run.stderr)


def read_dat(path):
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\r\n")[:-1]
    return [(float(line[0:23]), float(line[26:49])) for line in lines]


def read_csv(path):
    meta, rows = {}, []
    with open(path, newline="") as f:
        body = []
        for line in f:
            if line.startswith("# "):
                key, _, value = line[2:].rstrip("\n").partition(": ")
                meta[key] = value
            else:
                body.append(line)
    reader = csv.DictReader(body)
    if reader.fieldnames != ["abscissa", "value", "uncertainty", "n", "flags"]:
        fail("CSV header is %r" % reader.fieldnames)
    for row in reader:
        rows.append(row)
    return meta, rows


def close(a, b):
    return a == b or abs(a - b) <= 1e-14 * max(abs(a), abs(b))


def check_csv(points, meta, rows, unit):
    if len(rows) != len(points):
        fail("CSV has %d rows, the text file %d" % (len(rows), len(points)))
    for key in ("program", "program_version", "date_utc", "input_file", "input_sha256",
                "section", "first_row", "last_row", "intensity_report", "verdict"):
        if not meta.get(key):
            fail("CSV provenance lacks " + key)
    if meta["abscissa_unit"] != {"mA": "10**(-3) Angstrom", "pix": "pix"}[unit]:
        fail("CSV abscissa unit " + meta["abscissa_unit"])
    for (x, y), row in zip(points, rows):
        if not close(float(row["abscissa"]), x) or not close(float(row["value"]), y):
            fail("CSV row %r differs from the text file (%r, %r)" % (row, x, y))
        if row["uncertainty"] == "" or not float(row["uncertainty"]) >= 0:
            fail("CSV uncertainty %r" % row["uncertainty"])
        int(row["n"]), int(row["flags"])


def check_fits(path, points, rows, unit):
    import warnings
    import astropy.units as u
    from astropy.io import fits
    from specutils import Spectrum1D

    warnings.simplefilter("ignore")
    # The call the README documents.
    spectrum = Spectrum1D.read(
        path, format="tabular-fits", hdu="PROFILE",
        column_mapping={"abscissa": ("spectral_axis", None), "value": ("flux", ""),
                        "uncertainty": ("uncertainty", "")})
    expected_unit = u.Unit("0.001 Angstrom") if unit == "mA" else u.pix
    if spectrum.spectral_axis.unit != expected_unit:
        fail("spectral axis unit %s, expected %s" % (spectrum.spectral_axis.unit, expected_unit))
    if spectrum.flux.unit != u.dimensionless_unscaled:
        fail("flux unit " + str(spectrum.flux.unit))
    if len(spectrum.flux) != len(points):
        fail("FITS spectrum has %d points, the text file %d" % (len(spectrum.flux), len(points)))
    for i, (x, y) in enumerate(points):
        if not close(spectrum.spectral_axis.value[i], x) or not close(spectrum.flux.value[i], y):
            fail("FITS point %d differs from the text file" % i)
        if spectrum.uncertainty.array[i] != float(rows[i]["uncertainty"]):
            fail("FITS uncertainty %d differs from the CSV" % i)
    if unit == "mA":
        # Milli-angstrom offsets convert to angstrom like any length.
        angstrom = spectrum.spectral_axis.to(u.AA)
        if not close(angstrom.value[1], points[1][0] / 1000):
            fail("spectral axis does not convert to angstrom")
    # The primary array with its linear WCS, for readers of classic 1-D spectra.
    with fits.open(path) as hdus:
        header = hdus[0].header
        data = hdus[0].data
        if data is None or len(data) != len(points):
            fail("primary array missing")
        crval, cdelt = header["CRVAL1"], header["CDELT1"]
        for i, (x, y) in enumerate(points):
            if abs(crval + i * cdelt - x) > 1e-9 * max(1.0, abs(x)) or not close(data[i], y):
                fail("primary array point %d" % i)
        if hdus["PROFILE"].header["INSHA256"] != hdus[0].header["INSHA256"]:
            fail("provenance differs between the HDUs")
    wcs_spectrum = Spectrum1D.read(path, format="wcs1d-fits")
    if not close(wcs_spectrum.flux.value[2], points[2][1]):
        fail("wcs1d-fits reader sees other values")
    # Without a reference wavelength the axis is an offset: not a spectral WCS type, and the
    # classic reader gives the offsets themselves, in the abscissa's unit.
    if header["CTYPE1"][:4] in ("WAVE", "AWAV", "FREQ", "ENER", "WAVN", "VRAD", "VOPT", "ZOPT",
                                "VELO", "BETA"):
        fail("primary axis claims a spectral type " + header["CTYPE1"])
    if wcs_spectrum.spectral_axis.unit != expected_unit:
        fail("wcs1d-fits axis unit %s" % wcs_spectrum.spectral_axis.unit)
    for i, (x, _) in enumerate(points):
        if abs(wcs_spectrum.spectral_axis.value[i] - x) > 1e-9 * max(1.0, abs(x)):
            fail("wcs1d-fits abscissa %d is not the offset" % i)


def main():
    cli, maker, kind = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as work:
        plate = os.path.join(work, "plate.bmp")
        made = subprocess.run([maker, plate, "300", "200", "--straightened"])
        if made.returncode != 0:
            fail("cannot make the sample plate")
        for extra, unit in (([], "mA"), (["--no-dispersion"], "pix")):
            stem = os.path.join(work, "p" + unit)
            for ext in (".dat", ".csv", ".fits"):
                measure(cli, plate, stem + ext, extra)
            points = read_dat(stem + ".dat")
            if not points:
                fail("the text file is empty")
            meta, rows = read_csv(stem + ".csv")
            check_csv(points, meta, rows, unit)
            if kind == "fits":
                check_fits(stem + ".fits", points, rows, unit)
    print("ok:", kind)


if __name__ == "__main__":
    main()
