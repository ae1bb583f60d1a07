#include "subdivision.h"

#include "dxf_output.h"

int16_t num = 0;
PIRAMID kk;

void midpoint(const POINT a, const POINT b, POINT c)
{
    for (int i = 0; i < 3; i++) {
        // Storing the sum in a float rounds it before the (exact) halving.
        c[i] = a[i] + b[i];
        c[i] = c[i] / 2.0f;
    }
}

void copypoint(POINT a, const POINT b)
{
    a[0] = b[0];
    a[1] = b[1];
    a[2] = b[2];
}

void calc_piramid(const PIRAMID p, int level)
{
    if (level > 0) {
        POINT q[6];
        PIRAMID a, b, c, d;

        say(".");

        // Midpoints of the six edges.
        midpoint(p[0], p[1], q[0]);
        midpoint(p[1], p[2], q[1]);
        midpoint(p[2], p[0], q[2]);
        midpoint(p[0], p[3], q[3]);
        midpoint(p[1], p[3], q[4]);
        midpoint(p[2], p[3], q[5]);

        // Corner pyramid k is p shrunk by half towards its vertex k; the
        // octahedron left in the middle is dropped.
        copypoint(a[0], p[0]);
        copypoint(a[1], q[0]);
        copypoint(a[2], q[2]);
        copypoint(a[3], q[3]);
        calc_piramid(a, level - 1);

        copypoint(b[0], q[0]);
        copypoint(b[1], p[1]);
        copypoint(b[2], q[1]);
        copypoint(b[3], q[4]);
        calc_piramid(b, level - 1);

        copypoint(c[0], q[2]);
        copypoint(c[1], q[1]);
        copypoint(c[2], p[2]);
        copypoint(c[3], q[5]);
        calc_piramid(c, level - 1);

        copypoint(d[0], q[3]);
        copypoint(d[1], q[4]);
        copypoint(d[2], q[5]);
        copypoint(d[3], p[3]);
        calc_piramid(d, level - 1);
    } else {
        for (int i = 0; i < 4; i++)
            copypoint(kk[i], p[i]);
        write_dxf_faces();
    }
    num++;
}
