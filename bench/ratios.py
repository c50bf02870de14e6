"""Prints the median of every benchmark and the ratios the project has targets for."""
import json
import sys

medians = {}
for path in sys.argv[1:]:
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("aggregate_name", "median") == "median" or b.get("run_type") == "iteration":
                name = b.get("run_name", b["name"]).split("/")[0]
                if b.get("aggregate_name") == "median" or name not in medians:
                    medians[name] = b

for name, b in sorted(medians.items()):
    extra = ", ".join(f"{k}={v:.4g}" for k, v in b.items()
                      if k not in ("name", "run_name", "run_type", "repetitions", "repetition_index",
                                   "threads", "iterations", "real_time", "cpu_time", "time_unit",
                                   "aggregate_name", "aggregate_unit", "family_index",
                                   "per_family_instance_index") and isinstance(v, (int, float)))
    print(f"{name:45s} {b['real_time']:12.3f} {b['time_unit']}  {extra}")

def ratio(label, a, b, target):
    if a in medians and b in medians:
        r = medians[a]["real_time"] / medians[b]["real_time"]
        print(f"{label}: {r:.3f} (target {target})")

print()
ratio("batch / imread", "BM_Batch", "BM_Imread", "<= 0.75")
ratio("straighten+save / warpAffine+imwrite", "BM_StraightenAndSave", "BM_WarpAffineAndImwrite", "<= 1.3")
ratio("full rotation / stage-1 view", "BM_FullRotation", "BM_StraightenedView", ">= 20")
