def main():
    m = {}
    n = 500000
    i = 0
    while i < n:
        m[i * 7] = i
        i = i + 1
    found = 0
    i = 0
    while i < 2 * n:
        k = i * 7 // 2
        if k in m:
            found = found + m[k]
        i = i + 1
    print(found)

main()
