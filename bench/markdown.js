// A large Markdown file shown in the real window against `cmark-gfm` on the
// command line rendering the same file to HTML with the extensions the
// application turns on, interleaved in the same run, as a ratio of medians.
// The file is generated here (about 1 MB and 5 MB unless told): chapters of
// headings, paragraphs with inline code, links and formulas, lists, tables,
// code blocks in several languages and display formulas.
//
// Each window figure opens the file once more from the recent list, as a
// second document (the page's libraries are already loaded, as they are for
// every document after the first), and runs from the open to the first
// section laid out and placed (the document's first "relocate") and two
// animation frames after it; then the document is closed.
//
// xvfb-run -a -s "-screen 0 1920x1080x24" node bench/markdown.js
//   TOMEL_BUILD_DIR picks the build (as for the end-to-end tests); RUNS the
//   number of timed runs of each side (5); SIZES_MB the sizes ("1,5");
//   PROFILE=1 also prints the marks of the last run that the page left in
//   window.__mdMarks ([name, performance.now()] pairs): the page leaves none;
//   put them in while finding where the time goes.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('../tests/e2e/harness');

const RUNS = Number(process.env.RUNS) || 5;
const SIZES = String(process.env.SIZES_MB || '1,5').split(',').map(Number).filter((n) => n > 0);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The settings of render_markdown_html (app/src/markdown/render.cpp), but for
// its own syntax extension (formulas, alerts, heading ids), which the
// command line has not got.
const CMARK_ARGS = ['--unsafe', '-e', 'footnotes', '-e', 'table', '-e', 'strikethrough', '-e', 'autolink', '-e', 'tasklist'];

// A small deterministic generator, so every run reads the same file.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

const WORDS = ('river mill weir heron stone bank water wheel grain miller flood summer bridge path field reed '
  + 'current eddy willow meadow sluice channel otter kingfisher gravel shallow pool ford lane hedge').split(' ');

const CODE = {
  js: (n) => `function step${n}(items, limit) {\n  const out = [];\n  for (const item of items) {\n    if (item.size > limit) continue;\n    out.push({ name: item.name, size: item.size * ${n} });\n  }\n  return out.sort((a, b) => a.size - b.size);\n}\n`,
  python: (n) => `def step_${n}(items, limit=${n}):\n    """Keep the small ones."""\n    out = []\n    for item in items:\n        if item["size"] > limit:\n            continue\n        out.append({"name": item["name"], "size": item["size"] * 2})\n    return sorted(out, key=lambda x: x["size"])\n`,
  c: (n) => `#include <stdio.h>\n\nstatic int step_${n}(const int *v, size_t n) {\n    int sum = 0;\n    for (size_t i = 0; i < n; ++i) {\n        if (v[i] > ${n}) sum += v[i];\n    }\n    return sum;\n}\n`,
  rust: (n) => `fn step_${n}(items: &[Item], limit: u32) -> Vec<Item> {\n    let mut out: Vec<Item> = items.iter().filter(|i| i.size <= limit).cloned().collect();\n    out.sort_by_key(|i| i.size);\n    out\n}\n`,
  bash: (n) => `#!/bin/sh\nset -eu\nfor f in data/*.csv; do\n  count=$(wc -l < "$f")\n  echo "$f: $count rows (run ${n})"\ndone\n`,
  json: (n) => `{\n  "name": "mill-${n}",\n  "wheels": [1, 2, 3],\n  "open": true,\n  "keeper": { "first": "Rae", "since": ${1900 + (n % 100)} }\n}\n`,
};
const LANGUAGES = Object.keys(CODE);

