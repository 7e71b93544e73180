def main():
    n = 1000000
    xs = []
    x = 12345
    i = 0
    while i < n:
        x = (x * 1103515245 + 12345) % 2147483648
        xs.append(x)
        i = i + 1
    s = sorted(xs)
    print(s[0])
    print(s[n // 2])
    print(s[n - 1])

main()
