// Inserting 500 thousand keys into a hash table and looking each up twice.
#include <stdio.h>
#include <stdlib.h>

struct entry {
    long key, value;
    int used;
};

static struct entry* table;
static size_t cap = 1 << 21;  // a power of two above twice the key count

static size_t slot(long key) {
    unsigned long h = (unsigned long)key * 0x9E3779B97F4A7C15ul;
    size_t i = (size_t)(h >> 43) & (cap - 1);
    while (table[i].used && table[i].key != key) i = (i + 1) & (cap - 1);
    return i;
}

int main(void) {
    table = calloc(cap, sizeof *table);
    long n = 500000, found = 0;
    for (long i = 0; i < n; i++) {
        size_t s = slot(i * 7);
        table[s].key = i * 7;
        table[s].value = i;
        table[s].used = 1;
    }
    for (long i = 0; i < 2 * n; i++) {
        size_t s = slot(i * 7 / 2);
        if (table[s].used) found += table[s].value;
    }
    printf("%ld\n", found);
    free(table);
    return 0;
}
