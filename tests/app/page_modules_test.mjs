// The build's check of the page's module graph: the page as it is passes; a
// module that imports one that imports it back, a module nothing imports, an
// import of a missing module and an import of a module listed after the
// importer in the entry are refused.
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

test('the page itself has no cycle, no module left out and no import against its order', () => {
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
    // Without a cycle: an earlier module reaches for a later one.
    [{'page.js': "import './a.js';\nimport './b.js';\n",
      'a.js': "import {b} from './b.js';\nexport const a = b;\n",
      'b.js': 'export const b = 1;\n'},
     /a\.js importiert b\.js, das in page\.js nach ihm steht/],
    // Every import of a line counts, and re-exports are imports.
    [{'page.js': "import './c.js';\nimport './a.js';\nimport './b.js';\n",
      'a.js': "import {c} from './c.js'; import {b} from './b.js';\nexport const a = b + c;\n",
      'b.js': 'export const b = 1;\n', 'c.js': 'export const c = 1;\n'},
     /a\.js importiert b\.js, das in page\.js nach ihm steht/],
    [{'page.js': "import './a.js';\nimport './b.js';\n",
      'a.js': "export const a = 1; export {b} from './b.js';\n",
      'b.js': 'export const b = 1;\n'},
     /a\.js importiert b\.js, das in page\.js nach ihm steht/],
    [{'page.js': "import './a.js';\nimport './b.js';\n",
      'a.js': "export * from './b.js';\n", 'b.js': 'export const b = 1;\n'},
     /a\.js importiert b\.js, das in page\.js nach ihm steht/],
    // A module reached only through another has no place in the order.
    [{'page.js': "import './a.js';\n",
      'a.js': "import {b} from './b.js';\nexport const a = b;\n",
      'b.js': 'export const b = 1;\n'},
     /b\.js fehlt in page\.js/],
  ];
  for (const [files, message] of cases) {
    const r = check(modules(files));
    assert.equal(r.status, 1, JSON.stringify(files));
    assert.match(r.stderr, message);
  }
});

test('the page itself refuses a planted import against its order', () => {
  // A copy of the page's modules where the redaction report reaches for
  // compression, which page.js lists after it.
  const src = path.join(ROOT, 'desktop/src/js');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'folvane-modules-'));
  for (const f of fs.readdirSync(src))
    fs.copyFileSync(path.join(src, f), path.join(dir, f));
  const report = path.join(dir, 'redaction_report.js');
  fs.writeFileSync(report, "import './compress.js';\n" + fs.readFileSync(report, 'utf8'));
  const r = check(path.join(dir, 'page.js'));
  assert.equal(r.status, 1);
  assert.match(r.stderr, /redaction_report\.js importiert compress\.js/);
});

test('the backend events the page listens to are the ones declared, each where declared', async () => {
  const js = path.join(ROOT, 'desktop/src/js');
  const {BACKEND_EVENTS} = await import(path.join(js, 'events.js'));
  const sources = Object.fromEntries(
      fs.readdirSync(js).filter((f) => f.endsWith('.js'))
          .map((f) => [f.replace(/\.js$/, ''), fs.readFileSync(path.join(js, f), 'utf8')]));
  const problems = [];
  for (const [module, text] of Object.entries(sources)) {
    if (module !== 'events' && /folvane\.listen\s*\(/.test(text))
      problems.push(`${module}: listens past listenBackend`);
    for (const [, name] of text.matchAll(/listenBackend\(\s*'([^']+)'/g))
      if (!Object.hasOwn(BACKEND_EVENTS, name)) problems.push(`${module}: ${name} undeclared`);
  }
  for (const [name, listener] of Object.entries(BACKEND_EVENTS)) {
    const naming = Object.keys(sources).filter(
        (m) => m !== 'events' && sources[m].includes(`'${name}'`));
    assert.deepEqual(naming, listener === null ? [] : [listener], name);
  }
  assert.deepEqual(problems, []);
});