function generate(bytes, seed = 7) {
  const r = random(seed);
  const pick = (list) => list[Math.floor(r() * list.length)];
  const words = (n) => Array.from({ length: n }, () => pick(WORDS)).join(' ');
  const sentence = () => {
    const w = words(6 + Math.floor(r() * 12));
    return w[0].toUpperCase() + w.slice(1) + '.';
  };
  const paragraph = (k) => {
    const parts = [];
    for (let i = 0; i < 4 + Math.floor(r() * 4); i++) parts.push(sentence());
    parts.splice(1, 0, `See \`step_${k}\` and [the notes](https://example.org/notes/${k}).`);
    if (k % 3 === 0) parts.splice(2, 0, `The flow is $q_${k % 10} = \\frac{v A}{${k % 7 + 2}}$ here.`);
    if (k % 4 === 0) parts.push(`Some *emphasis*, **strength** and ~~a slip~~ on the ${pick(WORDS)}.`);
    return parts.join(' ') + '\n\n';
  };
  const list = (k) => Array.from({ length: 3 + (k % 4) }, (_, i) => (k % 2 ? `${i + 1}. ` : '- ') + words(5 + (i % 6)) + '\n').join('') + '\n';
  const table = (k) => {
    const cols = 4 + (k % 3);
    let t = '| ' + Array.from({ length: cols }, (_, c) => 'Column ' + (c + 1)).join(' | ') + ' |\n';
    t += '|' + Array.from({ length: cols }, (_, c) => (c === 0 ? ':---' : '---:')).join('|') + '|\n';
    for (let row = 0; row < 8 + (k % 8); row++) {
      t += '| ' + Array.from({ length: cols }, (_, c) => (c === 0 ? pick(WORDS) : String((row + 1) * (c + k) % 997))).join(' | ') + ' |\n';
    }
    return t + '\n';
  };
  const code = (k) => {
    const language = LANGUAGES[k % LANGUAGES.length];
    return '```' + language + '\n' + CODE[language](k) + '```\n\n';
  };
  const formula = (k) => '```math\n\\sum_{i=1}^{' + (k % 9 + 2) + '} a_i x^i = \\int_0^1 f(t)\\,dt + \\sqrt{' + k + '}\n```\n\n';

  let out = '---\ntitle: Bench notes\nauthor: Rae Writer\n---\n\n';
  let k = 0;
  for (let chapter = 1; out.length < bytes; chapter++) {
    out += `# Chapter ${chapter}: the ${words(2)}\n\n` + paragraph(k++);
    for (let part = 1; part <= 4; part++) {
      out += `## Part ${chapter}.${part} ${words(2)}\n\n` + paragraph(k++) + list(k++) + paragraph(k++);
      out += `### On the ${words(1)}\n\n` + code(k++) + paragraph(k++);
      if (part % 2) out += table(k++);
      if (part === 3) out += formula(k++) + '> ' + sentence() + '\n\n';
      out += paragraph(k++);
    }
  }
  return out;
}

function cmark(file, out) {
  const start = process.hrtime.bigint();
  execFileSync('sh', ['-c', 'cmark-gfm "$@" > "$0"', out, ...CMARK_ARGS, file]);
  return Number(process.hrtime.bigint() - start) / 1e6;
}

// Runs in the page: the time from asking for the file to the first section
// shown. The window has only this one file in its recent list.
const OPEN_AND_SHOW = `
  const [row] = await zirnShell.invoke('recent_pdfs', {});
  const choice = await zirnShell.invoke('open_recent_pdf', { key: row.key });
  window.__mdMarks = [];
  const start = performance.now();
  const lines = await TomelDocuments.openChosen(choice.opened);
  if (lines.length) throw new Error(lines.join('; '));
  const fresh = TomelDocuments.active;
  while (fresh.loc === null) await new Promise((r) => requestAnimationFrame(r));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const took = performance.now() - start;
  const marks = (window.__mdMarks || []).map(([name, at]) => [name, Math.round(at - start)]);
  const sections = fresh.book.sections.length;
  await TomelDocuments.close(fresh);
  return { took, marks, sections };`;

async function measure(sizeMB, dir) {
  const file = path.join(dir, `notes-${sizeMB}mb.md`);
  fs.writeFileSync(file, generate(sizeMB * 1048576));
  const size = fs.statSync(file).size;
  const html = path.join(dir, 'out.html');
  cmark(file, html);  // warms the page cache as the window's first open does
  const loads = [os.loadavg()[0].toFixed(1)];

  const app = await launch({ args: [file] });
  const peer = [];
  const window = [];
  let sections = 0;
  let marks = [];
  try {
    await app.until("const d = TomelDocuments.list[0]; return (!!d && d.loc !== null) || (d ? 'placing' : 'opening');",
      { what: 'the first opening', step: 120000 });
    for (let i = 0; i < RUNS; i++) {
      // Interleaved, so load that comes and goes falls on both sides alike.
      peer.push(cmark(file, html));
      const got = await app.value(OPEN_AND_SHOW);
      window.push(got.took);
      sections = got.sections;
      marks = got.marks;
      loads.push(os.loadavg()[0].toFixed(1));
    }
  } finally {
    await app.close();
  }
  const w = median(window);
  const p = median(peer);
  console.log(`a ${(size / 1048576).toFixed(1)} MB Markdown file (${sections} sections), median of ${RUNS} interleaved (load ${loads.join(' ')}):`);
  console.log(`  window (open to the first section shown): ${w.toFixed(0)} ms  [${window.map((x) => x.toFixed(0)).join(', ')}]`);
  console.log(`  cmark-gfm to HTML:                        ${p.toFixed(0)} ms  [${peer.map((x) => x.toFixed(0)).join(', ')}]`);
  console.log(`  ratio: ${(w / p).toFixed(2)}`);
  if (process.env.PROFILE && marks.length) console.log('  page marks (ms from the open, last run): ' + marks.map(([n, t]) => n + ' ' + t).join(', '));
}

async function main() {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'tomel-bench-'));
  try {
    for (const size of SIZES) await measure(size, dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (require.main === module) main().catch((e) => { console.error(e); process.exit(1); });

module.exports = { generate };
