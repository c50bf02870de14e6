"""Prints the median of every benchmark and the ratios the project has targets for."""
import json
import re
import sys

medians = {}
for path in sys.argv[1:]:
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            name = re.sub(r"/(iterations|repeats|real_time|min_time)(:[^/]*)?", "",
                          b.get("run_name", b["name"]))
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            if b.get("run_type") == "aggregate" or name not in medians:
                medians[name] = b

SKIP = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
        "iterations", "real_time", "cpu_time", "time_unit", "aggregate_name", "aggregate_unit",
        "family_index", "per_family_instance_index"}
for name, b in sorted(medians.items()):
    extra = ", ".join(f"{k}={v:.4g}" for k, v in b.items()
                      if k not in SKIP and isinstance(v, (int, float)))
    print(f"{name:50s} {b['real_time']:12.3f} {b['time_unit']}  {extra}")

UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def seconds(name):
    b = medians[name]
    return b["real_time"] * UNIT[b["time_unit"]]


def ratio(label, a, b, target):
    if a in medians and b in medians:
        print(f"{label}: {seconds(a) / seconds(b):.3f} (target {target})")




def counter(label, name, key, target, unit=""):
    if name in medians and key in medians[name]:
        print(f"{label}: {medians[name][key]:.3f}{unit} (target {target})")


print()
for size in ("12000/16000", "40000/2000"):
    name = f"BM_StraightenProcess/{size}/manual_time"
    shown = size.replace("/", "x")
    counter(f"straighten {shown} / OpenCV warpAffine+imwrite", name, "vs_opencv", "<= 0.5")
    counter(f"straighten {shown} / floor", name, "vs_floor", "<= 4")
    counter(f"straighten {shown} peak RSS / decoded", name, "peak_vs_decoded", "<= 1.3")
for size in ("40000/2000", "12000/16000"):
    counter(f"batch 3..26 {size.replace('/', 'x')} / floor",
            f"BM_BatchProcess/{size}/manual_time", "vs_floor", "<= 3")
for fmt in ("csv", "fits"):
    counter(f"batch 3..26 40000x2000 raw scan as {fmt} / as dat",
            "BM_BatchFormatsProcess/width:40000/height:2000/straightened:0/manual_time",
            f"{fmt}_over_dat", "none, the scan is digested")
    counter(f"batch 3..26 straightened 12000x16000 as {fmt} / as dat (digest from the record)",
            "BM_BatchFormatsProcess/width:12000/height:16000/straightened:1/manual_time",
            f"{fmt}_over_dat", "<= 1.3")
for fmt in ("tiff16", "fits16"):
    counter(f"batch 3..26 40000x2000 16-bit {fmt[:-2].upper()} / 8-bit bitmap",
            "BM_DeepBatchProcess/manual_time", f"{fmt}_over_bmp8", "<= 1.5")
    counter(f"batch 3..26 40000x2000 16-bit {fmt[:-2].upper()} / reading its rows",
            "BM_DeepBatchProcess/manual_time", f"{fmt}_vs_floor", "<= 4")
counter("straighten 16-bit TIFF 12000x16000 / 8-bit bitmap", "BM_DeepStraightenProcess/manual_time",
        "tiff16_over_bmp8", "<= 2")
counter("straighten 16-bit TIFF 12000x16000 peak RSS / decoded 16-bit picture",
        "BM_DeepStraightenProcess/manual_time", "peak_vs_decoded", "<= 1.3")
counter("densoscan-cli --help", "BM_CliHelp/manual_time", "help_s", "<= 0.03", " s")
counter("batch 3..26 --angle -1.57 on the raw 12000x16000 scan / straighten + batch",
        "BM_RawScanBatchProcess/12000/16000/manual_time", "raw_over_two_step", "<= 0.3")
for key, label, target in (("raw_plates_per_core_s", "from the raw scan", ">= 22.2"),
                           ("two_step_plates_per_core_s", "straighten + batch", "")):
    counter(f"plates per second per core, 3000x5000, 24 sections, {label}",
            "BM_RawScanBatchProcess/3000/5000/manual_time", key, target or "none")
counter("straighten over an existing output / to a new name",
        "BM_StraightenReplaceProcess/manual_time", "replace_over_new", "<= 1.2")
for size in ("14000x18000", "20000x20000"):
    counter(f"straighten at -1.57: CPU per megapixel {size} / 12000x16000",
            "BM_QuarterTurnCpuPerMegapixel/manual_time", f"ratio_{size}", "<= 1.1")
    counter(f"straighten at -1.57: user CPU alone per megapixel {size} / 12000x16000",
            "BM_QuarterTurnCpuPerMegapixel/manual_time", f"user_ratio_{size}", "none")
    for arg, label in (("1", "sampler alone"), ("0", "sampler alone, 1 MB strips as before")):
        counter(f"{label} at -1.57: CPU per megapixel {size} / 12000x16000",
                f"BM_QuarterTurnSamplerCpuPerMegapixel/coherent_strips:{arg}/manual_time",
                f"ratio_{size}", "<= 1.1")
if "BM_FormatNumberField" in medians:
    b = medians["BM_FormatNumberField"]
    print(f"number field: {b['cpu_time']:.1f} {b['time_unit']} cpu, {b['real_time']:.1f} "
          f"{b['time_unit']} wall (target <= 20 ns)")
ratio("in-process streaming straighten / warpAffine+imwrite (3000x5000)",
      "BM_StraightenFileStreaming", "BM_WarpAffineAndImwrite", "<= 0.5")
ratio("window Submit / densoscan-cli straighten (3000x5000)", "gui_Submit_3000x5000",
      "gui_CliStraighten_3000x5000", "<= 1.1")
ratio("window: full rotation / stage-1 Refresh", "gui_FullStraighten_12000x16000",
      "gui_RefreshFitted_12000x16000", ">= 20")
ratio("batch through the safe writer / plain writes", "BM_BatchSafeWrites",
      "BM_BatchPlainWrites", "<= 1.1")
ratio("window Save batch / cli batch, same scan and settings", "BM_GuiSaveBatch",
      "BM_CliSaveBatch", "<= 1.2")
ratio("window Save batch / core batch", "BM_GuiSaveBatch", "BM_CoreSaveBatch", "<= 1.2")
