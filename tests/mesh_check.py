"""facetor's STL, OBJ, glTF and 3MF against its DXF, read by readers of
this test's own: ezdxf for the DXF, struct, json, zipfile and ElementTree
for the others.

    mesh_check.py FACETOR

For a model as it is (level 2) and one sized and grown for printing (level
3, --size=120 --overlap=1), every form must hold the DXF's faces of the same
run in the same order: each triangle's corners those of its 3DFACE, within
float precision, once the form's unit and axes are undone; each triangle
turning counter-clockwise seen from outside its pyramid; each pyramid's
four corners stored once in OBJ, glTF and 3MF. The DXF itself must have the
size asked for, and the grown model's corners must lie 1 mm out from the
exact model's, away from each pyramid's centre. Exits 77 (skipped) when
ezdxf is not installed.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import xml.etree.ElementTree as ET

try:
    import ezdxf
except ImportError:
    print("SKIPPED: ezdxf is not installed (Debian package python3-ezdxf)")
    sys.exit(77)

TOLERANCE = 2e-5  # mm: six decimals of "%f", float rounding of 120 mm
problems = []


def problem(text):
    if len(problems) < 40:
        print("  " + text)
    problems.append(text)


def sub(a, b):
    return [a[i] - b[i] for i in range(3)]


def cross(u, v):
    return [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]


def dot(u, v):
    return sum(u[i] * v[i] for i in range(3))


def near(a, b, tolerance=TOLERANCE):
    return all(abs(a[i] - b[i]) <= tolerance for i in range(3))


def dxf_faces(path):
    """The 3DFACEs' first three corners, in the file's order."""
    faces = []
    for e in ezdxf.readfile(path).modelspace():
        if e.dxftype() == "3DFACE":
            faces.append([tuple(e.dxf.vtx0), tuple(e.dxf.vtx1), tuple(e.dxf.vtx2)])
    return faces


def pyramids(faces):
    """Each pyramid's four corners, in the order its faces first name them."""
    out = []
    for p in range(len(faces) // 4):
        corners = []
        for face in faces[4 * p:4 * p + 4]:
            for c in face:
                if not any(near(c, k, 1e-9) for k in corners):
                    corners.append(c)
        out.append(corners)
    return out


# The Y-up forms' axes: their X, Y, Z are the DXF's X, Z and -Y.
def from_y_up(c, unit=1.0):
    return (c[0] * unit, -c[2] * unit, c[1] * unit)


def read_stl(path):
    data = open(path, "rb").read()
    if data[:5] == b"solid":
        problem("the STL's header begins with 'solid', as a text STL does")
    (count,) = struct.unpack_from("<I", data, 80)
    if len(data) != 84 + 50 * count:
        problem(f"the STL is {len(data)} bytes, not 84 + 50 x {count}")
    triangles = []
    for t in range(count):
        v = struct.unpack_from("<12fH", data, 84 + 50 * t)
        corners = [v[3:6], v[6:9], v[9:12]]
        n = cross(sub(corners[1], corners[0]), sub(corners[2], corners[0]))
        length = dot(n, n) ** 0.5
        if abs(dot(v[0:3], v[0:3]) - 1) > 1e-5 or dot(v[0:3], n) < 0.9999 * length:
            problem(f"STL triangle {t}: normal {v[0:3]} is not the unit normal of its corners")
        if v[12] != 0:
            problem(f"STL triangle {t}: attribute word {v[12]}")
        triangles.append(corners)
    return triangles, None


def read_obj(path):
    vertices, triangles, indices = [], [], []
    for line in open(path, encoding="ascii"):
        word = line.split()
        if not word or word[0] == "#":
            continue
        if word[0] == "v":
            vertices.append(from_y_up([float(x) for x in word[1:4]]))
        elif word[0] == "f":
            indices.append([int(x) - 1 for x in word[1:4]])
        else:
            problem(f"OBJ line {line!r}")
    for face in indices:
        triangles.append([vertices[i] for i in face])
    return triangles, (len(vertices), indices)


def read_glb(path):
    data = open(path, "rb").read()
    magic, version, length = struct.unpack_from("<4sII", data, 0)
    if magic != b"glTF" or version != 2 or length != len(data):
        problem(f"glb header {magic} {version} {length} for {len(data)} bytes")
    json_length, json_type = struct.unpack_from("<I4s", data, 12)
    gltf = json.loads(data[20:20 + json_length])
    at = 20 + json_length
    bin_length, bin_type = struct.unpack_from("<I4s", data, at)
    if json_type != b"JSON" or bin_type != b"BIN\0" or at + 8 + bin_length != len(data):
        problem("glb chunks out of place")
    binary = data[at + 8:]
    primitive = gltf["meshes"][0]["primitives"][0]
    position = gltf["accessors"][primitive["attributes"]["POSITION"]]
    index = gltf["accessors"][primitive["indices"]]

    def view(accessor):
        v = gltf["bufferViews"][accessor["bufferView"]]
        return v.get("byteOffset", 0) + accessor.get("byteOffset", 0)

    count = position["count"]
    points = [struct.unpack_from("<3f", binary, view(position) + 12 * i) for i in range(count)]
    for axis in range(3):
        low, high = min(p[axis] for p in points), max(p[axis] for p in points)
        if position["min"][axis] != low or position["max"][axis] != high:
            problem(f"glTF bounds on axis {axis}: {position['min'][axis]}..{position['max'][axis]}, data {low}..{high}")
    form = {5123: "<H", 5125: "<I"}[index["componentType"]]
    size = struct.calcsize(form)
    flat = [struct.unpack_from(form, binary, view(index) + size * i)[0] for i in range(index["count"])]
    indices = [flat[i:i + 3] for i in range(0, len(flat), 3)]
    vertices = [from_y_up(p, 1000.0) for p in points]
    return [[vertices[i] for i in face] for face in indices], (count, indices)


def read_3mf(path):
    z = zipfile.ZipFile(path)
    if z.testzip() is not None:
        problem(f"3MF part {z.testzip()} fails its CRC")
    # Read as a reader that streams the zip reads it, from its first byte
    # on: each local header, then the part's bytes, whose length only that
    # header can give for a stored part (no end of it can be told from its
    # bytes), then the next header, up to the central directory. Each must
    # say what the central directory says.
    data = open(path, "rb").read()
    at = 0
    for info in z.infolist():
        sig, _, flags, method, _, _, crc, csize, usize, name_len, extra_len = struct.unpack_from("<IHHHHHIIIHH", data, at)
        start = at + 30 + name_len + extra_len
        if sig != 0x04034B50 or at != info.header_offset or data[at + 30:at + 30 + name_len].decode() != info.filename:
            problem(f"3MF part {info.filename}: its local header is not where the last part ends")
            return [], None
        if method != 0:
            problem(f"3MF part {info.filename}: compressed")
        if flags & 8:
            problem(f"3MF part {info.filename}: stored with its length after it (flag bit 3), out of a streaming reader's reach")
        if (crc, csize, usize) != (info.CRC, info.compress_size, info.file_size):
            problem(f"3MF part {info.filename}: local CRC and sizes {crc} {csize} {usize}, not the directory's")
        at = start + info.compress_size
    if struct.unpack_from("<I", data, at)[0] != 0x02014B50:
        problem("3MF: the central directory does not follow the last part")
    if "3dmanufacturing-3dmodel+xml" not in z.read("[Content_Types].xml").decode():
        problem("3MF content types name no model")
    rels = ET.fromstring(z.read("_rels/.rels"))
    targets = [r.get("Target") for r in rels]
    if "/3D/3dmodel.model" not in targets:
        problem(f"3MF relationships point at {targets}")
    ns = {"m": "http://schemas.microsoft.com/3dmanufacturing/core/2015/02"}
    model = ET.fromstring(z.read("3D/3dmodel.model"))
    if model.get("unit") != "millimeter":
        problem(f"3MF unit {model.get('unit')}")
    mesh = model.find("m:resources/m:object/m:mesh", ns)
    vertices = [tuple(float(v.get(a)) for a in "xyz") for v in mesh.find("m:vertices", ns)]
    indices = [[int(t.get(a)) for a in ("v1", "v2", "v3")] for t in mesh.find("m:triangles", ns)]
    if model.find("m:build/m:item", ns) is None:
        problem("3MF builds nothing")
    return [[vertices[i] for i in face] for face in indices], (len(vertices), indices)


READERS = {"stl": read_stl, "obj": read_obj, "glb": read_glb, "3mf": read_3mf}


def compare(name, faces, triangles, shared):
    corners = pyramids(faces)
    if len(triangles) != len(faces):
        problem(f"{name}: {len(triangles)} triangles for {len(faces)} faces")
    for t, (triangle, face) in enumerate(zip(triangles, faces)):
        if not all(any(near(c, f) for c in triangle) for f in face):
            problem(f"{name} triangle {t}: {triangle} is not the DXF's {face}")
            continue
        pyramid = corners[t // 4]
        opposite = [c for c in pyramid if not any(near(c, k) for k in face)]
        n = cross(sub(triangle[1], triangle[0]), sub(triangle[2], triangle[0]))
        if len(opposite) != 1 or dot(n, sub(opposite[0], triangle[0])) >= 0:
            problem(f"{name} triangle {t} turns inward")
    if shared is not None:
        count, indices = shared
        if count != 4 * len(corners):
            problem(f"{name}: {count} corners for {len(corners)} pyramids, not four each")
        uses = [0] * count
        for face in indices:
            for i in face:
                uses[i] += 1
        if any(u != 3 for u in uses):
            problem(f"{name}: a corner not used by exactly the three faces that meet there")


def run(facetor, args):
    subprocess.run([facetor] + args, check=True, stdout=subprocess.DEVNULL)


def extent(faces):
    points = [c for f in faces for c in f]
    return max(max(p[a] for p in points) - min(p[a] for p in points) for a in range(3))


def main():
    facetor = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        for level, options, size in ((2, [], 86.6), (3, ["--size=120", "--overlap=1"], 120.0)):
            print(f"level {level} {' '.join(options)}")
            dxf = os.path.join(tmp, "model.dxf")
            run(facetor, options + [dxf, str(level)])
            faces = dxf_faces(dxf)
            if len(faces) != 4 ** (level + 1):
                problem(f"DXF: {len(faces)} faces")
            if not options and abs(extent(faces) - size) > 1e-3:
                problem(f"the model is {extent(faces)} mm, not {size}")
            for form, read in READERS.items():
                path = os.path.join(tmp, "model." + form)
                run(facetor, options + [path, str(level)])
                compare(form, faces, *read(path))
            if not options:
                continue
            # The exact model at that size, and how far the grown one reaches
            # out from it.
            run(facetor, ["--size=120", dxf, str(level)])
            exact = dxf_faces(dxf)
            if abs(extent(exact) - size) > 1e-3:
                problem(f"the exact model is {extent(exact)} mm, not {size}")
            for p, (grown, base) in enumerate(zip(pyramids(faces), pyramids(exact))):
                centre = [sum(c[a] for c in base) / 4 for a in range(3)]
                for g, b in zip(grown, base):
                    moved, out = sub(g, b), sub(b, centre)
                    length = dot(moved, moved) ** 0.5
                    if abs(length - 1.0) > 1e-4 or dot(moved, out) < 0.9999 * length * dot(out, out) ** 0.5:
                        problem(f"pyramid {p}: a corner moved by {moved}, not 1 mm away from the centre")
    print(f"{len(problems)} problems")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
