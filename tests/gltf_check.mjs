// facetor's .glb files as Khronos' glTF validator reads them: no error, no
// warning, no information, no hint, for a model as it is, one sized and
// grown for printing, and level 7, whose corners need 32-bit indices.
//
//   node gltf_check.mjs FACETOR NODE_MODULES
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [facetor, modules] = process.argv.slice(2);
const validator = createRequire(join(modules, 'x'))('gltf-validator');
const dir = mkdtempSync(join(tmpdir(), 'facetor-gltf-'));
let failed = false;
try {
  for (const [options, level] of [[[], 3], [['--size=120', '--overlap=1'], 4], [[], 7]]) {
    const file = join(dir, 'model.glb');
    execFileSync(facetor, [...options, file, String(level)], { stdio: ['ignore', 'ignore', 'inherit'] });
    const report = await validator.validateBytes(new Uint8Array(readFileSync(file)), { maxIssues: 20 });
    const { numErrors, numWarnings, numInfos, numHints, messages } = report.issues;
    const said = `${numErrors} errors, ${numWarnings} warnings, ${numInfos} infos, ${numHints} hints`;
    console.log(`level ${level} ${options.join(' ')}: ${said}`);
    for (const m of messages) console.log(`  ${m.code} ${m.pointer ?? ''}: ${m.message}`);
    if (numErrors + numWarnings + numInfos + numHints !== 0) failed = true;
    // The validator reads the whole of every buffer it is told of.
    if (report.info.totalVertexCount !== 4 * 4 ** level || report.info.totalTriangleCount !== 4 ** (level + 1)) {
      console.log(`  ${report.info.totalVertexCount} corners and ${report.info.totalTriangleCount} triangles`);
      failed = true;
    }
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
