"""facetor's files as ezdxf, a DXF library written by others, reads them.

    ezdxf_check.py FACETOR

Runs FACETOR at every level from 1 to 7 and loads each file with ezdxf: it
must load, its audit must find no errors, and its modelspace must hold
exactly 4^(level+1) 3DFACE entities and nothing else, every corner inside the
base pyramid's box. Exits 77 (skipped) when ezdxf is not installed.
"""
import os
import subprocess
import sys
import tempfile

try:
    import ezdxf
except ImportError:
    print("SKIPPED: ezdxf is not installed (Debian package python3-ezdxf)")
    sys.exit(77)

# The base pyramid's box in DXF axes: X is the model's z, Y its x, Z its y.
LO = (-43.3 - 1e-5, -25.0, 0.0)
HI = (43.3 + 1e-5, 50.0, 75.0)
FIRST_FACE = [(0.0, 50.0, 0.0), (-21.65, 12.5, 0.0), (21.65, 12.5, 0.0), (21.65, 12.5, 0.0)]


def check(facetor, level, path):
    subprocess.run([facetor, path, str(level)], check=True, stdout=subprocess.DEVNULL)
    doc = ezdxf.readfile(path)
    auditor = doc.audit()
    problems = []
    if auditor.has_errors:
        problems.append(f"audit errors: {[e.message for e in auditor.errors][:5]}")
    entities = list(doc.modelspace())
    kinds = {e.dxftype() for e in entities}
    if kinds != {"3DFACE"}:
        problems.append(f"entity types {sorted(kinds)}")
    if len(entities) != 4 ** (level + 1):
        problems.append(f"{len(entities)} entities, not {4 ** (level + 1)}")
    faces = [e for e in entities if e.dxftype() == "3DFACE"]
    outside = 0
    for e in faces:
        for v in (e.dxf.vtx0, e.dxf.vtx1, e.dxf.vtx2, e.dxf.vtx3):
            outside += any(not LO[a] <= v[a] <= HI[a] for a in range(3))
    if outside:
        problems.append(f"{outside} corners outside the base pyramid's box")
    if level == 1 and faces:
        first = faces[0]
        got = [tuple(first.dxf.get(f"vtx{i}")) for i in range(4)]
        if any(abs(g - w) > 1e-9 for gv, wv in zip(got, FIRST_FACE) for g, w in zip(gv, wv)):
            problems.append(f"first face {got}, not {FIRST_FACE}")
    return problems


def main():
    facetor = sys.argv[1]
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        for level in range(1, 8):
            problems = check(facetor, level, os.path.join(tmp, f"level{level}.dxf"))
            print(f"level {level}: {'; '.join(problems) or 'ok'}")
            failed |= bool(problems)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
