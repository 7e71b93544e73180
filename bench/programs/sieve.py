def main():
    limit = 2000000
    composite = []
    i = 0
    while i < limit:
        composite.append(False)
        i = i + 1
    count = 0
    n = 2
    while n < limit:
        if not composite[n]:
            count = count + 1
            m = n * n
            while m < limit:
                composite[m] = True
                m = m + n
        n = n + 1
    print(count)

main()
