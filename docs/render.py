"""Renders a facetor DXF file as a shaded 3D picture.

    /usr/bin/python3 docs/render.py sierpinski.dxf sierpinski.png

Reads the 3DFACE entities with ezdxf (Debian package python3-ezdxf), draws
them with a depth buffer of its own in numpy, so that every face hides what
lies behind it, and saves the picture with matplotlib (python3-matplotlib).
Each face is lit by how squarely it faces the light, so the model's outer
faces each get a shade of their own; faces farther from the eye are drawn
darker, so what is seen through a hole reads as lying behind it. The apex
(DXF +Z) points up.
"""
import sys

import ezdxf
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

ELEVATION, AZIMUTH = 22, -40  # degrees: the eye above the base plane, and round the Z axis
LIGHT = np.array([0.35, -0.85, 0.4])  # from above, front left of the eye
COLOUR = np.array([0.95, 0.62, 0.22])
WIDTH, HEIGHT, MARGIN = 1200, 1000, 40  # pixels
AMBIENT, DEPTH_CUE = 0.3, 0.35


def triangles(path):
    doc = ezdxf.readfile(path)
    faces = doc.modelspace().query("3DFACE")
    return np.array([[f.dxf.vtx0, f.dxf.vtx1, f.dxf.vtx2] for f in faces], dtype=float)


def outward_normals(tris):
    """Unit normals pointing out of each face's pyramid: a pyramid is four
    consecutive faces, and its centre lies behind each of them."""
    normals = np.cross(tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0])
    centres = np.repeat(tris.reshape(-1, 12, 3).mean(axis=1), 4, axis=0)
    inward = np.einsum("ij,ij->i", normals, centres - tris[:, 0]) > 0
    normals[inward] *= -1
    return normals / np.linalg.norm(normals, axis=1, keepdims=True)


def project(tris):
    """Screen x and y in pixels (y down) and the depth of every corner, for
    an eye far away in the direction ELEVATION, AZIMUTH."""
    el, az = np.radians(ELEVATION), np.radians(AZIMUTH)
    eye = np.array([np.cos(el) * np.cos(az), np.cos(el) * np.sin(az), np.sin(el)])
    right = np.cross([0.0, 0.0, 1.0], eye)
    right /= np.linalg.norm(right)
    up = np.cross(eye, right)
    flat = tris.reshape(-1, 3)
    x, y, depth = flat @ right, flat @ up, -(flat @ eye)
    scale = min((WIDTH - 2 * MARGIN) / np.ptp(x), (HEIGHT - 2 * MARGIN) / np.ptp(y))
    px = (x - x.min()) * scale + (WIDTH - np.ptp(x) * scale) / 2
    py = (y.max() - y) * scale + (HEIGHT - np.ptp(y) * scale) / 2
    return px.reshape(-1, 3), py.reshape(-1, 3), depth.reshape(-1, 3), eye


def rasterise(px, py, depth, shades):
    """Fills each triangle's pixels with its shade wherever it is nearer
    than what was drawn there before."""
    image = np.ones((HEIGHT, WIDTH, 3))
    nearest = np.full((HEIGHT, WIDTH), np.inf)
    for (x0, x1, x2), (y0, y1, y2), (d0, d1, d2), shade in zip(px, py, depth, shades):
        area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0)
        if abs(area) < 1e-9:
            continue
        left, right = int(max(min(x0, x1, x2), 0)), int(min(max(x0, x1, x2) + 1, WIDTH))
        top, bottom = int(max(min(y0, y1, y2), 0)), int(min(max(y0, y1, y2) + 1, HEIGHT))
        gx, gy = np.meshgrid(np.arange(left, right) + 0.5, np.arange(top, bottom) + 0.5)
        # Barycentric weights of each pixel centre.
        w1 = ((gx - x0) * (y2 - y0) - (x2 - x0) * (gy - y0)) / area
        w2 = ((x1 - x0) * (gy - y0) - (gx - x0) * (y1 - y0)) / area
        w0 = 1 - w1 - w2
        inside = (w0 >= 0) & (w1 >= 0) & (w2 >= 0)
        d = w0 * d0 + w1 * d1 + w2 * d2
        window = nearest[top:bottom, left:right]
        win = inside & (d < window)
        window[win] = d[win]
        image[top:bottom, left:right][win] = shade
    return image


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: render.py INPUT.dxf OUTPUT.png")
    tris = triangles(sys.argv[1])
    normals = outward_normals(tris)
    px, py, depth, eye = project(tris)

    # Faces turned away from the eye are hidden behind their own pyramid.
    front = normals @ eye > 0
    light = LIGHT / np.linalg.norm(LIGHT)
    diffuse = np.clip(normals[front] @ light, 0, 1)
    centre_depth = depth[front].mean(axis=1)
    far = (centre_depth - centre_depth.min()) / np.ptp(centre_depth)
    brightness = (AMBIENT + (1 - AMBIENT) * diffuse) * (1 - DEPTH_CUE * far)
    image = rasterise(px[front], py[front], depth[front], brightness[:, None] * COLOUR)
    plt.imsave(sys.argv[2], image)


if __name__ == "__main__":
    main()
