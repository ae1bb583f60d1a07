// The tests' own reader of a DXF file's faces: the corners of every 3DFACE,
// as [x, y, z], read from its group codes 10/20/30 to 13/23/33, independent
// of the program's writer and of the worker's reader.
export function corners(bytes) {
  const lines = bytes.toString('latin1').split(/\r?\n/);
  const found = [];
  let at = null;
  for (let i = 0; i + 1 < lines.length; i += 2) {
    const code = Number(lines[i]), value = Number(lines[i + 1]);
    if (code >= 10 && code <= 13) { at = [value, 0, 0]; found.push(at); }
    else if (code >= 20 && code <= 23) at[1] = value;
    else if (code >= 30 && code <= 33) at[2] = value;
  }
  return found;
}
