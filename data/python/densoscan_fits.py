"""A specutils reader for the FITS profiles of densoscan.

specutils loads every Python file in ~/.specutils when it is imported. Copy this file there:

    mkdir -p ~/.specutils
    cp /usr/share/densoscan/python/densoscan_fits.py ~/.specutils/

and Spectrum1D.read(path), with no further argument, gives a profile's values as a dimensionless
flux, their uncertainties as a StdDevUncertainty (NaN where undefined), the mask (the MASK image:
points that are saturated, partly outside the picture, hide their spread or lie beyond the
wedge) and the spectral axis of the primary array's WCS: offsets, air wavelengths from a
reference wavelength, or the tabular wavelengths of a wavelength solution. Without this file
specutils picks its own wcs1d-fits reader for these files, which before specutils 1.10 reads
neither the uncertainties nor the mask and cannot read a tabular axis.

The reader takes only files that densoscan wrote with the UNCERT and MASK images; the header
stays in meta["header"] and the table PROFILE, with every flag bit, is not read here.
"""
import numpy as np
from astropy import units as u
from astropy.nddata import StdDevUncertainty
from astropy.wcs import WCS

from specutils import Spectrum1D
from specutils.io.parsing_utils import read_fileobj_or_hdulist
from specutils.io.registers import data_loader


def identify_densoscan_fits(origin, *args, **kwargs):
    try:
        with read_fileobj_or_hdulist(*args, **kwargs) as hdulist:
            header = hdulist[0].header
            return (header.get("PROGRAM") == "densoscan" and header.get("NAXIS") == 1
                    and "UNCERT" in hdulist and "MASK" in hdulist)
    except Exception:
        return False


@data_loader("densoscan-fits", identifier=identify_densoscan_fits, dtype=Spectrum1D,
             extensions=["fits"], priority=20)
def densoscan_fits_loader(file_obj, **kwargs):
    with read_fileobj_or_hdulist(file_obj, **kwargs) as hdulist:
        header = hdulist[0].header.copy()
        # The file's HDU list lets astropy look a tabular axis up in its table.
        wcs = WCS(header, fobj=hdulist)
        unit = u.Unit(header.get("BUNIT", ""), format="fits")
        flux = u.Quantity(np.array(hdulist[0].data, dtype=float), unit=unit)
        uncertainty = StdDevUncertainty(np.array(hdulist["UNCERT"].data, dtype=float),
                                        unit=unit)
        mask = np.array(hdulist["MASK"].data) != 0
    return Spectrum1D(flux=flux, wcs=wcs, uncertainty=uncertainty, mask=mask,
                      meta={"header": header})
