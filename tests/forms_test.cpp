// The command line's choice of form, size and overlap: which form a name
// or --format makes, told from each form's own first bytes and length (the
// faces themselves are checked by mesh_check.py and the tools makers use),
// and the values that are refused before any file is touched.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli.h"

namespace {

// The form a file is, told by what each form's own definition puts first
// and, for the binary forms, their length at this level.
std::string form_of(const std::string &bytes, int level, const std::string &dxf)
{
    const size_t faces = static_cast<size_t>(leaves(level)) * 4;
    if (bytes == dxf)
        return "dxf";
    if (bytes.size() == 84 + 50 * faces && bytes.compare(0, 5, "solid") != 0 &&
        bytes.compare(80, 4, std::string{static_cast<char>(faces & 0xFF), static_cast<char>(faces >> 8 & 0xFF), 0, 0}) == 0)
        return "stl";
    if (bytes.compare(0, 2, "# ") == 0 && bytes.find("\nv ") != std::string::npos && bytes.find("\nf ") != std::string::npos)
        return "obj";
    if (bytes.compare(0, 4, "glTF") == 0)
        return "glb";
    if (bytes.compare(0, 4, std::string("PK\3\4", 4)) == 0)
        return "3mf";
    return "unknown: " + bytes.substr(0, 20);
}

} // namespace

// The extension after the last dot of the name's last part, in any case;
// every other name is a DXF, exactly as ever.
TEST_F(Facetor, TheNamesExtensionChoosesTheFormInAnyCase)
{
    const std::string dxf = reference(1);
    ASSERT_EQ(mkdir((dir + "/dir.stl").c_str(), 0755), 0);
    struct {
        const char *name, *form;
    } cases[] = {
        {"model.stl", "stl"},
        {"model.STL", "stl"},
        {"Model.sTl", "stl"},
        {"model.obj", "obj"},
        {"model.OBJ", "obj"},
        {"model.glb", "glb"},
        {"model.Glb", "glb"},
        {"model.3mf", "3mf"},
        {"model.3MF", "3mf"},
        {"model.dxf.stl", "stl"},
        {"a..stl", "stl"},
        // Trailing dots and blanks are no part of the extension.
        {"model.stl.", "stl"},
        {"model.obj. .", "obj"},
        {"model.dxf", "dxf"},
        {"model.DXF", "dxf"},
        {"model", "dxf"},
        {"model.txt", "dxf"},
        {"model.stl.dxf", "dxf"},
        {"model.stlx", "dxf"},
        {"model.st", "dxf"},
        {"model.gltf", "dxf"},
        {"modelstl", "dxf"},
        // A name of dots and an extension alone has no stem: a hidden file of that name.
        {".stl", "dxf"},
        {".STL", "dxf"},
        {"..stl", "dxf"},
        {".dxf", "dxf"},
        {".3mf.", "dxf"},
        // The extension of the name's last part, not of a directory.
        {"dir.stl/model", "dxf"},
        {"dir.stl/.glb", "dxf"},
        {"dir.stl/model.glb", "glb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RESULT r = facetor({c.name, "1"}, in_dir(dir));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, console(1));
        EXPECT_EQ(form_of(slurp(dir + "/" + c.name), 1, dxf), c.form);
        std::remove((dir + "/" + c.name).c_str());
    }
}

// --format names the form outright, in any case, whatever the name says; of
// two, the last counts; "--" ends the options.
TEST_F(Facetor, FormatNamesTheFormWhateverTheName)
{
    const std::string dxf = reference(2);
    struct {
        std::vector<std::string> options;
        const char *name, *form;
    } cases[] = {
        {{"--format=stl"}, "out.dxf", "stl"},
        {{"--format=obj"}, "out", "obj"},
        {{"--format=glb"}, "out.stl", "glb"},
        {{"--format=3mf"}, "out.obj", "3mf"},
        {{"--format=dxf"}, "out.stl", "dxf"},
        {{"--format=DXF"}, "out.3mf", "dxf"},
        {{"--format=Stl"}, ".stl", "stl"},
        {{"--format=stl", "--format=obj"}, "out.glb", "obj"},
        {{"--format=glb", "--"}, "--format=stl", "glb"},
        {{"--"}, "--format=stl", "dxf"},
        {{"--overlap=0"}, "out.dxf", "dxf"},
        {{"--format=dxf", "--overlap=0.0"}, "out.glb", "dxf"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back(c.name);
        args.push_back("2");
        SCOPED_TRACE(args[0] + " " + c.name);
        RESULT r = facetor(args, in_dir(dir));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, console(2));
        EXPECT_EQ(form_of(slurp(dir + "/" + c.name), 2, dxf), c.form);
        EXPECT_EQ(others(dir, {c.name}), std::vector<std::string>{});
        std::remove((dir + "/" + c.name).c_str());
    }

    // To standard output, the file alone, and the console on standard error.
    RESULT r = facetor({"--format=stl", "/dev/stdout", "2"}, in_dir(dir));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(form_of(r.out, 2, dxf), "stl");
    EXPECT_EQ(r.err, console(2));
}

// A bad value is a usage error that says why, before any file is looked at.
TEST_F(Facetor, BadOptionValuesAreRefusedAndTouchNoFile)
{
    const std::string size = "facetor: --size must be a length in millimetres from 1 to 1000000, not ";
    const std::string overlap = "facetor: --overlap must be a length in millimetres from 0 to 1000000, not ";
    const std::string format = "facetor: --format must be dxf, stl, obj, glb or 3mf, not ";
    struct {
        std::vector<std::string> options;
        std::string err;
    } cases[] = {
        {{"--size=0"}, size + "'0'"},
        {{"--size=0.0"}, size + "'0.0'"},
        {{"--size=-120"}, size + "'-120'"},
        {{"--size=abc"}, size + "'abc'"},
        {{"--size="}, size + "''"},
        {{"--size=."}, size + "'.'"},
        {{"--size=inf"}, size + "'inf'"},
        {{"--size=nan"}, size + "'nan'"},
        {{"--size=1e3"}, size + "'1e3'"},
        {{"--size=0x10"}, size + "'0x10'"},
        {{"--size=12mm"}, size + "'12mm'"},
        {{"--size= 12"}, size + "' 12'"},
        {{"--size=0.999"}, size + "'0.999'"},
        {{"--size=1000000.5"}, size + "'1000000.5'"},
        {{"--size=99999999999999999999999"}, size + "'99999999999999999999999'"},
        {{"--size=120", "--size=0"}, size + "'0'"},
        {{"--size=0", "--help"}, size + "'0'"},
        {{"--overlap=-1"}, overlap + "'-1'"},
        {{"--overlap=-0.5"}, overlap + "'-0.5'"},
        {{"--overlap=x"}, overlap + "'x'"},
        {{"--overlap="}, overlap + "''"},
        {{"--overlap=inf"}, overlap + "'inf'"},
        {{"--overlap=NaN"}, overlap + "'NaN'"},
        {{"--overlap=1000001"}, overlap + "'1000001'"},
        {{"--format=xyz"}, format + "'xyz'"},
        {{"--format="}, format + "''"},
        {{"--format=.stl"}, format + "'.stl'"},
        {{"--format=stl "}, format + "'stl '"},
        {{"--format=gltf"}, format + "'gltf'"},
        {{"--format=stl", "--format=dwg"}, format + "'dwg'"},
        {{"--size"}, "facetor: --size takes its millimetres after '=', as --size=120, not '--size'"},
        {{"--overlap"}, "facetor: --overlap takes its millimetres after '=', as --overlap=1, not '--overlap'"},
        {{"--format"}, "facetor: --format takes its form after '=', as --format=stl, not '--format'"},
        {{"--format", "stl"}, "facetor: --format takes its form after '=', as --format=stl, not '--format'"},
        {{"--sizes=3"}, "facetor: unknown option '--sizes=3'"},
        {{"--size=120", "--bogus"}, "facetor: unknown option '--bogus'"},
    };
    const std::string target = dir + "/out.stl";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : ""));
        spit(target, "keep me");
        std::vector<std::string> args = c.options;
        args.push_back("out.stl");
        args.push_back("1");
        const int watch = inotify_init1(IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, target.c_str(), IN_OPEN), 0);
        RESULT r = facetor(args, in_dir(dir));
        char event[sizeof(struct inotify_event) + 256];
        EXPECT_LT(read(watch, event, sizeof event), 0) << "the file was opened";
        close(watch);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_EQ(r.out, banner + usage);
        EXPECT_EQ(slurp(target), "keep me");
        EXPECT_EQ(others(dir, {"out.stl"}), std::vector<std::string>{});
    }
}

