# Building and checking binary trees: one small object per node.
import sys

sys.setrecursionlimit(10000)


class Node:
    __slots__ = ("left", "right")

    def __init__(self, left, right):
        self.left = left
        self.right = right


def bottom_up(depth):
    if depth > 0:
        return Node(bottom_up(depth - 1), bottom_up(depth - 1))
    return Node(None, None)


def check(tree):
    if tree.left is not None:
        return 1 + check(tree.left) + check(tree.right)
    return 1


max_depth = 15
stretch = max_depth + 1
print(f"stretch tree of depth {stretch} check: {check(bottom_up(stretch))}")
long_lived = bottom_up(max_depth)
depth = 4
while depth <= max_depth:
    iterations = 1 << (max_depth - depth + 4)
    total = 0
    for _ in range(iterations):
        total += check(bottom_up(depth))
    print(f"{iterations} trees of depth {depth} check: {total}")
    depth += 2
print(f"long lived tree of depth {max_depth} check: {check(long_lived)}")
