// Form filling in the real window: typing becomes one undoable step after a
// pause, a radio group changes in one step, Next and Previous wrap while Tab
// crosses pages and leaves the form at both ends, the required check names
// what is empty, Reset is one step, locked files disable every field, and
// what was filled is in the saved file as another reader sees it.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Key } = require('selenium-webdriver');
const { launch, By, BUILD } = require('./harness');
const { acroForm, xfaForm } = require('./form-fixtures');

const SCRIPTS = 'This form has scripts for calculations or checks. Tomel does not run them, so totals and checks are not updated as you type.';
const CERTIFIED = 'This PDF was certified by its author with no changes allowed';
const NO_FILL = 'This PDF does not allow filling its form';
const XFA = 'This is a dynamic (XFA) form. Tomel cannot show or fill it.';
const CHECKS = " Tomel does not run this form's scripts, so the checks they make were not run.";

let app;
let dir;
const files = {};

// Page-side helpers: the document by name, its field by name (and export value for a radio).
const HELPERS = `
  const docNamed = (n) => TomelDocuments.list.find((d) => d.name === n);
  const fieldOf = (doc, name, value) => doc.formFields.find((f) => f.name === name && (value === undefined || f.exportValue === value));
  const elementOf = (doc, f) => doc.scroller.querySelector('.annotationLayer [data-element-id="' + f.id + '"]');
`;
const page = (body, ...args) => app.value(HELPERS + body, ...args);

async function activate(name, note) {
  await page(`TomelDocuments.activate(docNamed(${JSON.stringify(name)})); return true;`);
  await app.until(`${HELPERS} const doc = docNamed(${JSON.stringify(name)});
    return TomelDocuments.active === doc && !!doc.formFields && document.getElementById('form-note-text').textContent === ${JSON.stringify(note)}
      || document.getElementById('form-note-text').textContent;`, { what: name + ' is attached' });
}

async function showPage(name, n) {
  await page(`docNamed(${JSON.stringify(name)}).goToPage(${n}); return true;`);
  await app.until(`${HELPERS} const doc = docNamed(${JSON.stringify(name)});
    return !!doc.scroller.querySelector('.page[data-page-number="${n}"] .annotationLayer [data-element-id]');`,
  { what: `page ${n} of ${name} has its fields drawn` });
}

