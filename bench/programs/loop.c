// A counting loop of 100 million additions.
#include <stdio.h>

int main(void) {
    // volatile keeps the loop a loop at -O2, as the other languages run it.
    volatile long total = 0;
    for (long i = 0; i < 100000000; i++) total = total + i;
    printf("%ld\n", total);
    return 0;
}
