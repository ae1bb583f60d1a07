// Recursive midpoint subdivision of a pyramid into a Sierpinski tetrahedron.
#ifndef FACETOR_SUBDIVISION_H
#define FACETOR_SUBDIVISION_H

#include <cstdint>

#include "geometry.h"

// Pyramids counted so far, subdividing calls and leaves alike.
extern int16_t num;
// The leaf pyramid being handed to write_dxf_faces.
extern PIRAMID kk;

// c = the midpoint of a and b: the sum rounded to single precision, then halved.
void midpoint(const POINT a, const POINT b, POINT c);
// a = b, coordinate for coordinate.
void copypoint(POINT a, const POINT b);
// Splits p into its four half-size corner pyramids, level times over, depth
// first, and writes every pyramid of the last step through write_dxf_faces.
// Prints one "." per subdividing call.
void calc_piramid(const PIRAMID p, int level);
// The same leaves, made the same way and in the same order, each handed to
// leaf: no dot, no count, nothing written.
void each_leaf(const PIRAMID p, int level, void (*leaf)(const PIRAMID));

#endif
