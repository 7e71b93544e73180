// The Mandelbrot set on a 600 by 400 grid over [-2, 0.5] x [-1.25, 1.25], up to 200 steps a
// point.
#include <stdio.h>

// Counts the grid points that last all 200 steps, and the steps of every point.
int main(void) {
    const int width = 600, height = 400;
    const double fw = width, fh = height;
    long inside = 0, steps = 0;
    for (int y = 0; y < height; y++) {
        double ci = y * 2.5 / fh - 1.25;
        for (int x = 0; x < width; x++) {
            double cr = x * 2.5 / fw - 2.0;
            double zr = 0.0, zi = 0.0;
            int k = 0;
            // Comparing the squared length with 4 saves a square root.
            while (k < 200 && zr * zr + zi * zi < 4.0) {
                // The new real part waits in t because zi still needs the old zr.
                double t = zr * zr - zi * zi + cr;
                zi = 2.0 * zr * zi + ci;
                zr = t;
                k++;
            }
            steps += k;
            if (k == 200) inside++;
        }
    }
    printf("%ld\n%ld\n", inside, steps);
    return 0;
}
