// Checks the page's module graph before it is bundled: every module is
// reached from the entry, every import names a module that exists, and no
// module imports one that (directly or through others) imports it back, so
// the page's layers point one way.
//
// node check_imports.mjs <entry module>
import fs from 'node:fs';
import path from 'node:path';

const entry = path.resolve(process.argv[2]);
const dir = path.dirname(entry);
const IMPORT = /^\s*(?:import|export)\b[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]|^\s*import\s*['"]([^'"]+)['"]/gm;

function importsOf(file) {
  const text = fs.readFileSync(file, 'utf8');
  if (/\bimport\s*\(/.test(text)) fail(`${path.basename(file)}: dynamic import`);
  return [...text.matchAll(IMPORT)].map((m) => {
    const spec = m[1] ?? m[2];
    if (!spec.startsWith('./')) fail(`${path.basename(file)}: import of "${spec}"`);
    return path.resolve(path.dirname(file), spec);
  });
}

function fail(message) {
  console.error('Seitenmodule: ' + message);
  process.exit(1);
}

// Depth-first walk; a module met again while it is still on the path closes a
// cycle.
const done = new Set();
const onPath = [];
function visit(file) {
  const at = onPath.indexOf(file);
  if (at >= 0) {
    const cycle = [...onPath.slice(at), file].map((f) => path.basename(f));
    fail('Importzyklus ' + cycle.join(' → '));
  }
  if (done.has(file)) return;
  if (!fs.existsSync(file)) fail(`${path.basename(file)} fehlt`);
  onPath.push(file);
  for (const next of importsOf(file)) visit(next);
  onPath.pop();
  done.add(file);
}
visit(entry);

const unreached = fs.readdirSync(dir)
    .filter((f) => f.endsWith('.js') && !done.has(path.join(dir, f)));
if (unreached.length) fail('nicht importiert: ' + unreached.join(', '));
