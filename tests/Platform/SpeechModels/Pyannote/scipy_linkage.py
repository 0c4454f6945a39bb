#!/usr/bin/env python3
"""scipy's centroid linkage and fcluster(criterion="distance") on the cases given.

Usage: scipy_linkage.py IN.json OUT.json
IN: {"cases": [{"dimension": d, "embeddings": [...row-major...], "cutoffs": [...]}]}
    (or "embeddingsFile": a path of raw little-endian float32 rows, for large cases)
OUT: {"cases": [{"linkage": [[left, right, height, size], ...], "clusters": [[label per row, from 1], ...]}]}
The embeddings are scaled to unit length first, as the speaker clustering does
before a centroid linkage over Euclidean distances.
"""
import json
import sys

import numpy as np
from scipy.cluster.hierarchy import fcluster, linkage


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)["cases"]
    out = []
    for case in cases:
        d = case["dimension"]
        if "embeddingsFile" in case:
            x = np.fromfile(case["embeddingsFile"], dtype="<f4").astype(np.float64).reshape(-1, d)
        else:
            x = np.asarray(case["embeddings"], dtype=np.float64).reshape(-1, d)
        x /= np.linalg.norm(x, axis=-1, keepdims=True)
        z = linkage(x, method="centroid", metric="euclidean")
        out.append({
            "linkage": z.tolist(),
            "clusters": [fcluster(z, t, criterion="distance").tolist() for t in case["cutoffs"]],
        })
    with open(sys.argv[2], "w") as f:
        json.dump({"cases": out}, f)


if __name__ == "__main__":
    main()