// Values the options take, at their limits; --help and --version after
// settings act as alone.
TEST_F(Facetor, GoodOptionValuesMakeTheModel)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--size=1"},    {"--size=1000000"}, {"--size=120.5"},      {"--size=+120"},
        {"--size=120."}, {"--overlap=0"}, {"--overlap=1000000"}, {"--overlap=.4"},
        {"--size=500", "--size=86.6"}, // last: its file is compared below
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c;
        args.push_back("out.stl");
        args.push_back("1");
        SCOPED_TRACE(c[0]);
        RESULT r = facetor(args, in_dir(dir));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, console(1));
        EXPECT_EQ(slurp(dir + "/out.stl").size(), 84u + 50u * 16u);
    }
    // Of two sizes the last counts: the last case's file is the one of 86.6 alone.
    const std::string last = slurp(dir + "/out.stl");
    ASSERT_EQ(facetor({"--size=86.6", "out.stl", "1"}, in_dir(dir)).status, 0);
    EXPECT_TRUE(slurp(dir + "/out.stl") == last);
    ASSERT_EQ(facetor({"--size=500", "out.stl", "1"}, in_dir(dir)).status, 0);
    EXPECT_FALSE(slurp(dir + "/out.stl") == last);
    EXPECT_EQ(facetor({"--size=120", "--format=stl", "--help", "out.stl", "1"}, in_dir(dir)).out, banner + usage);
    EXPECT_EQ(facetor({"--overlap=1", "--version"}).out, "facetor " FACETOR_VERSION "\n");
}
