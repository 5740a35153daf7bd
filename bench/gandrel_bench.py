#!/usr/bin/env python3
"""UMAP benchmark for the gandrel module (run by hand, never in CI).

For 2,000, 10,000 and 50,000 points of 64 dimensions it reports the time of fit_transform and of
transform (1,000 new points), the peak resident memory of the process, and the trustworthiness of
the embedding (scikit-learn). Every size runs in a fresh process so the memory figures do not
mix. Timings exclude turning the numpy data into lists.

Two data sets, both ten Gaussian clusters in 64 dimensions:
  manifold   (default) the clusters spread along a random 10-dimensional subspace, plus a little
             noise in all 64 directions: the low intrinsic dimension of real feature vectors;
  isotropic  full-rank noise in all 64 directions, the hardest case for any neighbour graph.

    PYTHONPATH=build/python .venv-test/bin/python bench/gandrel_bench.py [--data isotropic]

Trustworthiness compares full pairwise-distance matrices, so above --trust-max points (default
10,000) it is computed on a fixed random subsample of that many points.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

DIM = 64
CLUSTERS = 10
NEW_POINTS = 1000


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


MANIFOLD_DIM = 10


def make_data(n, seed, kind):
    import numpy as np

    shape = np.random.default_rng(1)  # the same clusters and subspace for every size
    centres = shape.normal(0.0, 4.0, size=(CLUSTERS, DIM))
    basis = shape.normal(0.0, 1.0, size=(MANIFOLD_DIM, DIM)) / np.sqrt(MANIFOLD_DIM)
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, CLUSTERS, size=n)
    if kind == "isotropic":
        return centres[labels] + rng.normal(0.0, 1.0, size=(n, DIM))
    along = rng.normal(0.0, 1.0, size=(n, MANIFOLD_DIM)) @ basis
    return centres[labels] + along + rng.normal(0.0, 0.1, size=(n, DIM))


def run_one(n, trust_max, peer, kind):
    import numpy as np
    from sklearn.manifold import trustworthiness

    data = make_data(n, n, kind)
    new = make_data(NEW_POINTS, n + 1, kind)
    rows, new_rows = data.tolist(), new.tolist()
    base_rss = rss_mib()
    result = {"n": n}

    if peer:
        import umap  # umap-learn, only as a reference point

        # compile umap-learn's numba kernels before the clock starts
        warm = umap.UMAP(n_neighbors=15, n_components=2, min_dist=0.1, n_epochs=200)
        warm.fit_transform(make_data(5000, 0, kind))
        warm.transform(make_data(100, 1, kind))
        model = umap.UMAP(n_neighbors=15, n_components=2, min_dist=0.1, n_epochs=200)
        start = time.perf_counter()
        embedding = np.asarray(model.fit_transform(data))
        result["fit_s"] = time.perf_counter() - start
        start = time.perf_counter()
        model.transform(new)
        result["transform_s"] = time.perf_counter() - start
    else:
        import gandrel

        model = gandrel.PyUMAP()
        start = time.perf_counter()
        embedding = np.asarray(model.fit_transform(rows))
        result["fit_s"] = time.perf_counter() - start
        start = time.perf_counter()
        model.transform(new_rows)
        result["transform_s"] = time.perf_counter() - start

    result["peak_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    result["rss_before_fit_mib"] = base_rss
    if n > trust_max:
        pick = np.random.default_rng(0).choice(n, trust_max, replace=False)
        high, low = data[pick], embedding[pick]
        result["trust_sample"] = trust_max
    else:
        high, low = data, embedding
        result["trust_sample"] = n
    result["trustworthiness"] = float(trustworthiness(high, low, n_neighbors=5))
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[2000, 10000, 50000])
    parser.add_argument("--trust-max", type=int, default=10000)
    parser.add_argument("--data", choices=["manifold", "isotropic"], default="manifold")
    parser.add_argument("--peer", action="store_true",
                        help="run umap-learn (installed by hand, e.g. in its own venv) instead")
    parser.add_argument("--one", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        run_one(args.one, args.trust_max, args.peer, args.data)
        return

    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", NUMBA_NUM_THREADS="1")
    name = "umap-learn" if args.peer else "gandrel"
    print(f"{name}: {args.data} data, {DIM} dimensions, {CLUSTERS} clusters, "
          f"transform of {NEW_POINTS} new points")
    print(f"{'points':>8} {'fit s':>8} {'transform s':>12} {'peak RSS MiB':>13} "
          f"{'RSS before MiB':>15} {'trustworthiness':>16}")
    results = []
    for n in args.sizes:
        cmd = [sys.executable, __file__, "--one", str(n), "--trust-max", str(args.trust_max),
               "--data", args.data]
        if args.peer:
            cmd.append("--peer")
        out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        results.append(r)
        sample = "" if r["trust_sample"] == n else f" (sample of {r['trust_sample']})"
        print(f"{n:>8} {r['fit_s']:>8.2f} {r['transform_s']:>12.3f} {r['peak_rss_mib']:>13.0f} "
              f"{r['rss_before_fit_mib']:>15.0f} {r['trustworthiness']:>16.3f}{sample}", flush=True)
    by_n = {r["n"]: r for r in results}
    if 10000 in by_n and 50000 in by_n:
        print(f"fit time 50,000 / 10,000: {by_n[50000]['fit_s'] / by_n[10000]['fit_s']:.2f}x "
              f"(n log n alone would give {5 * 1.1747:.2f}x)")


if __name__ == "__main__":
    main()
