// The order of shedding, its floors and its undoing, on a panel whose width
// is simply the sum of what it shows. The real window's widths are the
// end-to-end suite's business.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./load');
const { fakeWindow, build, FakeEvent } = require('./fake-dom');

const MORE_W = 10;

// groups: [{label, floor, controls: [[id, shed, width, attrs]], permanent}]
function setup(groups, width, { extraPanel } = {}) {
  const win = fakeWindow();
  const doc = win.document;
  const groupSpec = (g) => {
    const gap = g.tight ? [] : [' '];
    const row = ['div', { class: 'ribbon-row' }, ...gap];
    for (const [id, shed, , attrs] of g.controls) {
      row.push(['button', { id, ...(shed === null ? {} : { 'data-shed': String(shed) }), ...(attrs || {}) }, id], ...gap);
    }
    if (!g.noMore) {
      row.push(['details', { class: 'group-more', hidden: true, ...(g.permanent ? { 'data-permanent': true } : {}) },
        ['summary', { title: 'More' }, ['svg', {}]],
        ['div', { class: 'group-more-menu', 'data-more-menu': true }, ...(g.menuHolds || [])]]);
    }
    const kids = [];
    if (g.label !== undefined) kids.push(['div', { class: 'ribbon-group-label' }, ' ' + g.label + ' ']);
    kids.push(['div', { class: 'ribbon-rows' }, row, ['div', { class: 'ribbon-row' }, ' ']]);
    return ['div', { class: 'ribbon-group', ...(g.floor === undefined ? {} : { 'data-floor': String(g.floor) }) }, ...kids];
  };
  const panelSpec = (gs, active) => ['div', { class: 'ribbon-panel' + (active ? ' active' : '') }, ...gs.map(groupSpec)];
  const content = build(doc, ['div', { class: 'ribbon-content' }, panelSpec(groups, true), ...(extraPanel ? [panelSpec(extraPanel, false)] : [])]);
  doc.body.appendChild(content);
  const panels = content.children;
  const widths = new Map();
  for (const g of [...groups, ...(extraPanel || [])]) for (const [id, , w] of g.controls) widths.set(id, w);
  const inMenu = (el) => !!el.closest('[data-more-menu]');
  const sizeOf = (el) => (el.tagName === 'DETAILS' ? MORE_W : widths.get(el.id));
  const panelWidth = { value: width };
  for (const panel of panels) {
    Object.defineProperty(panel, 'scrollWidth', {
      get: () => panel.querySelectorAll('button, details')
        .filter((el) => !inMenu(el) && el.getClientRects().length && sizeOf(el) !== undefined)
        .reduce((n, el) => n + sizeOf(el), 0),
    });
    Object.defineProperty(panel, 'clientWidth', { get: () => panelWidth.value });
  }
  const RibbonFit = load('shell/ribbon-fit.js', 'RibbonFit', win);
  const byId = (id) => doc.getElementById(id);
  const groupOf = (id) => byId(id).closest('.ribbon-group');
  const shedIn = (i) => {
    const box = content.querySelectorAll('.ribbon-group')[i].querySelector('.more-shed');
    return box ? box.children.map((c) => c.id) : [];
  };
  const resize = (w) => { panelWidth.value = w; RibbonFit.layout(); };
  return { win, doc, RibbonFit, content, panel: panels[0], panels, byId, groupOf, shedIn, resize, widths };
}

const three = (prefix, floor = 1) => ({
  label: prefix.toUpperCase(), floor,
  controls: [[prefix + '1', 1, 30], [prefix + '2', 2, 30], [prefix + '3', 3, 30]],
});

test('a panel that fits moves nothing and shows no More', () => {
  const t = setup([three('a'), three('b')], 500);
  assert.deepEqual([t.shedIn(0), t.shedIn(1)], [[], []]);
  for (const more of t.content.querySelectorAll('details')) {
    assert.equal(more.hidden, true);
    assert.equal(more.open, false);
  }
  for (const label of t.content.querySelectorAll('.ribbon-group-label')) assert.equal(label.hidden, false);
  assert.ok(!t.panel.classList.contains('ribbon-overflowing'));
});

