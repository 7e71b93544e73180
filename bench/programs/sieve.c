// The primes below 2 million, with an array of flags.
#include <stdio.h>
#include <stdlib.h>

int main(void) {
    long limit = 2000000, count = 0;
    char* composite = calloc((size_t)limit, 1);
    for (long n = 2; n < limit; n++) {
        if (!composite[n]) {
            count++;
            for (long m = n * n; m < limit; m += n) composite[m] = 1;
        }
    }
    printf("%ld\n", count);
    free(composite);
    return 0;
}
