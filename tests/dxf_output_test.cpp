// The DXF writer on its own: coordinate text against values written out by
// hand and against the exact decimal value of every float of the model's
// range, the "%f" a DXF reader of facetor's files is promised; pyramids of
// any coordinates written through it; and a close that fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "console.h"
#include "dxf_output.h"
#include "output_file.h"
#include "subdivision.h"

// Nothing here is meant to reach the usage text.
void print_usage(int status)
{
    ADD_FAILURE() << "print_usage(" << status << ")";
    exit(status);
}

void say(const char *text) { fputs(text, stdout); }

void flush_console() { fflush(stdout); }

void print_error(const char *name, const char *reason) { fprintf(stderr, "print_error(%s, %s)\n", name, reason); }

char *quote_name(const char *name, char *out, size_t size)
{
    snprintf(out, size, "%s", name);
    return out;
}

// How the writer ends a failed run: what failed, the name and the errno it
// passes on.
void fail(FAILURE what, const char *name, int err)
{
    static const char *const names[] = {"BAD_COMMAND_LINE", "CANNOT_OPEN", "CANNOT_WRITE"};
    fprintf(stderr, "fail(%s, %s, %s)\n", names[what], name, strerror(err));
    exit(1);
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
        // The extremes: the longest text there is, and the smallest values.
        {FLT_MAX, "340282346638528859811704183484516925440.000000"},
        {-FLT_MAX, "-340282346638528859811704183484516925440.000000"},
        {FLT_TRUE_MIN, "0.000000"},
        {-0.0f, "-0.000000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatted(c.v), c.want);
}

TEST(FormatValue, WritesWhatTheCLibrarysFWritesForAnyFloat)
{
    // Beyond the model's range, against the C library's own "%f": the
    // values that are not numbers, whose letters "%F" would capitalise,
    // the largest whole numbers, and the smallest values.
    struct {
        const char *why;
        float v;
    } cases[] = {
        {"infinity", INFINITY},
        {"minus infinity", -INFINITY},
        {"not a number", NAN},
        {"not a number, its sign set", -NAN},
        {"2^24, the last float with a unit in its last place", 16777216.0f},
        {"2^24 + 2", 16777218.0f},
        {"10^10, exactly", 1e10f},
        {"2^100", 1267650600228229401496703205376.0f},
        {"the smallest normal float", FLT_MIN},
        {"half a millionth, below it as a float", 5e-7f},
        {"a little over half a millionth", 5.0000006e-7f},
        {"minus a little over half a millionth", -5.0000006e-7f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(formatted(c.v), printf_f(c.v));
    }
}

// "%f" of v worked out exactly, for |v| below 2^20: v is m * 2^e with an
// integer m below 2^24, so v * 10^6 is m * 10^6 (below 2^44) shifted by e,
// rounded to a whole number of millionths, half way cases to even.
static std::string exact_f(float v)
{
    int exp;
    const double m = std::frexp(std::fabs(static_cast<double>(v)), &exp) * 16777216.0;
    const uint64_t scaled = static_cast<uint64_t>(m) * 1000000u;
    const int shift = 24 - exp; // v * 10^6 = scaled / 2^shift
    uint64_t q = 0; // below half a millionth, for a shift of 64 or more
    if (shift < 64) {
        q = scaled >> shift;
        const uint64_t rest = scaled - (q << shift), half = uint64_t{1} << (shift - 1);
        q += rest > half || (rest == half && q % 2 == 1);
    }
    char frac[8];
    snprintf(frac, sizeof frac, "%06u", static_cast<unsigned>(q % 1000000u));
    std::string text = std::signbit(v) ? "-" : "";
    text += std::to_string(q / 1000000u);
    text += '.';
    text += frac;
    return text;
}

TEST(FormatValue, WritesEveryFloatOfTheModelsRangeExactly)
{
    // Every coordinate of a facetor model lies within 0 to 75 in magnitude;
    // every float from 0 to 128 of either sign is checked in steps of 997
    // units in the last place, against its exact decimal value.
    const float top = 128.0f;
    uint32_t end;
    memcpy(&end, &top, sizeof end);
    int mismatches = 0;
    for (uint32_t bits = 0; bits <= end && mismatches < 10; bits += 997) {
        for (uint32_t sign : {0u, 0x80000000u}) {
            float v;
            uint32_t b = bits | sign;
            memcpy(&v, &b, sizeof v);
            const std::string want = exact_f(v);
            if (formatted(v) != want) {
                ADD_FAILURE() << "bits 0x" << std::hex << b << ": " << formatted(v) << " != " << want;
                mismatches++;
            }
        }
    }
}

static const std::string header = "  0\r\nSECTION\r\n  2\r\nENTITIES\r\n  0\r\n";
static const std::string trailer = "ENDSEC\r\n  0\r\nEOF\r\n";

// The text of the pyramid in kk as the Parts of a 3DFACE spell it out: the
// faces (0,1,2,2), (0,1,3,3), (0,2,3,3), (1,2,3,3), each corner j as group
// 10 + j with the z, 20 + j with the x, 30 + j with the y, by printf.
static std::string leaf_text()
{
    static const int faces[4][4] = {{0, 1, 2, 2}, {0, 1, 3, 3}, {0, 2, 3, 3}, {1, 2, 3, 3}};
    std::string text;
    for (const int *f : faces) {
        text += "3DFACE\r\n";
        for (int j = 0; j < 4; j++) {
            const float *v = kk[f[j]];
            const float xyz[3] = {v[2], v[0], v[1]};
            for (int axis = 0; axis < 3; axis++) {
                text += ' ';
                text += std::to_string(10 * (axis + 1) + j);
                text += "\r\n";
                text += printf_f(xyz[axis]);
                text += "\r\n";
            }
        }
        text += "  0\r\n";
    }
    return text;
}

// A scratch file for the writer, removed when the test ends.
class Written : public testing::Test {
protected:
    void SetUp() override
    {
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    void TearDown() override { unlink(path); }
    std::string contents()
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream got;
        got << in.rdbuf();
        return got.str();
    }
    char path[32] = "/tmp/facetor-dxf-XXXXXX";
};

static float random_value(uint32_t &seed, float scale)
{
    seed = seed * 1103515245u + 12345u;
    return (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * scale;
}

TEST_F(Written, AnyPyramidAsPrintfWouldWriteIt)
{
    // Far more distinct values than facetor's own model has, of every
    // length from "0.000000" to the 46 characters of -3e38: the writer must
    // not depend on meeting only a few short values.
    std::string want = header;
    open_dxf(path);
    uint32_t seed = 12345;
    for (int leaf = 0; leaf < 2000; leaf++) {
        const float scale = std::pow(10.0f, static_cast<float>(leaf % 39));
        for (auto &vertex : kk)
            for (float &c : vertex)
                c = leaf % 40 == 39 ? random_value(seed, 2.0f) * FLT_MAX : random_value(seed, scale);
        write_dxf_faces();
        want += leaf_text();
    }
    close_dxf();
    want += trailer;
    const std::string got = contents();
    EXPECT_TRUE(got == want) << "sizes " << got.size() << " and " << want.size();
}

TEST_F(Written, ValuesMetAgainPastWhatTheCacheHolds)
{
    // The writer keeps the text of the first values it meets, up to a
    // limit: 3000 distinct values, met three times over in three orders,
    // must each be written right every time, whether the writer kept their
    // text or not. Zero and minus zero come late, after many others.
    std::vector<float> pool;
    for (int i = 0; i < 3000; i++)
        pool.push_back(static_cast<float>(i) * 0.37f - 500.0f + 0.001f);
    pool[2000] = 0.0f;
    pool[2600] = -0.0f;
    std::vector<size_t> order;
    for (size_t i = 0; i < pool.size(); i++)
        order.push_back(i);
    for (size_t i = pool.size(); i-- > 0;)
        order.push_back(i);
    for (size_t i = 0; i < pool.size(); i++)
        order.push_back(i * 7 % pool.size());
    std::string want = header;
    open_dxf(path);
    for (size_t at = 0; at < order.size();) {
        for (auto &vertex : kk)
            for (float &c : vertex)
                c = pool[order[at++ % order.size()]];
        write_dxf_faces();
        want += leaf_text();
    }
    close_dxf();
    want += trailer;
    const std::string got = contents();
    EXPECT_TRUE(got == want) << "sizes " << got.size() << " and " << want.size();
}

// The smallest float whose text has n more digits than "0.000000".
static float with_extra_digits(size_t n)
{
    float v = n == 0 ? 0.0f : std::pow(10.0f, static_cast<float>(n));
    while (printf_f(v).size() > 8 + n)
        v = std::nextafter(v, 0.0f);
    while (printf_f(v).size() < 8 + n)
        v = std::nextafter(v, INFINITY);
    return v;
}

// Every coordinate of kk set to v.
static void fill_kk(float v)
{
    for (auto &vertex : kk)
        for (float &c : vertex)
            c = v;
}

TEST_F(Written, LeavesOfTheLongestValuesAtTheEndOfTheBuffer)
{
    // A leaf of the longest values, started at every place from a little
    // more than its own length before the end of the buffer to 150 bytes
    // into that length, where the writer must decide to flush before it,
    // then at every 16th place up to the end: all of it must reach the file,
    // and (under AddressSanitizer) nothing may be written past the buffer.
    // Leaves of zeros come before it, the last of them made longer by a few
    // digits to put it exactly where it belongs.
    fill_kk(-3.0e38f);
    const std::string longest = leaf_text();
    fill_kk(0.0f);
    const std::string zero = leaf_text();
    const size_t zeros = zero.size();
    const size_t first = DXF_BUFFER - longest.size() - 150, step_from = DXF_BUFFER - longest.size() + 150;
    for (size_t start = first; start <= DXF_BUFFER; start += start < step_from ? 1 : 16) {
        SCOPED_TRACE(start);
        std::string want = header;
        open_dxf(path);
        fill_kk(0.0f);
        while (want.size() + 2 * zeros + 6 <= start) {
            write_dxf_faces();
            want += zero;
        }
        // The last leaf before it is made longer by digits: each digit of a
        // coordinate of vertex 3 adds 6 bytes, of vertex 2 adds 4 and of
        // vertex 0 adds 3, as often as the vertex is a corner.
        const size_t more = start - want.size() - zeros;
        bool found = false;
        for (size_t a = 0; a <= 38 && !found; a++)
            for (size_t b = 0; b <= 38 && !found; b++) {
                if (3 * a + 4 * b > more || (more - 3 * a - 4 * b) % 6 != 0)
                    continue;
                size_t six = (more - 3 * a - 4 * b) / 6;
                if (six > 3 * 38)
                    continue;
                kk[0][0] = with_extra_digits(a);
                kk[2][0] = with_extra_digits(b);
                for (float &c : kk[3]) {
                    c = with_extra_digits(std::min<size_t>(six, 38));
                    six -= std::min<size_t>(six, 38);
                }
                found = true;
            }
        ASSERT_TRUE(found) << more << " more bytes";
        write_dxf_faces();
        want += leaf_text();
        ASSERT_EQ(want.size(), start);
        fill_kk(-3.0e38f);
        write_dxf_faces();
        want += longest;
        close_dxf();
        want += trailer;
        const std::string got = contents();
        ASSERT_TRUE(got == want) << "sizes " << got.size() << " and " << want.size();
    }
}

#if defined(__GLIBC__)
// A stream that takes every byte but fails when it is closed, as a file on a
// network file system or over a quota can.
static ssize_t take_all(void *, const char *, size_t n) { return static_cast<ssize_t>(n); }
static int fail_close(void *)
{
    errno = EIO;
    return -1;
}

// A whole file, header, one leaf and trailer, into such a stream.
static void write_to_failing_close()
{
    open_dxf("/dev/null");
    fclose(dxf);
    cookie_io_functions_t io = {nullptr, take_all, nullptr, fail_close};
    dxf = fopencookie(nullptr, "w", io);
    write_dxf_faces();
    close_dxf();
    exit(0);
}

TEST(CloseDxf, AFailedCloseIsAWriteFailure)
{
    EXPECT_EXIT(write_to_failing_close(), testing::ExitedWithCode(1),
                "fail\\(CANNOT_WRITE, /dev/null, Input/output error\\)");
}
#endif
