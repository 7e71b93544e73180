def main():
    size = 400
    scale = float(size)
    inside = 0
    steps = 0
    for y in range(size):
        ci = y * 2.5 / scale - 1.25
        for x in range(size):
            cr = x * 2.5 / scale - 2.0
            zr = 0.0
            zi = 0.0
            n = 0
            while n < 100 and zr * zr + zi * zi <= 4.0:
                t = zr * zr - zi * zi + cr
                zi = 2.0 * zr * zi + ci
                zr = t
                n = n + 1
            steps = steps + n
            if n == 100:
                inside = inside + 1
    print(inside)
    print(steps)

main()
