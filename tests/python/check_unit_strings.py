"""Walks every unit string of the CSV and FITS profiles densoscan-cli writes and parses it with
astropy.units in the FITS format, as the quantity it is meant to be.

usage: check_unit_strings.py DENSOSCAN_CLI MAKE_SAMPLE_PLATE

The CSV's abscissa_unit, the FITS CUNIT1 and TUNITn values and every "[unit]" at the start of a
keyword comment (in both HDUs) must parse; the ones with a known meaning must be that quantity:
the abscissa 0.001 Angstrom (with the dispersion), pixels, or Angstrom with a reference
wavelength (the offsets of the centre of gravity and the divisor still in 0.001 Angstrom), the
reference wavelength Angstrom, the dispersion 0.001 Angstrom/mm, the
pixel size micrometres, and the pixel size must be 25400 / dpi. Exits non-zero on the first fault.
"""
import os
import re
import subprocess
import sys
import tempfile
import warnings


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def parse(text, where):
    import astropy.units as u
    try:
        return u.Unit(text, format="fits")
    except ValueError as e:
        fail("%s: unit %r does not parse as a FITS unit (%s)" % (where, text, e))


def expect(unit, meant, where):
    import astropy.units as u
    if unit != u.Unit(meant):
        fail("%s: unit %s, meant %s" % (where, unit, meant))


def main():
    from astropy.io import fits
    warnings.simplefilter("ignore")
    cli, maker = sys.argv[1:3]
    walked = 0
    with tempfile.TemporaryDirectory() as work:
        plate = os.path.join(work, "plate.bmp")
        if subprocess.run([maker, plate, "300", "200", "--straightened"]).returncode != 0:
            fail("cannot make the sample plate")
        # The abscissa's unit, and the offsets' (the centre of gravity, the divisor's abscissa),
        # which stay offsets with a reference wavelength.
        for extra, abscissa, offset in (
                ([], "0.001 Angstrom", "0.001 Angstrom"),
                (["--no-dispersion"], "pix", "pix"),
                (["--cog", "--reference-wavelength", "4861.333"], "Angstrom", "0.001 Angstrom")):
            stem = os.path.join(work, "p%d" % walked)
            for ext in (".csv", ".fits"):
                args = [cli, "measure", plate, "--section", "2", "--dispersion", "810", "--noise",
                        "200", "--smoothing", "3", "--output", stem + ext] + extra
                run = subprocess.run(args, capture_output=True, text=True)
                if run.returncode != 0:
                    fail(" ".join(args) + ": " + run.stderr)
            with open(stem + ".csv", encoding="utf-8") as f:
                meta = dict(line[2:].rstrip("\n").split(": ", 1)
                            for line in f if line.startswith("# ") and ": " in line)
            expect(parse(meta["abscissa_unit"], "CSV abscissa_unit"), abscissa, "CSV abscissa")
            walked += 1
            with fits.open(stem + ".fits") as hdus:
                for index, hdu in enumerate(hdus):
                    header = hdu.header
                    for card in header.cards:
                        key = card.keyword
                        where = "HDU %d %s" % (index, key)
                        if key == "BUNIT":
                            # The values and their uncertainties are relative intensities.
                            expect(parse(card.value, where), "", where)
                            walked += 1
                        if key == "CUNIT1" or (key.startswith("TUNIT") and card.value):
                            unit = parse(card.value, where)
                            walked += 1
                            if key in ("CUNIT1", "TUNIT1"):
                                expect(unit, abscissa, where)
                            elif key.startswith("TUNIT"):
                                fail("%s: a unit on a column other than the abscissa" % where)
                        match = re.match(r"\[([^\]]*)\]", card.comment or "")
                        if match:
                            unit = parse(match.group(1), where + " comment")
                            walked += 1
                            meant = {"DISPERS": "0.001 Angstrom/mm", "PIXSIZE": "um",
                                     "REFWAVE": "Angstrom", "STRANGLE": "rad",
                                     "WCALRMS": "Angstrom"}.get(key)
                            if meant:
                                expect(unit, meant, where)
                            if key in ("COGSHIFT", "DIVABSC"):
                                expect(unit, offset, where)
                    if "INSHA256" not in header:
                        continue  # the uncertainty and mask images carry no provenance
                    if "PIXSIZE" not in header:
                        fail("HDU %d has no pixel size" % index)
                    if abs(header["PIXSIZE"] - 25400.0 / header["RESOLUT"]) > 1e-9:
                        fail("HDU %d pixel size %r for %r dpi" %
                             (index, header["PIXSIZE"], header["RESOLUT"]))
    if walked < 10:
        fail("only %d unit strings found" % walked)
    print("ok: %d unit strings" % walked)


if __name__ == "__main__":
    main()
