// Nested loops over a 3000 by 3000 grid.
#include <stdio.h>

int main(void) {
    long size = 3000, sum = 0;
    for (long y = 0; y < size; y++) {
        for (long x = 0; x < size; x++) sum = sum + (x * y) % 7;
    }
    printf("%ld\n", sum);
    return 0;
}
