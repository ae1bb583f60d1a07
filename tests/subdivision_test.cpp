// The subdivision on its own: this test supplies write_dxf_faces, which
// records every leaf that calc_piramid hands over in kk, and say, which
// records the console text.
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "subdivision.h"

struct LEAF {
    float v[4][3];
};
static std::vector<LEAF> leaves;
static std::string console;

void say(const char *text) { console += text; }

void write_dxf_faces()
{
    LEAF l;
    memcpy(l.v, kk, sizeof l.v);
    leaves.push_back(l);
}

static const PIRAMID base = {
    {50.0f, 0.0f, 0.0f},
    {-25.0f, 0.0f, -43.3f},
    {-25.0f, 0.0f, 43.3f},
    {0.0f, 75.0f, 0.0f},
};

struct RUN {
    std::string dots;
    int num;
};

static RUN subdivide(const PIRAMID p, int level)
{
    leaves.clear();
    console.clear();
    num = 0;
    calc_piramid(p, level);
    return {console, num};
}

static void expect_bits(const float (&got)[3], const std::array<float, 3> &want)
{
    for (int i = 0; i < 3; i++) {
        uint32_t g, w;
        memcpy(&g, &got[i], 4);
        memcpy(&w, &want[i], 4);
        EXPECT_EQ(g, w) << "coordinate " << i << ": " << got[i] << " != " << want[i];
    }
}

TEST(Midpoint, RoundsTheSumToSinglePrecisionBeforeHalving)
{
    struct {
        float a, b, want;
        const char *why;
    } cases[] = {
        {1.0f, 3.0f, 2.0f, "plain average"},
        {50.0f, -25.0f, 12.5f, "base vertices 0 and 1"},
        // Added first, then halved: halving each of them first would lose
        // the smallest float altogether.
        {FLT_TRUE_MIN, FLT_TRUE_MIN, FLT_TRUE_MIN, "added before halving"},
        // The sum is rounded to single precision, and overflows there, even
        // though the midpoint would fit; a wider sum would not overflow.
        {3.0e38f, 3.0e38f, INFINITY, "sum rounded to single precision first"},
    };
    for (const auto &c : cases) {
        POINT a = {c.a, c.a, c.a}, b = {c.b, c.b, c.b}, m;
        midpoint(a, b, m);
        for (float v : m)
            EXPECT_EQ(v, c.want) << c.why;
    }
}

TEST(CalcPiramid, LevelOneWritesTheFourCornerPyramidsInOrder)
{
    RUN r = subdivide(base, 1);
    EXPECT_EQ(r.dots, ".");
    EXPECT_EQ(r.num, 5);
    ASSERT_EQ(leaves.size(), 4u);

    // Corner 0 first, the apex corner last. 21.65 is the float half of the
    // float 43.3, exactly 21.649999618530273.
    const float h = 21.649999618530273f;
    const std::array<float, 3> first[4] = {
        {50, 0, 0}, {12.5f, 0, -h}, {12.5f, 0, h}, {25, 37.5f, 0}};
    const std::array<float, 3> last[4] = {
        {25, 37.5f, 0}, {-12.5f, 37.5f, -h}, {-12.5f, 37.5f, h}, {0, 75, 0}};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        expect_bits(leaves[0].v[i], first[i]);
        expect_bits(leaves[3].v[i], last[i]);
    }
    // The corner-1 and corner-2 pyramids keep base vertices 1 and 2.
    expect_bits(leaves[1].v[1], {-25.0f, 0.0f, -43.3f});
    expect_bits(leaves[2].v[2], {-25.0f, 0.0f, 43.3f});
}

TEST(CalcPiramid, CountsLeavesDotsAndPyramidsAtEveryLevel)
{
    for (int level = 0; level <= 7; level++) {
        SCOPED_TRACE(level);
        RUN r = subdivide(base, level);
        long leaves_want = 1L << (2 * level);
        EXPECT_EQ(static_cast<long>(leaves.size()), leaves_want);
        EXPECT_EQ(static_cast<long>(r.dots.size()), (leaves_want - 1) / 3);
        EXPECT_EQ(r.dots.find_first_not_of('.'), std::string::npos);
        EXPECT_EQ(r.num, (4 * leaves_want - 1) / 3);
    }
}

TEST(CalcPiramid, LevelZeroOrBelowWritesThePyramidItself)
{
    for (int level : {0, -1}) {
        RUN r = subdivide(base, level);
        EXPECT_EQ(r.dots, "");
        EXPECT_EQ(r.num, 1);
        ASSERT_EQ(leaves.size(), 1u);
        EXPECT_EQ(memcmp(leaves[0].v, base, sizeof base), 0);
    }
}
