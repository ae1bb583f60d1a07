"""Renders a facetor DXF file as a shaded 3D picture.

    /usr/bin/python3 docs/render.py sierpinski.dxf sierpinski.png

Reads the 3DFACE entities with ezdxf (Debian package python3-ezdxf) and draws
them with matplotlib (python3-matplotlib): each face is lit by how squarely
it faces the light, the apex (DXF +Z) points up, and no axes are drawn.
"""
import sys

import ezdxf
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from mpl_toolkits.mplot3d import proj3d  # noqa: E402
from mpl_toolkits.mplot3d.art3d import Poly3DCollection  # noqa: E402

ELEVATION, AZIMUTH = 20, -60  # degrees, as matplotlib's view_init takes them
LIGHT = np.array([-0.3, -0.9, 0.3])  # from the front left of the view
COLOUR = np.array([0.95, 0.62, 0.22])


def triangles(path):
    doc = ezdxf.readfile(path)
    faces = doc.modelspace().query("3DFACE")
    return np.array([[f.dxf.vtx0, f.dxf.vtx1, f.dxf.vtx2] for f in faces], dtype=float)


def turn_outward(tris):
    """Orders each face's corners so that its normal points out of its
    pyramid: a pyramid is four consecutive faces, and its centre lies behind
    each of them. Returns the unit normals."""
    normals = np.cross(tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0])
    centres = np.repeat(tris.reshape(-1, 12, 3).mean(axis=1), 4, axis=0)
    inward = np.einsum("ij,ij->i", normals, centres - tris[:, 0]) > 0
    tris[inward] = tris[inward][:, [0, 2, 1]]
    normals[inward] *= -1
    return normals / np.linalg.norm(normals, axis=1, keepdims=True)


def facing_viewer(ax, tris):
    """True for the faces whose outward side is seen: their corners turn
    anticlockwise on the screen."""
    flat = tris.reshape(-1, 3)
    x, y, _ = proj3d.proj_transform(flat[:, 0], flat[:, 1], flat[:, 2], ax.get_proj())
    x, y = x.reshape(-1, 3), y.reshape(-1, 3)
    area = (x[:, 1] - x[:, 0]) * (y[:, 2] - y[:, 0]) - (x[:, 2] - x[:, 0]) * (y[:, 1] - y[:, 0])
    return area > 0


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: render.py INPUT.dxf OUTPUT.png")
    tris = triangles(sys.argv[1])
    normals = turn_outward(tris)

    fig = plt.figure(figsize=(12, 10), dpi=120)
    ax = fig.add_subplot(projection="3d")
    lo, hi = tris.reshape(-1, 3).min(axis=0), tris.reshape(-1, 3).max(axis=0)
    ax.set_xlim(lo[0], hi[0])
    ax.set_ylim(lo[1], hi[1])
    ax.set_zlim(lo[2], hi[2])
    ax.set_box_aspect(hi - lo, zoom=1.2)
    ax.view_init(elev=ELEVATION, azim=AZIMUTH)
    ax.set_axis_off()
    fig.subplots_adjust(left=0, right=1, bottom=0, top=1)
    fig.canvas.draw()  # fixes the projection facing_viewer uses

    # Faces turned away are hidden behind their own pyramid; leaving them out
    # also spares matplotlib's depth sort most of its mistakes.
    front = facing_viewer(ax, tris)
    light = LIGHT / np.linalg.norm(LIGHT)
    brightness = 0.3 + 0.7 * np.clip(normals[front] @ light, 0, 1)
    colours = brightness[:, None] * COLOUR
    ax.add_collection3d(Poly3DCollection(tris[front], facecolors=colours, edgecolors="none"))
    fig.canvas.draw()
    save_cropped(np.asarray(fig.canvas.buffer_rgba())[:, :, :3], sys.argv[2])


def save_cropped(image, path, margin=40):
    """Saves the picture cut down to the model and a white margin, on a
    canvas of at least 4:3."""
    rows, cols = np.nonzero((image < 250).any(axis=2))
    image = image[rows.min():rows.max() + 1, cols.min():cols.max() + 1]
    h, w = image.shape[:2]
    canvas_h = h + 2 * margin
    canvas_w = max(w + 2 * margin, canvas_h * 4 // 3)
    canvas = np.full((canvas_h, canvas_w, 3), 255, dtype=np.uint8)
    top, left = (canvas_h - h) // 2, (canvas_w - w) // 2
    canvas[top:top + h, left:left + w] = image
    plt.imsave(path, canvas)


if __name__ == "__main__":
    main()
