// The Mandelbrot set on a 400 by 400 grid over [-2, 0.5] x [-1.25, 1.25], up to 100 steps a
// point: float arithmetic and comparisons. Prints the points that stay bounded and the steps.
#include <stdio.h>

int main(void) {
    const int size = 400;
    const double scale = size;
    long inside = 0, steps = 0;
    for (int y = 0; y < size; y++) {
        double ci = y * 2.5 / scale - 1.25;
        for (int x = 0; x < size; x++) {
            double cr = x * 2.5 / scale - 2.0;
            double zr = 0.0, zi = 0.0;
            int n = 0;
            while (n < 100 && zr * zr + zi * zi <= 4.0) {
                double t = zr * zr - zi * zi + cr;
                zi = 2.0 * zr * zi + ci;
                zr = t;
                n++;
            }
            steps += n;
            if (n == 100) inside++;
        }
    }
    printf("%ld\n%ld\n", inside, steps);
    return 0;
}
