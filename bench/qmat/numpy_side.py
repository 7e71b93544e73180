#!/usr/bin/env python3
"""numpy's float32 matrix-vector product of 4096 x 4096 and dot of 10^7 on one thread (the read
bandwidth comes from bandwidth.c, whose buffer is sized by the last cache level)."""
import os
import time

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
