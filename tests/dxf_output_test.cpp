// The DXF writer on its own: coordinate text against the C library's own
// "%f" of the value widened to double, the format a DXF reader of facetor's
// files is promised, and pyramids of any coordinates written through it.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "dxf_output.h"
#include "subdivision.h"

// Nothing here is meant to reach the usage text.
void print_usage(int status)
{
    ADD_FAILURE() << "print_usage(" << status << ")";
    exit(status);
}

static std::string formatted(float v)
{
    char text[VALUE_TEXT_MAX];
    return std::string(text, format_value(v, text));
}

static std::string printf_f(float v)
{
    char text[64];
    int n = snprintf(text, sizeof text, "%f", static_cast<double>(v));
    return std::string(text, static_cast<size_t>(n));
}

TEST(FormatValue, WritesTheValuesTheDxfFileIsKnownFor)
{
    // Written out by hand: exactly six decimals, rounding to nearest and a
    // value exactly half way going to the even last digit.
    struct {
        float v;
        const char *want;
    } cases[] = {
        {0.0f, "0.000000"},
        {50.0f, "50.000000"},
        {-21.649999618530273f, "-21.650000"},
        {43.3f, "43.299999"},   // 43.29999923706055
        {-43.3f, "-43.299999"},
        {49.4140625f, "49.414062"}, // half way: to the even 2
        {0.0234375f, "0.023438"},   // half way: to the even 8
        {0.0078125f, "0.007812"},   // half way: to the even 2
        {1e-7f, "0.000000"},
        {-1e-7f, "-0.000000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatted(c.v), c.want) << printf_f(c.v);
}

TEST(FormatValue, MatchesPrintfOverTheWholeFloatRange)
{
    // The extremes, then every 4093rd bit pattern of the finite floats of
    // each sign, which visits every exponent many times over.
    for (float v : {FLT_MAX, -FLT_MAX, FLT_MIN, FLT_TRUE_MIN, -0.0f})
        EXPECT_EQ(formatted(v), printf_f(v));
    int mismatches = 0;
    for (uint32_t bits = 0; bits < 0x7F800000u && mismatches < 10; bits += 4093) {
        for (uint32_t sign : {0u, 0x80000000u}) {
            float v;
            uint32_t b = bits | sign;
            memcpy(&v, &b, sizeof v);
            std::string want = printf_f(v);
            if (formatted(v) != want) {
                ADD_FAILURE() << "bits 0x" << std::hex << b << ": " << formatted(v) << " != " << want;
                mismatches++;
            }
        }
    }
}

TEST(FormatValue, MatchesPrintfOnEveryFloatOfTheModelsRange)
{
    // Every coordinate of a facetor model lies within 0 to 75 in magnitude;
    // every float from 0 to 128 is checked in steps of 211 units in the last
    // place.
    const float top = 128.0f;
    uint32_t end;
    memcpy(&end, &top, sizeof end);
    int mismatches = 0;
    for (uint32_t bits = 0; bits <= end && mismatches < 10; bits += 211) {
        float v;
        memcpy(&v, &bits, sizeof v);
        std::string want = printf_f(v);
        if (formatted(v) != want) {
            ADD_FAILURE() << v << ": " << formatted(v) << " != " << want;
            mismatches++;
        }
    }
}

TEST(WriteDxfFaces, WritesAnyPyramidAsPrintfWouldWriteIt)
{
    // Far more distinct values than facetor's own model has, long ones among
    // them: the writer must not depend on meeting only a few short values.
    char path[] = "/tmp/facetor-dxf-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);

    std::string want = "  0\r\nSECTION\r\n  2\r\nENTITIES\r\n  0\r\n";
    auto group = [&want](int code) { want += " " + std::to_string(code) + "\r\n"; };
    auto value = [&want](float v) { want += printf_f(v) + "\r\n"; };
    static const int faces[4][4] = {{0, 1, 2, 2}, {0, 1, 3, 3}, {0, 2, 3, 3}, {1, 2, 3, 3}};

    open_dxf(path);
    uint32_t seed = 12345;
    for (int leaf = 0; leaf < 2000; leaf++) {
        for (auto &vertex : kk)
            for (float &c : vertex) {
                seed = seed * 1103515245u + 12345u;
                float scale = leaf % 10 == 0 ? 3e37f : 1000.0f;
                c = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * scale;
            }
        write_dxf_faces();
        for (const int *f : faces) {
            want += "3DFACE\r\n";
            for (int j = 0; j < 4; j++) {
                const float *v = kk[f[j]];
                group(10 + j);
                value(v[2]);
                group(20 + j);
                value(v[0]);
                group(30 + j);
                value(v[1]);
            }
            want += "  0\r\n";
        }
    }
    close_dxf();
    want += "ENDSEC\r\n  0\r\nEOF\r\n";

    std::ifstream in(path, std::ios::binary);
    std::ostringstream got;
    got << in.rdbuf();
    unlink(path);
    EXPECT_TRUE(got.str() == want) << "sizes " << got.str().size() << " and " << want.size();
}
