// The longest Collatz chain of a start below 1,000,000.
#include <stdio.h>

// Walks each start's chain down to 1, counting steps, and prints the best start with its count.
int main(void) {
    long best = 0, bestStart = 0;
    for (long start = 1; start < 1000000; start++) {
        long n = start, steps = 0;
        while (n != 1) {
            if (n % 2 == 0) {
                n = n / 2;
            } else {
                n = 3 * n + 1;
            }
            steps++;
        }
        // Strict, so the smallest start wins a tie.
        if (steps > best) {
            best = steps;
            bestStart = start;
        }
    }
    printf("%ld %ld\n", bestStart, best);
    return 0;
}
