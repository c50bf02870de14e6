"""Reads a straightened 16-bit scan that densoscan-cli writes as FITS with astropy.

usage: check_deep_straighten.py DENSOSCAN_CLI

A 16-bit PGM plate (a flat 30000 with lines 60, 120, 250 and 500 counts deep) is straightened
without a turn or mirror into a FITS file; astropy must accept the file as it stands and find
every 16-bit value of the plate, the picture's top row being the last FITS row. Exits non-zero
with a message on the first mismatch.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from astropy.io import fits


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def main():
    cli = sys.argv[1]
    width, height = 180, 40
    plate = np.full((height, width), 30000, dtype=np.uint16)
    for depth, at in ((60, 30), (120, 60), (250, 90), (500, 120)):
        plate[:, at:at + 4] -= depth
    plate += np.arange(height, dtype=np.uint16)[:, None]  # every row differs
    with tempfile.TemporaryDirectory() as folder:
        scan = os.path.join(folder, "plate.pgm")
        with open(scan, "wb") as f:
            f.write(b"P5\n%d %d\n65535\n" % (width, height))
            f.write(plate.astype(">u2").tobytes())
        output = os.path.join(folder, "plate_rot.fits")
        args = [cli, "straighten", scan, "--angle", "0", "--no-flip", "--output", output]
        run = subprocess.run(args, capture_output=True, text=True)
        if run.returncode != 0:
            fail(" ".join(args) + ": " + run.stderr)
        with fits.open(output) as hdus:
            hdus.verify("exception")
            header, data = hdus[0].header, hdus[0].data
            if header["BITPIX"] != 16 or header["NAXIS"] != 2:
                fail("BITPIX %s, NAXIS %s" % (header["BITPIX"], header["NAXIS"]))
            if data.dtype != np.uint16:
                fail("astropy reads the values as %s, not unsigned 16-bit" % data.dtype)
            if not np.array_equal(data[::-1], plate):
                fail("the values differ from the plate's")
    print("ok")


if __name__ == "__main__":
    main()
