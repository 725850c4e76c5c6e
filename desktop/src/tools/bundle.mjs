// Bundles the page's modules into one script (esbuild, pinned in
// package-lock.json). The list of document work commands comes from the
// command table, written by the build (folvane_document_commands), and takes
// the place of FOLVANE_DOCUMENT_COMMANDS in the page.
//
// node bundle.mjs <entry module> <output script> <document commands JSON>
import fs from 'node:fs';
import * as esbuild from 'esbuild';

const [entry, outfile, commandsFile] = process.argv.slice(2);
const commands = JSON.parse(fs.readFileSync(commandsFile, 'utf8'));
if (!Array.isArray(commands) || commands.length === 0 ||
    !commands.every((c) => typeof c === 'string'))
  throw new Error(commandsFile + ': no list of command names');

await esbuild.build({
  entryPoints: [entry],
  outfile,
  bundle: true,
  format: 'iife',
  target: 'esnext',
  charset: 'utf8',
  logLevel: 'warning',
  define: {FOLVANE_DOCUMENT_COMMANDS: JSON.stringify(commands)},
});
