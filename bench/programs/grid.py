def main():
    size = 3000
    total = 0
    y = 0
    while y < size:
        x = 0
        while x < size:
            total = total + (x * y) % 7
            x = x + 1
        y = y + 1
    print(total)

main()
