#include "subdivision.h"

#include "console.h"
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

// The six edges, in the order their midpoints are made, and which of them
// joins vertex k to vertex i.
static const int edge[6][2] = {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}};
static const int joining[4][4] = {
    {-1, 0, 2, 3},
    {0, -1, 1, 4},
    {2, 1, -1, 5},
    {3, 4, 5, -1},
};

// The four corner pyramids of p: corner pyramid k is p shrunk by half
// towards its vertex k. It keeps vertex k and takes the midpoints of the
// edges from k to the others, in p's vertex order. The octahedron left in
// the middle is dropped.
static void split(const PIRAMID p, PIRAMID corner[4])
{
    POINT q[6];
    UNROLL(6)
    for (int e = 0; e < 6; e++)
        midpoint(p[edge[e][0]], p[edge[e][1]], q[e]);
    UNROLL(4)
    for (int k = 0; k < 4; k++) {
        UNROLL(4)
        for (int i = 0; i < 4; i++)
            copypoint(corner[k][i], i == k ? p[k] : q[joining[k][i]]);
    }
}

void calc_piramid(const PIRAMID p, int level)
{
    if (level > 0) {
        say(".");
        PIRAMID corner[4];
        split(p, corner);
        for (int k = 0; k < 4; k++)
            calc_piramid(corner[k], level - 1);
    } else {
        for (int i = 0; i < 4; i++)
            copypoint(kk[i], p[i]);
        write_dxf_faces();
    }
    num++;
}

void each_leaf(const PIRAMID p, int level, void (*leaf)(const PIRAMID))
{
    if (level <= 0) {
        leaf(p);
        return;
    }
    PIRAMID corner[4];
    split(p, corner);
    for (int k = 0; k < 4; k++)
        each_leaf(corner[k], level - 1, leaf);
}
