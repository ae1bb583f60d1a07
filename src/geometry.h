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

#endif
