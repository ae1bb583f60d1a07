// facetor's files as dxflib, a DXF reader written by others, reads them.
#include <gtest/gtest.h>

#include <dl_creationadapter.h>
#include <dl_dxf.h>

#include <array>
#include <string>
#include <vector>

#include "process.h"

struct FACE {
    std::array<double, 3> corner[4]; // DXF X, Y, Z
};

// Collects the 3DFACEs and counts every other entity dxflib reports.
class Collector : public DL_CreationAdapter {
public:
    std::vector<FACE> faces;
    int others = 0;

    void add3dFace(const DL_3dFaceData &d) override
    {
        FACE f;
        for (int i = 0; i < 4; i++)
            f.corner[i] = {d.x[i], d.y[i], d.z[i]};
        faces.push_back(f);
    }
    void addPoint(const DL_PointData &) override { others++; }
    void addLine(const DL_LineData &) override { others++; }
    void addPolyline(const DL_PolylineData &) override { others++; }
    void addTrace(const DL_TraceData &) override { others++; }
    void addSolid(const DL_SolidData &) override { others++; }
    void addCircle(const DL_CircleData &) override { others++; }
    void addArc(const DL_ArcData &) override { others++; }
    void addText(const DL_TextData &) override { others++; }
    void addInsert(const DL_InsertData &) override { others++; }
};

TEST(Dxflib, ReadsEveryLevel)
{
    const std::string dir = make_dir();
    ASSERT_FALSE(dir.empty());
    for (int level = 1; level <= 7; level++) {
        SCOPED_TRACE(level);
        const std::string path = dir + "/level" + std::to_string(level) + ".dxf";
        ASSERT_EQ(run(FACETOR, {path, std::to_string(level)}).status, 0);

        Collector c;
        DL_Dxf reader;
        ASSERT_TRUE(reader.in(path, &c)) << "dxflib could not open " << path;
        EXPECT_EQ(c.others, 0);
        ASSERT_EQ(static_cast<long>(c.faces.size()), 4L << (2 * level));

        // Every corner within the base pyramid's box, in DXF axes: X is the
        // model's z (within +-43.3), Y its x (-25 to 50), Z its y (0 to 75).
        const double lo[3] = {-43.3 - 1e-5, -25.0, 0.0}, hi[3] = {43.3 + 1e-5, 50.0, 75.0};
        int outside = 0;
        for (const FACE &f : c.faces)
            for (const auto &p : f.corner)
                for (int a = 0; a < 3; a++)
                    outside += p[a] < lo[a] || p[a] > hi[a];
        EXPECT_EQ(outside, 0);

        if (level == 1) {
            // The first face: vertices 0, 1, 2 and 2 again of the corner-0 pyramid.
            const double want[4][3] = {
                {0.0, 50.0, 0.0}, {-21.65, 12.5, 0.0}, {21.65, 12.5, 0.0}, {21.65, 12.5, 0.0}};
            for (int i = 0; i < 4; i++)
                for (int a = 0; a < 3; a++)
                    EXPECT_DOUBLE_EQ(c.faces[0].corner[i][a], want[i][a]) << "corner " << i;
        }
    }
    remove_dir(dir);
}
