#!/usr/bin/python3
"""Readers take the abscissae of CSV and FITS profiles as absolute air wavelengths exactly when
the measurement was given one.

usage: check_wavelength_axis.py DENSOSCAN_CLI MAKE_SAMPLE_PLATE FEAR_LIST [SPECUTILS_READER]

- With --reference-wavelength R, the CSV abscissa and the FITS table's abscissa are R plus the
  .dat abscissa (milli-Angstrom) / 1000, in Angstrom, within 1e-9 relative; specutils'
  wcs1d-fits reader and astropy's WCS give the same air wavelengths (CTYPE1 AWAV).
- With --wavelengths plate.wcal (a solution wavecal made from a synthetic comparison spectrum
  drawn from a known cubic dispersion curve), every point's abscissa is the solution at its
  column (the centre of its smoothing window) within 1e-6 Angstrom in the CSV, in the FITS table
  as specutils reads it, and in the primary array's tabular WCS as astropy reads it; and within
  0.05 column of the true curve.
- Without a wavelength no reader takes the axis for absolute wavelengths: CTYPE1 is LINEAR, and
  wcs1d-fits, which Spectrum1D.read(path) with no format picks, gives the offsets in
  0.001 Angstrom, as the README says.
- With no format the reader opens the primary array, and the UNCERT and MASK images beside it
  hold the table's uncertainty and its flags as a mask.
- With SPECUTILS_READER (the program's reader, data/python/densoscan_fits.py) in
  ~/.specutils, Spectrum1D.read(path) with no format gives flux, StdDevUncertainty and mask
  for all three axes, the solution's tabular one included.
The .dat file is the same bytes with and without either option.
"""
import csv
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_wavelength_solution as arc  # noqa: E402

failures = []


def fail(message):
    failures.append(message)


def run(args):
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        print("FAIL", " ".join(args), done.stderr)
        sys.exit(1)
    return done


def read_dat(path):
    with open(path, "rb") as f:
        lines = f.read().split(b"\r\n")[:-1]
    return np.array([float(line[0:23]) for line in lines])


def read_csv(path):
    meta, body = {}, []
    with open(path, newline="") as f:
        for line in f:
            if line.startswith("# "):
                key, _, value = line[2:].rstrip("\n").partition(": ")
                meta[key] = value
            else:
                body.append(line)
    rows = list(csv.DictReader(body))
    return meta, np.array([float(r["abscissa"]) for r in rows])


def read_spectrum(path, **kwargs):
    from specutils import Spectrum1D
    return Spectrum1D.read(path, **kwargs)


def tabular(path):
    return read_spectrum(path, format="tabular-fits", hdu="PROFILE",
                         column_mapping={"abscissa": ("spectral_axis", None),
                                         "value": ("flux", ""),
                                         "uncertainty": ("uncertainty", "")})


WITH_READER = False  # the program's specutils reader is installed for this run
MASKED_FLAGS = 1 | 2 | 8 | 64  # saturated, partial, spread hidden, beyond the wedge


def check_no_format(path, expected_axis, unit, expect_masked=True):
    """Spectrum1D.read(path) with no format opens the primary array: the values, the axis
    (expected_axis in unit) and, where the reader looks for them (specutils 1.10 and later), the
    uncertainty and the mask; the images it would read hold the table's uncertainty and flags."""
    import astropy.units as u
    from astropy.io import fits
    from astropy.nddata import StdDevUncertainty
    s = read_spectrum(path)
    with fits.open(path) as hdus:
        table = hdus["PROFILE"].data
        uncert, mask = hdus["UNCERT"].data, hdus["MASK"].data
        if [h.name for h in hdus][:4] != ["PRIMARY", "UNCERT", "MASK", "PROFILE"]:
            fail("HDUs %r" % [h.name for h in hdus])
    values, stated, flags = table["value"], table["uncertainty"], table["flags"]
    if not np.array_equal(s.flux.value, values) or s.flux.unit != u.dimensionless_unscaled:
        fail("Spectrum1D.read with no format: flux differs from the table")
    got = s.spectral_axis.to(unit).value
    if np.max(np.abs(got - expected_axis)) > 1e-9 * np.max(np.abs(expected_axis)):
        fail("Spectrum1D.read with no format: axis differs by %g"
             % np.max(np.abs(got - expected_axis)))
    if not np.array_equal(uncert, stated, equal_nan=True):
        fail("UNCERT differs from the table's uncertainty")
    if not np.array_equal(mask.astype(bool), (flags & MASKED_FLAGS) != 0):
        fail("MASK differs from the table's flags")
    if expect_masked and not mask.any():
        fail("no point masked")
    if WITH_READER and (s.uncertainty is None or s.mask is None):
        fail("the program's reader gives no uncertainty or mask")
    if s.uncertainty is not None:
        if (not isinstance(s.uncertainty, StdDevUncertainty)
                or not np.array_equal(s.uncertainty.array, stated, equal_nan=True)):
            fail("the reader's uncertainty differs from the table's")
    if s.mask is not None and not np.array_equal(np.asarray(s.mask, dtype=bool), mask != 0):
        fail("the reader's mask differs from MASK")


