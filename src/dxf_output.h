// The DXF file facetor writes: one ENTITIES section of 3DFACE entities, four
// triangular faces per leaf pyramid, written while the subdivision runs.
//
//   open_dxf(name)     starts the file and writes the header
//   write_dxf_faces()  writes the four faces of the pyramid now in kk
//   close_dxf()        writes the trailer and completes the file
//
// Every line ends with CR LF on every host. The bytes are gathered in a
// buffer and handed, a full buffer at a time, to the output file, which
// keeps the file whole or untouched (output_file.h). Failure is never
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

#endif
