// A deliberately plain writer of the same DXF file as facetor, kept apart
// from it: the tests compare facetor's output with this one byte for byte,
// and the benchmark times it as the straightforward way of doing the job.
//
// It shares no code with facetor. Each group code and each value is one
// fprintf call, so every number is the C library's own "%f". A corner pyramid
// is built by the rule that defines it (vertex i of corner k is the parent's
// vertex k moved half way towards its vertex i) rather than from a table of
// edge midpoints.
//
//   plain_facetor OUTPUT LEVEL
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static FILE *out;

static float from_bits(uint32_t bits)
{
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

static void corner(const float v[3], int j)
{
    // DXF X, Y, Z are the point's z, x, y.
    fprintf(out, " 1%d\r\n", j);
    fprintf(out, "%f\r\n", static_cast<double>(v[2]));
    fprintf(out, " 2%d\r\n", j);
    fprintf(out, "%f\r\n", static_cast<double>(v[0]));
    fprintf(out, " 3%d\r\n", j);
    fprintf(out, "%f\r\n", static_cast<double>(v[1]));
}

static void leaf(const float t[4][3])
{
    static const int faces[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
    for (const int *f : faces) {
        fprintf(out, "3DFACE\r\n");
        corner(t[f[0]], 0);
        corner(t[f[1]], 1);
        corner(t[f[2]], 2);
        corner(t[f[2]], 3);
        fprintf(out, "  0\r\n");
    }
}

static void split(const float t[4][3], int level)
{
    if (level <= 0) {
        leaf(t);
        return;
    }
    for (int k = 0; k < 4; k++) {
        float c[4][3];
        for (int i = 0; i < 4; i++)
            for (int a = 0; a < 3; a++) {
                float sum = t[k][a] + t[i][a];
                c[i][a] = sum / 2.0f;
            }
        split(c, level - 1);
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: plain_facetor OUTPUT LEVEL\n");
        return 2;
    }
    out = fopen(argv[1], "wb");
    if (out == nullptr) {
        perror(argv[1]);
        return 1;
    }
    const float base[4][3] = {
        {from_bits(0x42480000), 0.0f, 0.0f},
        {from_bits(0xC1C80000), 0.0f, from_bits(0xC22D3333)},
        {from_bits(0xC1C80000), 0.0f, from_bits(0x422D3333)},
        {0.0f, from_bits(0x42960000), 0.0f},
    };
    fprintf(out, "  0\r\nSECTION\r\n  2\r\nENTITIES\r\n  0\r\n");
    split(base, atoi(argv[2]));
    fprintf(out, "ENDSEC\r\n  0\r\nEOF\r\n");
    if (fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