test('rounds spread the loss: one control per group per round, lowest data-shed first, first groups first', () => {
  // In place: 270. Each first shed trades 30 for a More of 10.
  const cases = [
    [265, [['a1'], [], []]],
    [250, [['a1'], [], []]],
    [235, [['a1'], ['b1'], []]],
    [215, [['a1'], ['b1'], ['c1']]],
    [190, [['a1', 'a2'], ['b1'], ['c1']]],
    // a2 made room for c1 again.
    [205, [['a1', 'a2'], ['b1'], []]],
  ];
  for (const [width, want] of cases) {
    const t = setup([three('a'), three('b'), three('c')], width);
    assert.deepEqual([t.shedIn(0), t.shedIn(1), t.shedIn(2)], want, 'width ' + width);
    assert.equal(t.panel.classList.contains('ribbon-overflowing'), false);
  }
});

test('a shed control lands at the top of its own More, which shows', () => {
  const t = setup([{ label: 'A', floor: 1, controls: [['a1', 2, 30], ['a2', 1, 30]], menuHolds: [['p', {}, 'own']] }, three('b')], 145);
  const more = t.byId('a2').closest('details');
  assert.equal(t.groupOf('a2').querySelector('details'), more);
  assert.equal(more.hidden, false);
  const menu = more.querySelector('[data-more-menu]');
  assert.equal(menu.firstElementChild.className, 'more-shed');
  assert.equal(menu.children[1].tagName, 'P');
});

test('floors hold while another group can still give; equal orders leave in document order', () => {
  const t = setup([
    { label: 'A', floor: 2, controls: [['a1', 1, 30], ['a2', 2, 30], ['a3', 3, 30]] },
    { label: 'B', floor: 1, controls: [['b1', 1, 30], ['b2', 1, 30], ['b3', 2, 30]] },
  ], 125);
  // 180 in place; A may give one, B two, before any floor is broken.
  assert.deepEqual([t.shedIn(0), t.shedIn(1)], [['a1'], ['b1', 'b2']]);
});

test('what the rounds shed while there is room for it comes back, last out first', () => {
  // A More is as wide as a 10 px control, so shedding one gains nothing.
  const cases = [
    // 100 in place: a1 gains nothing, b1 fits the panel, and a1 comes back.
    [90, [{ label: 'A', controls: [['a1', 1, 10], ['a2', 2, 30]] }, { label: 'B', controls: [['b1', 1, 30], ['b2', 2, 30]] }], [[], ['b1']]],
    // 76 in place; past the floors A is emptied and then B, which fits at 20. A's last
    // control alone does not come back (32), but A whole does (26): its More goes too.
    [28, [{ label: 'A', controls: [['a1', 1, 4], ['a2', 2, 12]] }, { label: 'B', controls: [['b1', 1, 30], ['b2', 2, 30]] }],
      [[], ['b1', 'b2']]],
  ];
  for (const [width, groups, want] of cases) {
    const t = setup(groups, width);
    assert.deepEqual([t.shedIn(0), t.shedIn(1)], want, 'width ' + width);
    assert.equal(t.panel.classList.contains('ribbon-overflowing'), false);
  }
});

test('a panel too narrow for everything keeps whole a group its More makes no narrower', () => {
  // A More of 10 is wider than a1: emptying A makes the panel 50, not 45; A whole gives 15.
  const groups = () => [{ label: 'A', controls: [['a1', 1, 5]] }, { label: 'B', controls: [['b1', 1, 30], ['b2', 2, 30]] }];
  for (const [width, overflowing] of [[15, false], [12, true]]) {
    const t = setup(groups(), width);
    assert.deepEqual([t.shedIn(0), t.shedIn(1)], [[], ['b1', 'b2']], 'width ' + width);
    assert.equal(t.panel.classList.contains('ribbon-overflowing'), overflowing, 'width ' + width);
  }
});

test('data-floor missing, not a number or below 1 counts as 1', () => {
  // 150 in place; at 85 a floor of 1 lets a give one and b two, a floor of 0 the other way round.
  for (const floor of [undefined, 'two', '0', '-3']) {
    const t = setup([{ label: 'A', floor, controls: [['a1', 1, 30], ['a2', 2, 30]] }, three('b')], 85);
    assert.deepEqual([t.shedIn(0), t.shedIn(1)], [['a1'], ['b1', 'b2']], String(floor));
  }
});