async function shoot(name) {
  const file = path.join(BUILD, 'e2e-screens', name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  await app.frames(2);
  execFileSync('import', ['-window', 'root', '-display', process.env.DISPLAY, file]);
}

const activeField = () => page(`const el = document.activeElement;
  return el && el.hasAttribute('data-element-id') && el.closest('.annotationLayer') ? el.name + (el.type === 'radio' ? ':' + el.id : '') : null;`);

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tomel-forms-'));
  files.form = path.join(dir, 'form.pdf');
  fs.writeFileSync(files.form, acroForm());
  files.certified = path.join(dir, 'certified.pdf');
  fs.writeFileSync(files.certified, acroForm({ certified: true }));
  const plain = path.join(dir, 'plain.pdf');
  fs.writeFileSync(plain, acroForm());
  files.nofill = path.join(dir, 'nofill.pdf');
  execFileSync('qpdf', ['--encrypt', '', 'owner', '256', '--annotate=n', '--form=n', '--', plain, files.nofill]);
  fs.rmSync(plain);
  files.xfa = path.join(dir, 'xfa.pdf');
  fs.writeFileSync(files.xfa, xfaForm());
  files.sig = path.join(dir, 'sig.pdf');
  fs.writeFileSync(files.sig, acroForm({ signature: true }));

  app = await launch({ args: [files.form, files.certified, files.nofill, files.xfa, files.sig] });
  await app.web.manage().window().setRect({ x: 0, y: 0, width: 1400, height: 1000 });
  for (const name of ['form.pdf', 'certified.pdf', 'nofill.pdf', 'xfa.pdf', 'sig.pdf']) {
    await app.until(`return TomelDocuments.list.some((d) => d.name === ${JSON.stringify(name)} && !!d.pdf && !!d.formFields);`,
      { what: name + ' opens with its fields read' });
  }
  // Field steps live in the layer's undo history, which the annotation tools give each PDF.
  await app.until('return TomelDocuments.list.every((d) => d.annotations instanceof TomelAnnotationLayer);',
    { what: 'every PDF has its annotation layer' });
  await page(`document.querySelector('.ribbon-tab[data-tab="forms"]').click(); return true;`);
});
after(async () => {
  if (app) await app.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('the fields are read in page order with their kinds, and a drop-down without a value shows a blank', async () => {
  await activate('form.pdf', SCRIPTS);
  const fields = await page(`return docNamed('form.pdf').formFields.map((f) => [f.name, f.page, f.kind, f.required, f.label, f.scripted]);`);
  assert.deepEqual(fields, [
    ['name', 1, 'text', true, 'Full name', false],
    ['agree', 1, 'checkbox', true, 'I agree', false],
    ['size', 1, 'radio', true, 'size', false],
    ['size', 1, 'radio', true, 'size', false],
    ['email', 1, 'text', false, 'email', true],
    ['colour', 2, 'choice', true, 'Colour', false],
    ['pets', 2, 'choice', false, 'pets', false],
    ['notes', 2, 'text', true, 'notes', false],
  ]);
  await showPage('form.pdf', 2);
  const shown = await page(`const doc = docNamed('form.pdf'); const el = elementOf(doc, fieldOf(doc, 'colour'));
    return [el.value, el.options[el.selectedIndex].textContent];`);
  assert.deepEqual(shown, [' ', '']);
});

test('the note says what Tomel does not do, and locked files disable every field', async () => {
  await activate('xfa.pdf', XFA);
  assert.equal(await page(`return document.getElementById('form-next').disabled && document.getElementById('form-next').title;`),
    'No supported form fields found');

  for (const [name, reason] of [['certified.pdf', CERTIFIED], ['nofill.pdf', NO_FILL]]) {
    await activate(name, SCRIPTS + ' ' + reason + '.');
    // Page 2 is drawn after the document was attached: it is locked as it appears.
    for (const n of [1, 2]) {
      await showPage(name, n);
      await app.until(`${HELPERS} const doc = docNamed(${JSON.stringify(name)});
        const els = [...doc.scroller.querySelectorAll('.page[data-page-number="${n}"] .annotationLayer :is(input, select, textarea)')];
        return els.length > 0 && els.every((el) => el.disabled && el.title === ${JSON.stringify(reason)});`,
      { what: `every field on page ${n} of ${name} is locked` });
    }
    const controls = await page(`return ['form-highlight', 'form-prev', 'form-next', 'form-check', 'form-clear', 'form-reset']
      .map((id) => { const el = document.getElementById(id); return [id, el.disabled, el.title]; });`);
    assert.deepEqual(controls, [
      ['form-highlight', false, reason], ['form-prev', true, reason], ['form-next', true, reason],
      ['form-check', true, reason], ['form-clear', true, reason], ['form-reset', true, reason],
    ]);
  }
  await shoot('forms-locked.png');
});

test('the required check lists four of five empty fields, counting a radio group once', async () => {
  await activate('form.pdf', SCRIPTS);
  await page(`document.getElementById('form-check').click(); return true;`);
  await app.until(`return document.getElementById('form-note-text').textContent.includes('required');`, { what: 'the check answers' });
  const note = await page(`return document.getElementById('form-note-text').textContent;`);
  assert.equal(note, '5 required fields are empty: \u201cFull name\u201d on page 1, \u201cI agree\u201d on page 1, ' +
    '\u201csize\u201d on page 1, \u201cColour\u201d on page 2, and 1 more.' + CHECKS);
  // The first missing field takes the focus, and every missing field on a drawn page is outlined.
  await app.until(`return document.activeElement && document.activeElement.name === 'name';`, { what: 'the first missing field is focused' });
  const outlined = await page(`const doc = docNamed('form.pdf');
    return [...doc.scroller.querySelectorAll('.page[data-page-number="1"] .field-missing')].map((el) => el.name);`);
  assert.deepEqual(outlined, ['name', 'agree', 'size']);
  // Drawn with the warning's outline, the focused one too; a required field that is filled has none.
  const drawn = await page(`const doc = docNamed('form.pdf');
    const look = (el) => { const s = getComputedStyle(el); return [el.name, s.outlineStyle, s.outlineWidth, s.outlineColor]; };
    return [...doc.scroller.querySelectorAll('.page[data-page-number="1"] .field-missing')].map(look);`);
  assert.deepEqual(drawn, ['name', 'agree', 'size'].map((name) => [name, 'solid', '2px', 'rgb(196, 43, 28)']));
  await shoot('forms-required.png');

  // The second radio of the group fills the group.
  await app.web.findElement(By.css(`[data-element-id="${await page(`return fieldOf(docNamed('form.pdf'), 'size', 'M').id;`)}"]`)).click();
  await page(`document.getElementById('form-check').click(); return true;`);
  await app.until(`return document.getElementById('form-note-text').textContent.startsWith('4 ');`, { what: 'the check counts four' });
  assert.equal(await page(`return document.getElementById('form-note-text').textContent;`),
    '4 required fields are empty: \u201cFull name\u201d on page 1, \u201cI agree\u201d on page 1, ' +
    '\u201cColour\u201d on page 2, \u201cnotes\u201d on page 2.' + CHECKS);
  assert.deepEqual(await page(`const doc = docNamed('form.pdf');
    return [...doc.scroller.querySelectorAll('.page[data-page-number="1"] [name="size"]')].map((el) => getComputedStyle(el).outlineStyle);`),
  ['none', 'none'], 'the filled group is no longer outlined');
  await page(`docNamed('form.pdf').annotations.undo(); return true;`);
});

test('typing becomes one Fill field step after a pause, and Undo shows the file value at once', async () => {
  await activate('form.pdf', SCRIPTS);
  await showPage('form.pdf', 1);
  const before = await page(`const doc = docNamed('form.pdf');
    window.__past = doc.annotations.set.past.length;
    const el = elementOf(doc, fieldOf(doc, 'email'));
    el.focus();
    for (const text of ['b', 'bo', 'bob']) { el.value = text; el.dispatchEvent(new InputEvent('input', { bubbles: true })); }
    return doc.annotations.set.past.length - __past;`);
  assert.equal(before, 0, 'no step while the typing pause runs');
  await app.until(`${HELPERS} return docNamed('form.pdf').annotations.set.past.length > __past;`, { what: 'the typing becomes a step' });
  const step = await page(`const doc = docNamed('form.pdf'); const set = doc.annotations.set;
    return { count: set.past.length - __past, top: set.top(), id: fieldOf(doc, 'email').id, modified: set.isModified() };`);
  assert.equal(step.count, 1);
  assert.equal(step.top.label, 'Fill field');
  assert.deepEqual(step.top.fields, [{ id: step.id, after: { value: 'bob' } }]);
  assert.equal(step.modified, true);

  const undone = await page(`const doc = docNamed('form.pdf'); const f = fieldOf(doc, 'email');
    doc.annotations.undo();
    const shown = elementOf(doc, f).value;
    const stored = doc.pdf.annotationStorage.has(f.id);
    doc.annotations.redo();
    return [shown, stored, elementOf(doc, f).value];`);
  assert.deepEqual(undone, ['ann@example.org', false, 'bob']);
  await page(`docNamed('form.pdf').annotations.undo(); return true;`);
});

test('a radio click is one step for the whole group, and Undo puts the group back', async () => {
  await activate('form.pdf', SCRIPTS);
  await showPage('form.pdf', 1);
  const ids = await page(`const doc = docNamed('form.pdf'); window.__past = doc.annotations.set.past.length;
    return [fieldOf(doc, 'size', 'S').id, fieldOf(doc, 'size', 'M').id];`);
  const click = async (id) => {
    const steps = await page('return docNamed("form.pdf").annotations.set.past.length;');
    await app.web.findElement(By.css(`[data-element-id="${id}"]`)).click();
    await app.until(`${HELPERS} return docNamed('form.pdf').annotations.set.past.length > ${steps};`, { what: 'the click becomes a step' });
    return page('return docNamed("form.pdf").annotations.set.top().fields.map((f) => [f.id, f.after && f.after.value]).sort();');
  };
  assert.deepEqual(await click(ids[1]), [[ids[1], true]]);
  assert.deepEqual(await click(ids[0]), [[ids[0], true], [ids[1], false]].sort());
  const checked = await page(`const doc = docNamed('form.pdf');
    doc.annotations.undo();
    return [doc.annotations.set.past.length - __past, ...['S', 'M'].map((v) => elementOf(doc, fieldOf(doc, 'size', v)).checked)];`);
  assert.deepEqual(checked, [1, false, true]);
  await page(`docNamed('form.pdf').annotations.undo(); return true;`);
});

test('Next and Previous wrap around the form, and Tab crosses pages but leaves the form at both ends', async () => {
  await activate('form.pdf', SCRIPTS);
  await page(`TomelForms.state.lastField = null; return true;`);
  const press = async (id, want) => {
    await page(`document.getElementById(${JSON.stringify(id)}).click(); return true;`);
    await app.until(`const el = document.activeElement; return !!el && el.name === ${JSON.stringify(want)} || (el && el.name);`,
      { what: `${id} reaches ${want}` });
  };
  await press('form-prev', 'notes');   // nothing visited yet: Previous goes to the last field
  await press('form-next', 'name');    // past the last: the first
  await press('form-prev', 'notes');   // before the first: the last

  const key = async (shift) => {
    const actions = app.web.actions({ async: true });
    if (shift) await actions.keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
    else await actions.sendKeys(Key.TAB).perform();
  };
  const focus = (name) => page(`const doc = docNamed('form.pdf'); elementOf(doc, fieldOf(doc, ${JSON.stringify(name)})).focus(); return true;`);

  await showPage('form.pdf', 1);
  await focus('email');
  await key(false);
  await app.until(`return document.activeElement && document.activeElement.name === 'colour' || (document.activeElement && document.activeElement.name);`,
    { what: 'Tab from the last field of page 1 reaches page 2' });
  await key(true);
  await app.until(`return document.activeElement && document.activeElement.name === 'email' || (document.activeElement && document.activeElement.name);`,
    { what: 'Shift+Tab comes back to page 1' });

  await focus('name');
  await key(true);
  await app.until(`const el = document.activeElement; return !!el && el.name !== 'name';`, { what: 'Shift+Tab moves on' });
  assert.equal(await activeField(), null, 'Shift+Tab in the first field leaves the form');

  await showPage('form.pdf', 2);
  await focus('notes');
  await key(false);
  await app.until(`const el = document.activeElement; return !!el && el.name !== 'notes';`, { what: 'Tab moves on' });
  assert.equal(await activeField(), null, 'Tab in the last field leaves the form');
});

test('Reset is one undoable step, and a second Reset says every field has its default', async () => {
  await activate('form.pdf', SCRIPTS);
  await showPage('form.pdf', 1);
  // Something to reset: a name typed and the box checked.
  await page(`const doc = docNamed('form.pdf');
    window.__start = doc.annotations.set.past.length;
    const name = elementOf(doc, fieldOf(doc, 'name'));
    name.value = 'Ann'; name.dispatchEvent(new Event('input', { bubbles: true })); name.dispatchEvent(new Event('change', { bubbles: true }));
    await new Promise((r) => setTimeout(r, 0));
    elementOf(doc, fieldOf(doc, 'agree')).click();
    return true;`);
  await app.until(`${HELPERS} return docNamed('form.pdf').annotations.set.past.length === __start + 2;`, { what: 'the edits are steps' });
  await page(`window.__past = docNamed('form.pdf').annotations.set.past.length; return true;`);

  const answer = async (label) => {
    await page(`document.getElementById('form-reset').click(); return true;`);
    await app.until(`return !!document.querySelector('dialog.tomel-dialog[open]');`, { what: 'the reset question' });
    assert.equal(await page(`return document.querySelector('dialog.tomel-dialog[open] p').textContent;`),
      'Put every field of \u201cform.pdf\u201d back to its default value? You can undo this.');
    await page(`[...document.querySelectorAll('dialog.tomel-dialog[open] button')].find((b) => b.textContent === ${JSON.stringify(label)}).click(); return true;`);
  };
  await answer('Reset');
  await app.until(`${HELPERS} const set = docNamed('form.pdf').annotations.set; return set.top().label === 'Reset form';`, { what: 'the reset step' });
  const after = await page(`const doc = docNamed('form.pdf'); const f = (n) => elementOf(doc, fieldOf(doc, n));
    return [doc.annotations.set.past.length - __past, f('name').value, f('agree').checked, f('email').value];`);
  assert.deepEqual(after, [1, '', false, 'desk@example.org']);

  await answer('Reset');
  await app.until(`return document.getElementById('form-note-text').textContent === 'Every field already has its default value.';`,
    { what: 'the second reset says so' });
  assert.equal(await page(`return docNamed('form.pdf').annotations.set.past.length - __past;`), 1);

  const undone = await page(`const doc = docNamed('form.pdf'); const f = (n) => elementOf(doc, fieldOf(doc, n));
    doc.annotations.undo();
    return [f('name').value, f('agree').checked, f('email').value];`);
  assert.deepEqual(undone, ['Ann', true, 'ann@example.org']);
});

test('Clear empties the field last visited as one step, and Highlight fields turns the wash off everywhere', async () => {
  await activate('form.pdf', SCRIPTS);
  await showPage('form.pdf', 1);
  await page(`const doc = docNamed('form.pdf'); window.__past = doc.annotations.set.past.length;
    elementOf(doc, fieldOf(doc, 'email')).focus(); return true;`);
  assert.deepEqual(await page(`const b = document.getElementById('form-clear'); return [b.disabled, b.title];`), [false, 'Clear selected field']);
  await page(`document.getElementById('form-clear').click(); return true;`);
  await app.until(`${HELPERS} return docNamed('form.pdf').annotations.set.past.length === __past + 1;`, { what: 'the clearing is a step' });
  const cleared = await page(`const doc = docNamed('form.pdf'); const el = elementOf(doc, fieldOf(doc, 'email'));
    const shown = [el.value, document.activeElement === el, doc.annotations.set.top().label];
    doc.annotations.undo();
    return [...shown, el.value];`);
  assert.deepEqual(cleared, ['', true, 'Fill field', 'ann@example.org']);

  const plainClass = () => page(`return [document.getElementById('form-highlight').getAttribute('aria-pressed'),
    ...TomelDocuments.list.map((d) => d.scroller.classList.contains('fields-plain'))];`);
  await page(`document.getElementById('form-highlight').click(); return true;`);
  assert.deepEqual(await plainClass(), ['false', true, true, true, true, true]);
  await page(`document.getElementById('form-highlight').click(); return true;`);
  assert.deepEqual(await plainClass(), ['true', false, false, false, false, false]);
});

test('what was filled is in the saved file, and a chosen entry undone shows the blank again', async () => {
  await activate('form.pdf', SCRIPTS);
  await showPage('form.pdf', 2);
  const choice = await page(`const doc = docNamed('form.pdf'); const el = elementOf(doc, fieldOf(doc, 'colour'));
    el.value = 'Green'; el.dispatchEvent(new Event('input', { bubbles: true })); el.dispatchEvent(new Event('change', { bubbles: true }));
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    doc.annotations.undo();
    const blank = [el.value, el.options[el.selectedIndex].textContent];
    doc.annotations.redo();
    return [...blank, el.value];`);
  assert.deepEqual(choice, [' ', '', 'Green']);

  const saved = await page(`const doc = docNamed('form.pdf');
    const notes = elementOf(doc, fieldOf(doc, 'notes'));
    notes.value = 'Line \u00e9'; notes.dispatchEvent(new Event('input', { bubbles: true })); notes.dispatchEvent(new Event('change', { bubbles: true }));
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    doc.flushFields();
    const bytes = await doc.pdf.saveDocument();
    await zirnShell.invoke('save_pdf', bytes, { headers: { 'tomel-id': doc.id } });
    return bytes.length;`);
  assert.ok(saved > 0);
  execFileSync('qpdf', ['--check', files.form]);
  const json = JSON.parse(execFileSync('qpdf', ['--json', '--json-key=acroform', files.form], { encoding: 'utf8' }));
  const values = {};
  // qpdf writes text values with a "u:" before them.
  for (const f of json.acroform.fields) values[f.fullname] = typeof f.value === 'string' ? f.value.replace(/^u:/, '') : f.value;
  assert.equal(values.name, 'Ann');
  assert.equal(values.agree, '/Yes');
  assert.equal(values.email, 'ann@example.org');
  assert.equal(values.colour, 'Green');
  assert.equal(values.notes, 'Line \u00e9');
});

test('Next hands an unsigned signature field to the signing side; Tab only moves to it', async () => {
  // The signing side as the window's signing module offers it: a button over each field, a list per page, a request to sign.
  await page(`window.__signs = [];
    window.TomelSignUI = {
      signedFields: () => new Set(),
      loadFields: async (doc, n) => doc.formFields.filter((f) => f.kind === 'signature' && f.page === n)
        .map((f) => ({ id: f.id, rect: f.rect, label: f.label, name: f.name, signed: false, unchecked: false, hidden: false })),
      drawFields: async (doc, n) => {
        const layer = doc.scroller.querySelector('.page[data-page-number="' + n + '"] .annotationLayer');
        for (const f of doc.formFields.filter((f) => f.kind === 'signature' && f.page === n)) {
          if (!layer || layer.querySelector('[data-element-id="' + f.id + '"]')) continue;
          const b = document.createElement('button');
          b.className = 'sig-field-slot';
          b.setAttribute('data-element-id', f.id);
          b.textContent = 'Sign here';
          layer.append(b);
        }
      },
      signField: (request) => { __signs.push(request); },
    };
    return true;`);
  await activate('sig.pdf', SCRIPTS);
  await showPage('sig.pdf', 1);
  const sig = await page(`const doc = docNamed('sig.pdf'); const f = fieldOf(doc, 'approval');
    TomelForms.state.lastField = { doc, id: fieldOf(doc, 'email').id };
    return { id: f.id, rect: f.rect };`);
  await page(`document.getElementById('form-next').click(); return true;`);
  await app.until(`return __signs.length > 0;`, { what: 'Next asks for the signature' });
  assert.deepEqual(await page('return __signs;'), [{ page: 1, rect: sig.rect, name: 'approval', label: 'Approver' }]);
  assert.equal(await page(`return document.activeElement.getAttribute('data-element-id');`), sig.id);
  assert.deepEqual(await page(`const b = document.getElementById('form-clear'); return [b.disabled, b.title];`),
    [true, 'Click in a field to clear it']);

  await page(`const doc = docNamed('sig.pdf'); elementOf(doc, fieldOf(doc, 'email')).focus(); return true;`);
  await app.web.actions({ async: true }).sendKeys(Key.TAB).perform();
  await app.until(`return document.activeElement.getAttribute('data-element-id') === ${JSON.stringify(sig.id)};`, { what: 'Tab reaches the signature field' });
  await app.web.actions({ async: true }).sendKeys(Key.TAB).perform();
  await app.until(`return document.activeElement.name === 'colour';`, { what: 'Tab goes on from the signature field' });
  assert.equal(await page('return __signs.length;'), 1, 'Tab never asks for a signature');
});
