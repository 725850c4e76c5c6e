// Checks the engine library's tree for the rules ARCHITECTURE.md states:
//   - layers: a file includes only headers of its own layer and of the
//     layers below it (base, objects, the PDFium binding, the engine, then
//     sign and search), apart from the two named exceptions between the
//     engine and search; every include, "x" and <x>, is judged by the file
//     it reaches (relative parts resolved), and none may reach outside the
//     core;
//   - names: a header that declares functions defined out of line has a
//     source of the same name in its own folder (src/objects/X.h,
//     src/objects/X.cpp; for a public header include/folvane/objects/X.h,
//     the layer's folder src/objects/X.cpp), unless it is listed below with
//     the source that defines them.
//
//   node core/tools/check_tree.mjs CORE_DIR
//
// Prints every violation and exits 1 when there is one.
import fs from 'node:fs';
import path from 'node:path';

const BELOW = {
  base: ['base'],
  objects: ['base', 'objects'],
  pdfium: ['base', 'pdfium'],
  engine: ['base', 'objects', 'pdfium', 'engine'],
  sign: ['base', 'objects', 'pdfium', 'engine', 'sign'],
  search: ['base', 'search'],
};
// Includes across the order that ARCHITECTURE.md names: text replacement
// takes search's regular expressions, search reads the engine's text records.
const CROSSING = {
  engine: ['include/folvane/search/regex.h'],
  search: ['include/folvane/engine/types_text.h'],
};
// Headers whose functions are defined in sources of other names: the
// engine's methods and helpers by topic.
const DEFINED_IN = {
  'include/folvane/engine/engine.h': 'src/engine/engine_core.cpp',
  'include/folvane/engine/annotations.h': 'src/engine/engine_annotations.cpp',
  'src/engine/page_text.h': 'src/engine/engine_text.cpp',
  'src/engine/page_objects.h': 'src/engine/engine_objects.cpp',
};

function walk(dir) {
  const out = [];
  if (!fs.existsSync(dir)) return out;
  for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...walk(full));
    else if (/\.(h|cpp|inc)$/.test(entry.name)) out.push(full);
  }
  return out;
}

// The layer of a file, by its path relative to the core folder.
function layerOfFile(rel) {
  const parts = rel.split('/');
  if (parts[0] === 'include') return parts[2];
  if (parts[1] === 'engine' && parts[2] === 'pdfium') return 'pdfium';
  return parts[1];
}

// The file an include names, as the compiler finds it: "x" beside the
// including file first, then, like <x>, in the core's include folders
// (include/, then src/, as core/CMakeLists.txt gives them). Relative parts
// ("../") are resolved, so the layer judged is that of the file reached,
// not of the words in the include. Returns the path relative to the core,
// one outside the core that exists (a path that climbs out of it), or null
// for a header that is not the core's (the system's, a library's).
function resolveInclude(core, rel, inc, quoted) {
  const candidates = [];
  if (quoted) candidates.push(path.join(core, path.dirname(rel), inc));
  candidates.push(path.join(core, 'include', inc), path.join(core, 'src', inc));
  for (const full of candidates) {
    if (!fs.existsSync(full) || !fs.statSync(full).isFile()) continue;
    return path.relative(core, path.resolve(full)).split(path.sep).join('/');
  }
  return null;
}

// Where the functions a header declares are defined: beside a private
// header, in its layer's source folder for a public one.
function sourceOf(rel) {
  const parts = rel.split('/');
  const stem = path.basename(rel, '.h');
  if (parts[0] === 'include')
    return ['src', ...parts.slice(2, -1), `${stem}.cpp`].join('/');
  return [...parts.slice(0, -1), `${stem}.cpp`].join('/');
}

function withoutComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/\/\/.*$/gm, '');
}

// Whether the header declares a function at namespace scope that is not
// defined in it: a declaration that starts in the first column and ends with
// ';' before any '{' (a macro's use, in capitals, declares none).
function declaresFunctions(text) {
  const code = withoutComments(text);
  const starts =
      /^(?!inline\b|constexpr\b|template\b|using\b|typedef\b|static_assert\b|namespace\b|class\b|struct\b|enum\b|union\b|friend\b|extern\b|[A-Z0-9_]+\(|#|})[A-Za-z_][^\n]*\(/gm;
  for (const m of code.matchAll(starts)) {
    const rest = code.slice(m.index);
    const semi = rest.indexOf(';');
    const brace = rest.indexOf('{');
    if (semi >= 0 && (brace < 0 || semi < brace)) return true;
  }
  return false;
}

const core = path.resolve(process.argv[2] ?? '.');
const files = [...walk(path.join(core, 'src')), ...walk(path.join(core, 'include'))]
                  .map((f) => path.relative(core, f).split(path.sep).join('/'));
const sources = new Set(files.filter((f) => f.endsWith('.cpp')));
const problems = [];

for (const rel of files) {
  const own = layerOfFile(rel);
  if (!(own in BELOW)) {
    problems.push(`${rel}: in no layer (${Object.keys(BELOW).join(', ')})`);
    continue;
  }
  const text = fs.readFileSync(path.join(core, rel), 'utf8');
  const includes = /^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)/gm;
  for (const m of withoutComments(text).matchAll(includes)) {
    const quoted = m[1] !== undefined;
    const inc = quoted ? m[1] : m[2];
    const shown = quoted ? `"${inc}"` : `<${inc}>`;
    const target = resolveInclude(core, rel, inc, quoted);
    if (target === null) continue;  // not the core's
    if (target.startsWith('../')) {
      problems.push(`${rel}: includes ${shown}, ${target} outside the engine library`);
      continue;
    }
    const layer = layerOfFile(target);
    if (!(layer in BELOW)) {
      problems.push(`${rel}: includes ${shown}, ${target} in no layer`);
      continue;
    }
    if (BELOW[own].includes(layer)) continue;
    if ((CROSSING[own] ?? []).includes(target)) continue;
    problems.push(
        `${rel}: the ${own} layer includes ${shown} of the ${layer} layer above it (${target})`);
  }
  if (rel.endsWith('.h')) {
    const stem = path.basename(rel, '.h');
    const elsewhere = DEFINED_IN[rel];
    if (elsewhere) {
      if (!sources.has(elsewhere))
        problems.push(`${rel}: listed as defined in ${elsewhere}, which does not exist`);
    } else if (!sources.has(sourceOf(rel)) && declaresFunctions(text)) {
      problems.push(
          `${rel}: declares functions, but there is no ${stem}.cpp (${sourceOf(rel)})`);
    }
  }
}

for (const p of problems) console.error(p);
process.exit(problems.length ? 1 : 0);