def measure(cli, picture, stem, extra):
    for ext in (".dat", ".csv", ".fits"):
        run([cli, "measure", picture, "--section", "2", "--dispersion", "810", "--noise", "200",
             "--output", stem + ext] + extra)


def check_offsets(cli, plate, work):
    """No wavelength given: nothing claims absolute wavelengths."""
    import astropy.units as u
    from astropy.io import fits
    stem = os.path.join(work, "offset")
    measure(cli, plate, stem, ["--smoothing", "3", "--cog", "--left", "-2"])
    x = read_dat(stem + ".dat")
    meta, _ = read_csv(stem + ".csv")
    if "spectral_axis" in meta or "reference_wavelength" in meta:
        fail("an offset axis names a wavelength in the CSV")
    with fits.open(stem + ".fits") as hdus:
        if hdus[0].header["CTYPE1"] != "LINEAR":
            fail("offset axis has CTYPE1 %r" % hdus[0].header["CTYPE1"])
    s = read_spectrum(stem + ".fits", format="wcs1d-fits")
    if s.spectral_axis.unit != u.Unit("0.001 Angstrom"):
        fail("wcs1d-fits offset unit %s" % s.spectral_axis.unit)
    if not np.allclose(s.spectral_axis.value, x, rtol=0, atol=1e-9 * np.max(np.abs(x))):
        fail("wcs1d-fits does not give the offsets")
    # With no format the reader opens the primary array: the axis is the offsets, as above.
    check_no_format(stem + ".fits", x, u.Unit("0.001 Angstrom"))
    return open(stem + ".dat", "rb").read()


def check_reference(cli, plate, work, dat_without):
    import astropy.units as u
    from astropy.io import fits
    from astropy.wcs import WCS
    reference = 4861.333
    stem = os.path.join(work, "reference")
    measure(cli, plate, stem, ["--smoothing", "3", "--cog", "--left", "-2", "--reference-wavelength",
                               repr(reference)])
    if open(stem + ".dat", "rb").read() != dat_without:
        fail("the reference wavelength changed the .dat file")
    expected = reference + read_dat(stem + ".dat") / 1000.0
    meta, x = read_csv(stem + ".csv")
    if meta.get("abscissa_unit") != "Angstrom" or float(meta["reference_wavelength"]) != reference:
        fail("CSV reference axis: unit %r, reference %r" % (meta.get("abscissa_unit"),
                                                           meta.get("reference_wavelength")))
    if np.max(np.abs(x - expected) / expected) > 1e-9:
        fail("CSV abscissae are not reference + offset")
    with fits.open(stem + ".fits") as hdus:
        header = hdus[0].header
        if header["CTYPE1"] != "AWAV" or u.Unit(header["CUNIT1"], format="fits") != u.AA:
            fail("reference axis CTYPE1 %r CUNIT1 %r" % (header["CTYPE1"], header["CUNIT1"]))
        wcs = WCS(header)
        world = wcs.pixel_to_world_values(np.arange(len(expected)))
        world = (world * u.Unit(wcs.wcs.cunit[0])).to(u.AA).value  # astropy works in metres
        if np.max(np.abs(world - expected) / expected) > 1e-9:
            fail("astropy WCS wavelengths differ from reference + offset")
    for name, s in (("wcs1d-fits", read_spectrum(stem + ".fits", format="wcs1d-fits")),
                    ("tabular-fits", tabular(stem + ".fits"))):
        got = s.spectral_axis.to(u.AA).value
        if np.max(np.abs(got - expected) / expected) > 1e-9:
            fail("%s spectral axis is not reference + offset" % name)
    if tabular(stem + ".fits").uncertainty is None:
        fail("tabular-fits lost the uncertainty")
    check_no_format(stem + ".fits", expected, u.AA)