test('past every floor the groups empty together; an emptied group wears its name', () => {
  const t = setup([three('a'), three('b')], 60);
  // 180 in place; 80 once both are at their floors; then a3 goes.
  assert.deepEqual([t.shedIn(0), t.shedIn(1)], [['a1', 'a2', 'a3'], ['b1', 'b2']]);
  const [moreA, moreB] = t.content.querySelectorAll('details');
  const [labelA, labelB] = t.content.querySelectorAll('.ribbon-group-label');
  assert.ok(moreA.classList.contains('collapsed'));
  assert.equal(labelA.hidden, true);
  const summary = moreA.children[0];
  assert.equal(summary.querySelector('.more-name').textContent, 'A');
  assert.equal(summary.getAttribute('title'), 'A');
  assert.ok(!moreB.classList.contains('collapsed'));
  assert.equal(labelB.hidden, false);
  assert.equal(moreB.children[0].getAttribute('title'), 'More', 'the markup tooltip stays on a More that never collapsed');

  t.resize(1000);
  assert.equal(summary.querySelector('.more-name'), null);
  assert.equal(summary.getAttribute('title'), null, 'the name tooltip goes and the markup one does not come back');
  assert.equal(labelA.hidden, false);
  assert.equal(moreA.hidden, true);
});

test('a panel that cannot fit at all is marked overflowing, and the rounds end', () => {
  const t = setup([three('a'), { label: 'N', floor: 1, controls: [['n1', null, 500]], noMore: true }], 100);
  assert.deepEqual(t.shedIn(0), ['a1', 'a2', 'a3']);
  assert.ok(t.panel.classList.contains('ribbon-overflowing'));
  t.resize(1000);
  assert.ok(!t.panel.classList.contains('ribbon-overflowing'));
});

test('narrowing then widening sheds exactly what each width needs and restores the former order', () => {
  // Orders run right to left in b, as in a group whose last control goes first.
  const t = setup([three('a'), { label: 'B', floor: 1, controls: [['b1', 3, 30], ['b2', 2, 30], ['b3', 1, 30]] }], 1000);
  const rows = t.content.querySelectorAll('.ribbon-row');
  const snapshot = () => rows.map((r) => r.childNodes.map((n) => (n.nodeType === 3 ? '_' : n.id || n.tagName)).join(','));
  const before = snapshot();
  const seen = new Map();
  for (const w of [170, 150, 130, 110, 90, 60, 40]) {
    t.resize(w);
    seen.set(w, JSON.stringify([t.shedIn(0), t.shedIn(1)]));
  }
  assert.deepEqual(JSON.parse(seen.get(150)), [['a1'], ['b3']]);
  for (const w of [60, 90, 110, 130, 150, 170]) {
    t.resize(w);
    assert.equal(JSON.stringify([t.shedIn(0), t.shedIn(1)]), seen.get(w), 'width ' + w);
  }
  t.resize(1000);
  assert.deepEqual(snapshot(), before);
});

test('controls go back in place in a row without white space between them, in either direction', () => {
  const t = setup([{ ...three('a'), tight: true }, { label: 'B', floor: 1, tight: true, controls: [['b1', 3, 30], ['b2', 2, 30], ['b3', 1, 30]] }], 1000);
  const rows = t.content.querySelectorAll('.ribbon-row');
  const ids = () => rows.map((r) => r.childNodes.map((n) => n.id || n.tagName).join(','));
  const before = ids();
  t.resize(60);
  assert.deepEqual([t.shedIn(0).length, t.shedIn(1).length], [3, 2]);
  t.resize(1000);
  assert.deepEqual(ids(), before);
});

test('a control the application hid never moves; one on an inactive panel does', () => {
  const t = setup([{ label: 'A', floor: 1, controls: [['a1', 1, 30, { hidden: true }], ['a2', 2, 30], ['a3', 3, 30]] }], 55,
    { extraPanel: [three('x')] });
  assert.deepEqual(t.shedIn(0), ['a2']);
  assert.ok(t.byId('a1').parentNode.classList.contains('ribbon-row'));
  assert.equal(t.byId('a1').closest('[data-more-menu]'), null);
  const x = t.panels[1].querySelector('.more-shed');
  assert.ok(x && x.children.length > 0, 'the inactive panel was fitted too');
});

test('a group whose candidates are all hidden keeps its More hidden and is not collapsed', () => {
  const t = setup([{ label: 'A', floor: 1, controls: [['a1', 1, 30, { hidden: true }], ['a2', 2, 30, { hidden: true }]] }, three('b')], 10);
  const more = t.content.querySelector('details');
  assert.equal(more.hidden, true);
  assert.ok(!more.classList.contains('collapsed'));
  assert.equal(t.content.querySelector('.ribbon-group-label').hidden, false);
});

