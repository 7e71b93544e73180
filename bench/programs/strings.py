def main():
    total = 0
    i = 0
    while i < 1000000:
        line = f"item {i} of {i * 2}"
        total = total + len(line)
        i = i + 1
    print(total)

main()