def read_wcal(path):
    domain, coefficients = None, []
    for row in open(path):
        key, _, rest = row.rstrip("\n").partition(" ")
        if key == "domain":
            domain = [float(v) for v in rest.split()]
        elif key == "coefficient":
            coefficients.append(float(rest.split()[1]))
    return domain, coefficients


def check_solution(cli, fear, work):
    import astropy.units as u
    from astropy.io import fits
    from astropy.wcs import WCS
    picture, chosen = arc.draw_arc(arc.read_list(fear), seed=7)
    bmp = os.path.join(work, "arc.bmp")
    arc.write_bmp(bmp, picture)
    wcal = os.path.join(work, "plate.wcal")
    column, wavelength = chosen[len(chosen) // 2]
    run([cli, "wavecal", bmp, "--section", "2", "--lines", fear, "--dispersion", "810",
         "--reference-wavelength", "%r@%d" % (wavelength, round(column)), "--order", "3",
         "--output", wcal])
    (first, last), coefficients = read_wcal(wcal)
    stem = os.path.join(work, "solution")
    window = 3
    measure(cli, bmp, stem, ["--smoothing", str(window), "--wavelengths", wcal])
    measure(cli, bmp, stem + "_plain", ["--smoothing", str(window)])
    if open(stem + ".dat", "rb").read() != open(stem + "_plain.dat", "rb").read():
        fail("the wavelength solution changed the .dat file")
    meta, x = read_csv(stem + ".csv")
    # The points' columns: the default left border 1, each window's centre.
    columns = 1 + np.arange(len(x)) + (window - 1) / 2
    t = (2 * columns - (first + last)) / (last - first)
    expected = np.polynomial.legendre.legval(t, coefficients)
    if meta.get("abscissa_unit") != "Angstrom":
        fail("CSV solution axis unit %r" % meta.get("abscissa_unit"))
    if meta.get("wavelength_solution_sha256") != hashlib.sha256(open(wcal, "rb").read()).hexdigest():
        fail("CSV does not name the solution by its SHA-256")
    for key in ("wavelength_coefficients", "wavelength_rms_angstrom", "wavelength_lines_used",
                "wavelength_line_list"):
        if not meta.get(key):
            fail("CSV provenance lacks " + key)
    if np.max(np.abs(x - expected)) > 1e-6:
        fail("CSV abscissae differ from the solution by %g A" % np.max(np.abs(x - expected)))
    per_column = arc.truth(columns + 0.5) - arc.truth(columns - 0.5)
    error = np.sqrt(np.mean(((x - arc.truth(columns)) / per_column) ** 2))
    if not error <= 0.05:
        fail("the solution's wavelengths lie %.3f column (RMS) from the truth" % error)
    with fits.open(stem + ".fits") as hdus:
        header = hdus[0].header
        if header["CTYPE1"] != "AWAV-TAB" or header["WCALSHA"] != meta["wavelength_solution_sha256"]:
            fail("FITS solution axis CTYPE1 %r" % header["CTYPE1"])
        wcs = WCS(header, fobj=hdus)
        world = wcs.pixel_to_world_values(np.arange(len(expected)))
        world = (world * u.Unit(wcs.wcs.cunit[0])).to(u.AA).value
        if np.max(np.abs(world - expected)) > 1e-6:
            fail("the tabular WCS differs from the solution by %g A"
                 % np.max(np.abs(world - expected)))
    got = tabular(stem + ".fits").spectral_axis.to(u.AA).value
    if np.max(np.abs(got - expected)) > 1e-6:
        fail("specutils' spectral axis differs from the solution by %g A"
             % np.max(np.abs(got - expected)))
    if WITH_READER:
        check_no_format(stem + ".fits", expected, u.AA, expect_masked=False)
    print("solution: %d points, %.2e A from the solution, %.4f column RMS from the truth"
          % (len(x), np.max(np.abs(got - expected)), error))


def main():
    global WITH_READER
    cli, maker, fear = sys.argv[1:4]
    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory() as work:
        # specutils reads the readers in ~/.specutils when it is first imported: a home of our
        # own holds the program's reader, or none.
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, ".specutils"))
        os.environ["HOME"] = home
        if len(sys.argv) > 4:
            shutil.copy(sys.argv[4], os.path.join(home, ".specutils"))
            WITH_READER = True
        plate = os.path.join(work, "plate.bmp")
        if subprocess.run([maker, plate, "300", "200", "--straightened"]).returncode != 0:
            print("FAIL cannot make the sample plate")
            return 1
        dat = check_offsets(cli, plate, work)
        check_reference(cli, plate, work, dat)
        check_solution(cli, fear, work)
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
