// Building and checking binary trees: one small allocation per node, checked through a
// function pointer as the Mivo program dispatches through a trait.
#include <stdio.h>
#include <stdlib.h>

// left and right are either both set or both null: bottomUp pairs checkBranch with two children
// and checkLeaf with none, so checkBranch can follow both without a test.
struct tree {
    long (*check)(const struct tree*);
    struct tree *left, *right;
};

static long checkLeaf(const struct tree* t) {
    (void)t;
    return 1;
}

static long checkBranch(const struct tree* t) {
    // The result is the number of nodes: depth 1 gives 1 + 1 + 1 = 3 and depth 2 gives 1 + 3 + 3 =
    // 7.
    return 1 + t->left->check(t->left) + t->right->check(t->right);
}

static struct tree* bottomUp(long depth) {
    struct tree* t = malloc(sizeof *t);
    if (depth > 0) {
        t->check = checkBranch;
        t->left = bottomUp(depth - 1);
        t->right = bottomUp(depth - 1);
    } else {
        t->check = checkLeaf;
        t->left = t->right = NULL;
    }
    return t;
}

static void freeTree(struct tree* t) {
    if (t->left) freeTree(t->left);
    if (t->right) freeTree(t->right);
    free(t);
}

static long checkOnce(long depth) {
    struct tree* t = bottomUp(depth);
    long c = t->check(t);
    freeTree(t);
    return c;
}

int main(void) {
    long maxDepth = 15, stretch = maxDepth + 1;
    printf("stretch tree of depth %ld check: %ld\n", stretch, checkOnce(stretch));
    struct tree* longLived = bottomUp(maxDepth);
    for (long depth = 4; depth <= maxDepth; depth += 2) {
        // Deeper trees get fewer rounds, so each line handles about as many nodes: depth 4 builds
        // 32768 trees of 31 nodes, depth 14 builds 32 trees of 32767.
        long iterations = 1L << (maxDepth - depth + 4), sum = 0;
        for (long i = 0; i < iterations; i++) sum += checkOnce(depth);
        printf("%ld trees of depth %ld check: %ld\n", iterations, depth, sum);
    }
    printf("long lived tree of depth %ld check: %ld\n", maxDepth, longLived->check(longLived));
    freeTree(longLived);
    return 0;
}
