// What a run makes: the file's form, and the model's size and overlap.
//
// Every form holds the same faces, four triangles for each leaf pyramid.
// DXF, STL and 3MF have the model's apex up their Z axis (DXF X, Y, Z are
// the pyramid's z, x, y); OBJ and glTF have it up their Y axis (their X, Y,
// Z are the DXF's X, Z and -Y). Lengths are millimetres, in glTF metres.
#ifndef FACETOR_MODEL_H
#define FACETOR_MODEL_H

#include "geometry.h"

enum FORM { FORM_DXF, FORM_STL, FORM_OBJ, FORM_GLB, FORM_3MF, FORMS };

// The form a --format word names, in any case ("stl", "STL"), or FORMS for
// a word that names none.
FORM form_named(const char *word);
// The form OUTPUT's extension says, in any case: .stl, .obj, .glb or .3mf;
// DXF for every other name. The extension is what follows the last dot of
// the name's last part (after its last / or \), trailing dots and blanks
// left aside; a dot that only leading dots come before starts no
// extension, so ".stl" is a file named ".stl", a DXF.
FORM form_of_name(const char *name);

// The longest extent of the exact model, and of a model grown, that a run
// may ask for, in millimetres.
#define MODEL_SIZE_MIN 1.0
#define MODEL_SIZE_MAX 1000000.0
#define MODEL_OVERLAP_MAX 1000000.0

// The run's choice: the form, the level (the face count every header
// states), the base pyramid, the exact model's longest extent in mm (0: the
// base's own numbers) and how far each leaf's corners move out from its
// centre, in mm of the sized model. Until it is called: DXF, the base's own
// numbers.
void choose_model(FORM form, int level, const PIRAMID base, double size, double overlap);
FORM model_form();
int model_level();
// Whether every leaf is written with the subdivision's own numbers.
bool model_is_exact();
// A leaf as it is written: leaf sized, and each corner moved out from the
// leaf's centre by the overlap.
void shape_leaf(const PIRAMID leaf, PIRAMID out);
// The leaf as it is written: leaf itself where the model is exact,
// otherwise leaf shaped into room.
inline const POINT *as_written(const PIRAMID leaf, PIRAMID room)
{
    if (model_is_exact())
        return leaf;
    shape_leaf(leaf, room);
    return room;
}
// Hands every leaf of the model, as written, to use, in the subdivision's order
// and with its arithmetic, without a dot or a count.
void each_shaped_leaf(void (*use)(const PIRAMID leaf));

// The square root of x, for x of 0 or more (0 for anything else): the C
// library's own sqrt is in a library of its own on some hosts (libm),
// which facetor does without.
double square_root(double x);

#endif
