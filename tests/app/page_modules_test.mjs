// The build's check of the page's module graph: the page as it is passes; a
// module that imports one that imports it back, a module nothing imports and
// an import of a missing module are refused.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const CHECK = path.join(ROOT, 'desktop/src/tools/check_imports.mjs');

function check(entry) {
  return spawnSync(process.execPath, [CHECK, entry], {encoding: 'utf8'});
}

function modules(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'folvane-modules-'));
  for (const [name, text] of Object.entries(files))
    fs.writeFileSync(path.join(dir, name), text);
  return path.join(dir, 'page.js');
}

test('the page itself has no cycle and no module left out', () => {
  const r = check(path.join(ROOT, 'desktop/src/js/page.js'));
  assert.equal(r.status, 0, r.stderr);
});

test('a faulty module graph is refused with the reason', () => {
  const cases = [
    [{'page.js': "import './a.js';\n",
      'a.js': "import {b} from './b.js';\nexport const a = 1;\n",
      'b.js': "import {\n  a,\n} from './a.js';\nexport const b = a;\n"},
     /Importzyklus a\.js → b\.js → a\.js/],
    [{'page.js': "import './a.js';\n", 'a.js': 'export const a = 1;\n',
      'spare.js': 'export const s = 1;\n'},
     /nicht importiert: spare\.js/],
    [{'page.js': "import './gone.js';\n"}, /gone\.js fehlt/],
  ];
  for (const [files, message] of cases) {
    const r = check(modules(files));
    assert.equal(r.status, 1, JSON.stringify(files));
    assert.match(r.stderr, message);
  }
});
