#!/usr/bin/env python3
"""numpy's float32 matrix-vector product of 4096 x 4096 and dot of 10^7 on one thread, and the
read bandwidth of 1, 2, 4, 8 and all threads (sums over 1 GB of int64s, out of cache)."""
import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np


def best_ms(f, n):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times) * 1000


rng = np.random.default_rng(1)
m = rng.standard_normal((4096, 4096), dtype=np.float32)
x = rng.standard_normal(4096, dtype=np.float32)
a = rng.standard_normal(10**7, dtype=np.float32)
b = rng.standard_normal(10**7, dtype=np.float32)
blas = os.path.realpath("/usr/lib/x86_64-linux-gnu/libblas.so.3")
print(f"{'numpy float32 matvec 4096x4096':28s} {best_ms(lambda: m @ x, 20):10.2f} ms  ({m.nbytes / 1e6:.0f} MB, {blas})")
print(f"{'numpy float32 dot of 10^7':28s} {best_ms(lambda: a @ b, 10):10.2f} ms")
big = np.ones(1 << 27, dtype=np.int64)
# The read bandwidth for each thread count the built products run with, then all CPUs.
for n in sorted({1, 2, 4, 8, os.cpu_count()}):
    parts = np.array_split(big, n)
    with ThreadPoolExecutor(n) as pool:
        t = best_ms(lambda: list(pool.map(np.sum, parts)), 5)
    print(f"{'read bandwidth, ' + str(n) + ' threads':28s} {big.nbytes / t / 1e6:10.2f} GB/s")
