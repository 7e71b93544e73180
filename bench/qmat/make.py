#!/usr/bin/env python3
"""Writes the benchmark's inputs into a folder: a Q8_0 and a Q4_K matrix of 4096 x 4096 with
random numbers and moderate scales, x of 4096 float32s, and two vecs of 10^7 float32s."""
import os
import sys

import numpy as np

folder = sys.argv[1]
rng = np.random.default_rng(43)


def blocks(n, size, scale_at):
    b = rng.integers(0, 256, size=(n, size), dtype=np.uint8)
    for at in scale_at:
        b[:, at:at + 2] = np.frombuffer(np.full(n, 0.01, dtype="<f2").tobytes(), np.uint8).reshape(n, 2)
    return b.tobytes()


n = 4096 * 4096
with open(os.path.join(folder, "q8.bin"), "wb") as f:
    f.write(blocks(n // 32, 34, [0]))
with open(os.path.join(folder, "q4k.bin"), "wb") as f:
    f.write(blocks(n // 256, 144, [0, 2]))
rng.standard_normal(4096, dtype=np.float32).astype("<f4").tofile(os.path.join(folder, "x4096.bin"))
for name in ("a1e7.bin", "b1e7.bin"):
    rng.standard_normal(10**7, dtype=np.float32).astype("<f4").tofile(os.path.join(folder, name))