test('controls added after the first pass take part from the next', () => {
  const t = setup([three('a')], 75);
  assert.deepEqual(t.shedIn(0), ['a1']);
  const late = t.doc.createElement('button');
  late.id = 'a0';
  late.setAttribute('data-shed', '0');
  t.widths.set('a0', 30);
  t.byId('a2').parentNode.insertBefore(late, t.byId('a2'));
  t.resize(75);
  assert.deepEqual(t.shedIn(0), ['a0', 'a1']);
  t.resize(1000);
  assert.deepEqual(late.parentNode.children.map((c) => c.id || c.tagName), ['a1', 'a0', 'a2', 'a3', 'DETAILS']);
});

test('a More open across a relayout is opened again and placed', () => {
  const t = setup([three('a'), three('b')], 165);
  const more = t.content.querySelector('details');
  more.open = true;
  const menu = more.querySelector('[data-more-menu]');
  menu.style.left = '';
  t.resize(150);
  assert.equal(more.open, true);
  assert.notEqual(menu.style.left, '');
  t.resize(1000);
  assert.equal(more.open, false, 'an emptied More closes');
  assert.equal(more.hidden, true);
});

test('placing: right-aligned under the button, 8 px from either window edge', () => {
  const t = setup([three('a')], 50);
  const more = t.content.querySelector('details');
  const menu = more.querySelector('[data-more-menu]');
  t.win.innerWidth = 300;
  for (const [left, w, want] of [[100, 50, '-30px'], [280, 50, '-38px'], [100, 400, '-92px'], [2, 50, '6px']]) {
    more.open = false;
    more.rect = { left, top: 0, width: 20, height: 20 };
    menu.rect = { left: 0, top: 0, width: w, height: 100 };
    more.open = true;
    assert.equal(menu.style.left, want, `${left} ${w}`);
    assert.equal(menu.style.right, 'auto');
  }
});

test('the Mores act as one set: one open, closed by a click elsewhere, Escape one level at a time', () => {
  const t = setup([three('a'), three('b')], 100);
  const [a, b] = t.content.querySelectorAll('details');
  a.open = true;
  b.open = true;
  assert.equal(a.open, false);
  const inside = b.querySelector('[data-more-menu]');
  inside.click();
  assert.equal(b.open, true);
  let reached = false;
  t.doc.body.addEventListener('click', () => { reached = true; });
  t.doc.body.click();
  assert.equal(b.open, false);
  assert.ok(reached, 'the click still reaches what was clicked');

  const inner = build(t.doc, ['details', {}, ['summary', {}, 'Colours'], ['div', {}, 'list']]);
  b.querySelector('[data-more-menu]').appendChild(inner);
  b.open = true;
  inner.open = true;
  const esc = () => {
    const e = new FakeEvent('keydown', { key: 'Escape' });
    t.doc.body.dispatchEvent(e);
    return e;
  };
  assert.ok(esc().defaultPrevented);
  assert.deepEqual([inner.open, b.open], [false, true]);
  assert.equal(t.doc.activeElement, inner.children[0]);
  esc();
  assert.equal(b.open, false);
  assert.equal(t.doc.activeElement, b.children[0]);

  b.open = true;
  const taken = (e) => e.preventDefault();
  t.doc.body.addEventListener('keydown', taken);
  esc();
  assert.equal(b.open, true, 'a press another handler took closes nothing');
  t.doc.body.removeEventListener('keydown', taken);
  const composing = new FakeEvent('keydown', { key: 'Escape', isComposing: true });
  t.doc.body.dispatchEvent(composing);
  assert.equal(b.open, true);
});

test('relayout asks for one frame however often it is called', () => {
  const t = setup([three('a')], 1000);
  const before = t.win.pendingFrames();
  t.RibbonFit.relayout();
  t.RibbonFit.relayout();
  assert.equal(t.win.pendingFrames(), before + 1);
  t.win.flushFrames();
  t.RibbonFit.relayout();
  assert.equal(t.win.pendingFrames(), 1);
});

test('without a .ribbon-content nothing starts', () => {
  const win = fakeWindow();
  const RibbonFit = load('shell/ribbon-fit.js', 'RibbonFit', win);
  assert.equal(win.document.listeners.length, 0);
  RibbonFit.layout();
});
