// Checks the page's module graph before it is bundled: every module is
// reached from the entry, every import names a module that exists, no
// module imports one that (directly or through others) imports it back, and
// every module imports only modules the entry lists before it, so the
// page's layers point one way in the order their code runs.
//
// node check_imports.mjs <entry module>
import fs from 'node:fs';
import path from 'node:path';

const entry = path.resolve(process.argv[2]);
const dir = path.dirname(entry);
// Every import and re-export, wherever its statement starts: at the start
// of a line or after the ";" of another statement on the same line.
const IMPORT = /(?:^|;)\s*(?:import|export)\b[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]|(?:^|;)\s*import\s*['"]([^'"]+)['"]/gm;

// The text without comments, so that an import named in one counts for
// nothing (a "//" inside a string, as in a URL, follows no blank).
function withoutComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, ' ').replace(/(^|[\s;])\/\/.*$/gm, '$1');
}

function importsOf(file) {
  const text = withoutComments(fs.readFileSync(file, 'utf8'));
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

// The entry's order: a module imports only those listed before it (a later
// one it reaches by an event).
const order = importsOf(entry);
const place = new Map(order.map((file, i) => [file, i]));
for (const file of done) {
  if (file === entry) continue;
  if (!place.has(file)) fail(`${path.basename(file)} fehlt in ${path.basename(entry)}`);
  for (const next of importsOf(file)) {
    if (place.get(next) >= place.get(file))
      fail(`${path.basename(file)} importiert ${path.basename(next)}, ` +
           `das in ${path.basename(entry)} nach ihm steht`);
  }
}
