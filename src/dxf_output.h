// The DXF file facetor writes: one ENTITIES section of 3DFACE entities, four
// triangular faces per leaf pyramid, written while the subdivision runs.
//
//   open_dxf(name)     starts the file and writes the header
//   write_dxf_faces()  writes the four faces of the pyramid now in kk
//   close_dxf()        writes the trailer and completes the file
//
// Every line ends with CR LF on every host. The bytes are gathered in the
// file's buffer (file_stream.h) and handed, a full buffer at a time, to the
// output file, which keeps the file whole or untouched (output_file.h).
// For a run that makes another form (model.h), the three hand each step to
// that form's writer (mesh_output.h); a sized or grown model is written
// leaf by leaf as shape_leaf makes it. Failure is never
// returned: a file that cannot be created ends the run with "Cannot open
// output file." and the usage text, and one that cannot be written or
// completed with "Cannot write output file.", through fail().
#ifndef FACETOR_DXF_OUTPUT_H
#define FACETOR_DXF_OUTPUT_H

#include <cstddef>

// How many bytes the writer gathers before it hands them to the file.
enum { DXF_BUFFER = 1 << 18 };

void open_dxf(const char *filename);
void write_dxf_faces();
void close_dxf();

// Room format_value needs: "%f" of the largest float, 47 characters, and a NUL.
enum { VALUE_TEXT_MAX = 48 };
// Writes v into out as the C library's "%f" writes it once widened to double:
// an optional minus, the integer digits, a point and six decimals, a value
// half way between two results going to the even one. Returns the length,
// not counting the NUL that follows.
size_t format_value(float v, char *out);
// The "%f" text of v, as the DXF writes it, *len bytes without a NUL; valid
// until the next call.
const char *value_chars(float v, size_t *len);

#endif
