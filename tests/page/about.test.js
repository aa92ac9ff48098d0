// The About page's copied lines and the wording of a check's outcome.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');
const { fakeWindow } = require('./fake-dom');

const UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
const about = () => load('shell/about.js', 'ZirnAbout', fakeWindow({ navigator: { userAgent: UA } }));

const FIXTURE = {
  app: 'Tomel', version: '0.8.0', suiteVersion: '0.8.0', release: '0.8.0-r19', build: '1234', commit: '0123456789',
  commitDate: '', modified: false, gitState: 'clean', built: '2026-12-01T10:00:00Z', target: 'x86_64-linux-gnu',
  profile: 'release', WebKitGTK: '2.50.6',
};

test('lines for a recorded release build', () => {
  assert.deepEqual(Array.from(about().lines(FIXTURE)), [
    'Tomel 0.8.0',
    'Kestrune 0.8.0 (0.8.0-r19)',
    'Build 1234, commit 0123456789',
    'Built 2026-12-01T10:00:00Z for x86_64-linux-gnu (release)',
    'WebKitGTK 2.50.6',
    UA,
  ]);
});

test('lines of a development build: no release, no build number, no build time, uncommitted or unknown commit', () => {
  const Z = about();
  const dev = { ...FIXTURE, release: '', build: '', built: '', modified: true, profile: 'debug' };
  const got = Array.from(Z.lines(dev));
  assert.equal(got[1], 'Kestrune 0.8.0, development build');
  assert.equal(got[2], 'Build not recorded, commit 0123456789 with uncommitted changes');
  // No time recorded: one blank between "Built" and "for".
  assert.equal(got[3], 'Built for x86_64-linux-gnu (debug)');
  const failed = Array.from(Z.lines({ ...dev, gitState: 'git failed: not a repository', commit: '' }));
  assert.equal(failed[2], 'Build not recorded, commit unknown (git failed: not a repository)');
});

test('the wording of each outcome of a check', () => {
  const Z = about();
  const cases = [
    ['latest', 'x', 'You have the latest version'],
    ['unreachable', 'Could not reach a.example to check for updates.', 'Could not reach the update server'],
    ['managed', "Updates for this copy come from your system's package manager", "Updates for this copy come from your system's package manager"],
    ['unsupported', 'This copy of Tomel cannot update itself.', 'This build cannot update itself'],
    ['available', '0.9.0', 'Version 0.9.0 is available'],
    ['other', 'x', ''],
  ];
  for (const [kind, detail, want] of cases) assert.equal(Z.updateWording(kind, detail), want, kind);
});
