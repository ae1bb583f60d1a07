// The mesh forms, written as the DXF is, leaf by leaf while the subdivision
// runs, through the file's buffer (file_stream.h), holding no geometry:
//
//   binary STL  an 80-byte header, the triangle count, then each triangle
//               as its unit normal, three corners and a zero attribute
//               word; millimetres, Z up
//   OBJ         each pyramid's four corners once (v lines), then its four
//               faces (f lines); millimetres, Y up
//   glTF (.glb) one mesh: the corners, four to a pyramid, as positions in
//               metres, Y up, then the faces as indices
//   3MF         a zip of three parts, stored: the content types, the
//               package's relationships and the model, in millimetres as it
//               states, Z up, each pyramid's corners once, then the faces
//
// The face count follows from the level, so every header comes first; what
// follows the pyramids (glTF's indices, 3MF's triangles) is the same pattern
// for every pyramid and is written at the close. Every face turns
// counter-clockwise seen from outside its pyramid.
//
//   open_mesh(name)     opens the file and writes its header
//   write_mesh_faces()  writes the pyramid now in kk
//   close_mesh()        writes what follows and completes the file
#ifndef FACETOR_MESH_OUTPUT_H
#define FACETOR_MESH_OUTPUT_H

void open_mesh(const char *name);
void write_mesh_faces();
void close_mesh();

#endif
