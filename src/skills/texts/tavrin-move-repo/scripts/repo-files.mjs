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
function gitFiles(dir, extra) {
  const run = spawnSync('git', ['-C', dir, 'ls-files', '-z', ...extra], {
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

function note(text) {
  process.stderr.write(`repo-files: ${Buffer.from(text, 'latin1').toString('utf8')}\n`);
}

const onDisk = (path) => Buffer.concat([Buffer.from(checkout + '/'), Buffer.from(path, 'latin1')]);

// Whether every folder on the way to `path` is a real folder of the
// checkout: a link there would pack whatever it points at.
const realFolders = new Map();
function insideCheckout(path) {
  const segments = path.split('/');
  if (segments.some((s) => s === '' || s === '.' || s === '..')) return false;
  for (let i = 1; i < segments.length; i++) {
    const folder = segments.slice(0, i).join('/');
    if (!realFolders.has(folder)) {
      let real = false;
      try {
        real = lstatSync(onDisk(folder)).isDirectory();
      } catch {}
      realFolders.set(folder, real);
    }
    if (!realFolders.get(folder)) return false;
  }
  return true;
}

const files = [];
let bytes = 0;
let candidateCount = 0;

// The files of the checkout at `prefix` (the top one at ""): tracked ones,
// and untracked ones that git does not ignore. A submodule or a nested
// repository stands in its parent's list as one entry; it is planned by its
// own list in turn, never packed as a whole folder, and its git data stays.
function plan(prefix) {
  const dir = checkout + '/' + Buffer.from(prefix, 'latin1').toString('utf8');
  const candidates = [...new Set(gitFiles(dir, ['--cached', '--others', '--exclude-standard']))];
  const tracked = new Set(gitFiles(dir, ['--cached']));
  for (const entry of candidates) {
    const path = prefix + entry.replace(/\/$/, '');
    const isTracked = tracked.has(entry);
    candidateCount++;
    if (!insideCheckout(path)) {
      note(`skipped ${path}: not a plain path inside the checkout`);
      continue;
    }
    if (!isTracked && excluded(path)) continue;
    let stat;
    try {
      stat = lstatSync(onDisk(path));
    } catch {
      continue;
    }
    if (stat.isDirectory()) {
      candidateCount--;
      const inner = checkout + '/' + Buffer.from(path, 'latin1').toString('utf8');
      const own = spawnSync('git', ['-C', inner, 'rev-parse', '--show-toplevel'], { encoding: 'utf8' });
      if (own.status !== 0 || own.stdout.replace(/\n$/, '') !== inner) {
        note(`left out ${path}: a folder that is not a checkout of its own (an empty submodule?)`);
        continue;
      }
      note(`${path} is a repository of its own: its files move by its own list, its .git stays`);
      realFolders.set(path, true);
      plan(path + '/');
      continue;
    }
    files.push({ path, size: stat.size, tracked: isTracked });
    bytes += stat.size;
  }
}
plan('');

if (mode === 'list0') {
  const out = files.map((f) => f.path + '\0').join('');
  process.stdout.write(Buffer.from(out.length ? out : '\0', 'latin1'));
} else {
  const doc = {
    root: checkout,
    total: files.length,
    bytes,
    skipped: candidateCount - files.length,
    excludedDirs: [...EXCLUDED_DIRS].sort(),
    files: files.map((f) => ({ ...f, path: Buffer.from(f.path, 'latin1').toString('utf8') })),
  };
  process.stdout.write(JSON.stringify(doc, null, 2) + '\n');
}
