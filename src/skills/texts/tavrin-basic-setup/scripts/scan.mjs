#!/usr/bin/env node
// Read-only inventory for the tavrin-basic-setup skill. It reports names and
// sizes only: no file is opened and no environment value is read.
import { lstatSync, statSync } from 'node:fs';
import { homedir } from 'node:os';
import { join } from 'node:path';

const args = process.argv.slice(2);
if (args.includes('-h') || args.includes('--help')) {
  process.stdout.write('usage: scan.mjs [--json]\n');
  process.exit(0);
}
if (args.some((a) => a !== '--json')) {
  process.stderr.write('scan.mjs: unknown argument\n');
  process.exit(2);
}

const known = [
  '.gitconfig', '.config/git/config', '.gitignore_global', '.vimrc',
  '.config/nvim/init.vim', '.config/nvim/init.lua', '.tmux.conf', '.bashrc',
  '.bash_aliases', '.zshrc', '.inputrc',
];

const home = homedir();
const files = [];
for (const path of known) {
  const full = join(home, path);
  let link;
  try {
    link = lstatSync(full);
    statSync(full); // a dangling symlink does not count as present
  } catch {
    continue;
  }
  const symlink = link.isSymbolicLink();
  files.push({ path, size: symlink ? 0 : link.size, symlink });
}

const credential = /TOKEN|SECRET|PASSWORD|PASSWD|CREDENTIAL|(API|ACCESS|PRIVATE)[_-]?KEY/i;
const env = Object.keys(process.env).filter((name) => credential.test(name)).sort();

const copyable = files.filter((f) => !f.symlink).length;
const suggested = [
  files.length ? `copy ${copyable} config file(s) with copy.sh` : 'no known config files found',
  env.length
    ? `store ${env.length} credential name(s) with tavrin secrets set NAME`
    : 'no credential-like environment variables found',
];

process.stdout.write(JSON.stringify({ home, files, env, suggested }, null, 2) + '\n');
