import random

random.seed(42)
inside = 0
i = 0
while i < 5000000:
    n = random.randint(1, 1000)
    if 1 <= n <= 1000:
        inside += 1
    i += 1
print(inside)
