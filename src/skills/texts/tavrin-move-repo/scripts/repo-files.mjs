#!/usr/bin/env node
// Plans which files of a git checkout move into a tavrin box: tracked files,
// and untracked files that git does not ignore, minus build output and
// dependency folders. It prints names and sizes only and never reads file
// contents.
import { spawnSync } from 'node:child_process';
import { lstatSync } from 'node:fs';
import { resolve } from 'node:path';

const USAGE = 'usage: repo-files.mjs [--json|--list0] [--keep NAME] [ROOT]';

const EXCLUDED_DIRS = [
  'node_modules', 'target', 'dist', 'build', 'out', '.next', '.nuxt', '.svelte-kit',
  '.turbo', '.cache', 'coverage', '__pycache__', '.venv', 'venv', '.tox', '.mypy_cache',
  '.pytest_cache', '.gradle', '.idea', '.vscode', 'bazel-bin', 'bazel-out',
  'bazel-testlogs', '.dart_tool', '.terraform', '.serverless', '.parcel-cache',
  '.angular', '.expo',
];
const EXCLUDED_SUFFIXES = ['.o', '.so', '.pyc', '.pyo', '.class', '.dylib', '.dll', '.exe', '.a'];

function usage(message) {
  if (message) process.stderr.write(`repo-files: ${message}\n`);
  process.stderr.write(USAGE + '\n');
  process.exit(2);
}

let mode = 'json';
let root = null;
const keep = new Set();
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  const arg = args[i];
  if (arg === '--json') mode = 'json';
  else if (arg === '--list0') mode = 'list0';
  else if (arg === '--keep') {
    if (i + 1 >= args.length) usage('--keep needs a name');
    keep.add(Buffer.from(args[++i]).toString('latin1'));
  } else if (arg === '-h' || arg === '--help') usage();
  else if (arg.startsWith('-')) usage(`unknown option ${arg}`);
  else if (root !== null) usage(`unexpected argument ${arg}`);
  else root = arg;
}

const folder = resolve(root ?? '.');
const top = spawnSync('git', ['-C', folder, 'rev-parse', '--show-toplevel'], { encoding: 'utf8' });
if (top.status !== 0) usage(`${folder} is not inside a git checkout`);
const checkout = top.stdout.replace(/\n$/, '');

// Paths (and --keep names) are held as latin1 text, one character per byte,
// so names that are not UTF-8 reach --list0 and lstat unchanged.
function gitFiles(extra) {
  const run = spawnSync('git', ['-C', checkout, 'ls-files', '-z', ...extra], {
    maxBuffer: 512 * 1024 * 1024,
  });
  if (run.status !== 0) {
    const err = run.stderr ? run.stderr.toString() : '';
    process.stderr.write(err.length ? err : 'git ls-files failed\n');
    process.exit(1);
  }
  return run.stdout.toString('latin1').split('\0').filter((p) => p.length);
}

function excluded(path) {
  for (const segment of path.split('/')) {
    if (EXCLUDED_DIRS.includes(segment) || segment.endsWith('.egg-info') || segment.startsWith('bazel-'))
      return !keep.has(segment);
  }
  const base = path.slice(path.lastIndexOf('/') + 1);
  return EXCLUDED_SUFFIXES.some((s) => base.endsWith(s)) && !keep.has(base);
}

const candidates = [...new Set(gitFiles(['--cached', '--others', '--exclude-standard']))];
const tracked = new Set(gitFiles(['--cached']));

const files = [];
let bytes = 0;
for (const path of candidates) {
  const isTracked = tracked.has(path);
  if (!isTracked && excluded(path)) continue;
  let size;
  try {
    size = lstatSync(Buffer.concat([Buffer.from(checkout + '/'), Buffer.from(path, 'latin1')])).size;
  } catch {
    continue;
  }
  files.push({ path, size, tracked: isTracked });
  bytes += size;
}

if (mode === 'list0') {
  const out = files.map((f) => f.path + '\0').join('');
  process.stdout.write(Buffer.from(out.length ? out : '\0', 'latin1'));
} else {
  const doc = {
    root: checkout,
    total: files.length,
    bytes,
    skipped: candidates.length - files.length,
    excludedDirs: [...EXCLUDED_DIRS].sort(),
    files: files.map((f) => ({ ...f, path: Buffer.from(f.path, 'latin1').toString('utf8') })),
  };
  process.stdout.write(JSON.stringify(doc, null, 2) + '\n');
}
