// Coordinate text against the C library's own "%f" of the value widened to
// double, the format a DXF reader of facetor's files is promised.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "dxf_output.h"

// format_value is tested alone; nothing here reaches the usage text.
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
