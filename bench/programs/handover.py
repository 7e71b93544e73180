# Two coroutines hand the turn to each other 100000 times.
count = 0


def worker(n):
    global count
    for _ in range(n):
        count += 1
        yield


def main():
    tasks = [worker(50000), worker(50000)]
    while tasks:
        for t in list(tasks):
            try:
                next(t)
            except StopIteration:
                tasks.remove(t)
    print(count)


main()
