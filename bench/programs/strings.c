// Building texts: each line formatted into a fresh buffer.
#include <stdio.h>
#include <stdlib.h>

int main(void) {
    long total = 0;
    for (long i = 0; i < 1000000; i++) {
        char* line = malloc(64);
        total += snprintf(line, 64, "item %ld of %ld", i, i * 2);
        free(line);
    }
    printf("%ld\n", total);
    return 0;
}
