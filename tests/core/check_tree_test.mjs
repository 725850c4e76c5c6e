// The layer check of core/tools/check_tree.mjs judges an include by the file
// it reaches, however it is written: beside the including file, relative
// ("../"), or in angle brackets through the core's include folders.
//
//   node --test tests/core/check_tree_test.mjs
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const checker = path.resolve(here, '../../core/tools/check_tree.mjs');

// The headers every tree of a case holds: one of each layer, and the
// binding's own declarations.
const HEADERS = {
  'include/folvane/base/bytes.h': '#pragma once\n',
  'include/folvane/engine/engine.h': '#pragma once\n',
  'include/folvane/search/regex.h': '#pragma once\n',
  'src/base/log.h': '#pragma once\n',
  'src/objects/stored.h': '#pragma once\n',
  'src/engine/page_guard.h': '#pragma once\n',
  'src/engine/pdfium/types.h': '#pragma once\n',
  'src/engine/pdfium/functions.inc': '// declarations\n',
  // Where the checker expects engine.h's methods.
  'src/engine/engine_core.cpp': '',
};

// Runs the checker on a tree of HEADERS and `files` (with the core inside a
// folder that also holds `outside.h`, beside the core).
function check(files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'core-tree-'));
  try {
    const core = path.join(root, 'core');
    fs.writeFileSync(path.join(root, 'outside.h'), '#pragma once\n');
    for (const [rel, text] of Object.entries({...HEADERS, ...files})) {
      fs.mkdirSync(path.dirname(path.join(core, rel)), {recursive: true});
      fs.writeFileSync(path.join(core, rel), text);
    }
    const r = spawnSync(process.execPath, [checker, core], {encoding: 'utf8'});
    return {status: r.status, out: r.stderr + r.stdout};
  } finally {
    fs.rmSync(root, {recursive: true, force: true});
  }
}

const BINDING = 'src/engine/pdfium/binding.cpp';

test('includes that reach a layer above are refused, however written', () => {
  const cases = [
    [BINDING, '#include "../page_guard.h"', /pdfium layer includes "\.\.\/page_guard\.h" of the engine layer above it \(src\/engine\/page_guard\.h\)/],
    [BINDING, '#include <folvane/engine/engine.h>', /pdfium layer includes <folvane\/engine\/engine\.h> of the engine layer above it/],
    [BINDING, '#include <engine/page_guard.h>', /pdfium layer includes <engine\/page_guard\.h> of the engine layer/],
    [BINDING, '#include "../../objects/stored.h"', /pdfium layer includes "\.\.\/\.\.\/objects\/stored\.h" of the objects layer/],
    [BINDING, '#  include   "engine/page_guard.h"', /pdfium layer includes "engine\/page_guard\.h" of the engine layer/],
    ['src/base/error.cpp', '#include "../engine/pdfium/types.h"', /base layer includes "\.\.\/engine\/pdfium\/types\.h" of the pdfium layer/],
    ['src/objects/copy.cpp', '#include "../../../outside.h"', /includes "\.\.\/\.\.\/\.\.\/outside\.h", \.\.\/outside\.h outside the engine library/],
  ];
  for (const [file, include, message] of cases) {
    const r = check({[file]: `${include}\n`});
    assert.equal(r.status, 1, `${file}: ${include}\n${r.out}`);
    assert.match(r.out, message, `${file}: ${include}`);
  }
});

test('includes of the own layer, the layers below and outside headers pass', () => {
  const r = check({
    [BINDING]: [
      '#include "engine/pdfium/types.h"', '#include "types.h"',
      '#include "functions.inc"', '#include "../../base/log.h"',
      '#include <folvane/base/bytes.h>', '#include <dlfcn.h>',
      '#include <qpdf/QPDF.hh>', '// #include "../page_guard.h"',
    ].join('\n') + '\n',
    'src/engine/page_guard.cpp':
        '#include "page_guard.h"\n#include "../objects/stored.h"\n' +
        '#include <folvane/search/regex.h>\n',
  });
  assert.equal(r.status, 0, r.out);
});

test('a header with functions needs the source of its name in its own folder', () => {
  const declares = '#pragma once\nint count_pages(const char* pdf);\n';
  const cases = [
    // A source of that name elsewhere in the tree is not the header's.
    [{'src/objects/pages.h': declares, 'src/engine/pages.cpp': ''},
     /src\/objects\/pages\.h: declares functions, but there is no pages\.cpp \(src\/objects\/pages\.cpp\)/],
    [{'include/folvane/objects/pages.h': declares, 'src/base/pages.cpp': ''},
     /include\/folvane\/objects\/pages\.h: declares functions, but there is no pages\.cpp \(src\/objects\/pages\.cpp\)/],
  ];
  for (const [files, message] of cases) {
    const r = check(files);
    assert.equal(r.status, 1, `${Object.keys(files)}\n${r.out}`);
    assert.match(r.out, message);
  }
  for (const files of [
         {'src/objects/pages.h': declares, 'src/objects/pages.cpp': ''},
         {'include/folvane/objects/pages.h': declares, 'src/objects/pages.cpp': ''},
       ]) {
    const r = check(files);
    assert.equal(r.status, 0, r.out);
  }
});
