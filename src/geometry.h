// The two shapes every part of facetor works with.
//
// A POINT is x, y, z in single precision; a PIRAMID is a tetrahedron of four
// POINTs, vertex 0 to vertex 3. In the base pyramid vertices 0 to 2 are the
// base triangle and vertex 3 is the apex; every sub-pyramid keeps its parent's
// vertex order. Both are plain arrays: copied whole, never put on the heap.
#ifndef FACETOR_GEOMETRY_H
#define FACETOR_GEOMETRY_H

typedef float POINT[3];
typedef POINT PIRAMID[4];

// The loops over a pyramid's vertices, faces and corners are unrolled, so
// that every index in them is a constant. GCC and Clang unroll a loop on
// request; other compilers choose for themselves.
#if defined(__GNUC__)
#define PRAGMA(text) _Pragma(#text)
#define UNROLL(n) PRAGMA(GCC unroll n)
#else
#define UNROLL(n)
#endif

#endif
