// Saved signing styles in the real window: a typed style with an accented
// name, one in CJK (drawn as outlines), a style drawn with real pointer
// strokes and one from a PNG are made in the editor, managed in the
// Signatures dialog, and still there, drawable, after a restart.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { launch, By, scratch, shot } = require('./harness');
const { makePdf } = require('../../tools/make_test_pdfs');
const { xdo, pause, pointer } = require('./page-pointer');

const { apps, folder } = scratch('tomel-sigstyles-');

// A signature photographed on white: a grey-white page with a dark stroke in
// the middle, so trimming and clearing the white both have work to do.
function signaturePng(width, height) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const ink = y >= 30 && y < 50 && x >= 40 && x < 160;
      const o = y * (width * 4 + 1) + 1 + x * 4;
      raw[o] = ink ? 20 : 250; raw[o + 1] = ink ? 30 : 250; raw[o + 2] = ink ? 90 : 250; raw[o + 3] = 255;
    }
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => { let c = 0xFFFFFFFF; for (const b of buf) c = crcTable[(c ^ b) & 0xFF] ^ (c >>> 8); return (c ^ 0xFFFFFFFF) >>> 0; };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4); sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 6;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

async function start(env, file) {
  const app = await launch({ args: [file], env });
  apps.push(app);
  await app.web.manage().window().setRect({ x: 0, y: 0, width: 1400, height: 1000 });
  await app.until(`return !!window.TomelWindow && !!window.pdfjsLib && TomelDocuments.list.length === 1
    && !document.getElementById('sign-manage').disabled;`, { what: 'the page starts with the document' });
  return app;
}

async function quit(app) {
  apps.splice(apps.indexOf(app), 1);
  await app.close();
}

// The open dialog titled `title`, as a script expression.
const dialog = (title) => `[...document.querySelectorAll('dialog[open]')].find((d) => d.querySelector('h2').textContent === ${JSON.stringify(title)})`;

async function pressIn(app, title, label) {
  await app.until(`const d = ${dialog(title)}; if (!d) return false;
    const b = [...d.querySelectorAll('.dialog-actions button')].find((x) => x.textContent === arguments[0]);
    if (!b || b.disabled) return 'disabled'; b.click(); return true;`, { what: `${label} in ${title}` }, label);
}

async function openManager(app) {
  await app.value(`document.getElementById('sign-manage').click(); return true;`);
  await app.until(`return !!${dialog('Signatures')};`, { what: 'the Signatures dialog opens' });
}

async function openEditor(app) {
  await app.value(`document.getElementById('sig-create').click(); return true;`);
  await app.until(`return !!${dialog('Create signature')};`, { what: 'the editor opens' });
}

// Saves the editor once its preview shows a drawing.
async function saveEditor(app) {
  await app.until(`const p = document.getElementById('sig-preview'); return !!p.querySelector('svg path, svg image') || p.textContent;`,
    { what: 'the preview draws the style' });
  await pressIn(app, 'Create signature', 'Save signature');
  await app.until(`return !${dialog('Create signature')};`, { what: 'the editor closes' });
}

const rowNames = (app) => app.value(`return [...document.querySelectorAll('#sig-table tbody tr')].map((r) => r.querySelector('strong').textContent);`);

test('typed, CJK, drawn and image styles are made, managed, and kept across a restart', async () => {
  const home = folder();
  const env = { XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data') };
  const file = path.join(home, 'letter.pdf');
  fs.writeFileSync(file, makePdf({ pages: [{ text: [{ x: 72, y: 720, size: 18, str: 'Letter' }] }] }));
  const app = await start(env, file);

  await openManager(app);
  assert.equal(await app.value(`return document.getElementById('sig-empty').hidden;`), false);

  // Typed, with accents, typed through the keyboard.
  await openEditor(app);
  assert.deepEqual(await app.value(`return [document.getElementById('sig-name').value, document.getElementById('sig-default').checked];`),
    ['My signature', true]);
  const typed = await app.web.findElement(By.id('sig-type-name'));
  await typed.clear();
  await typed.sendKeys('Zoë Ångström');
  // The printed name follows the typed name while it has not been edited.
  await app.until(`return document.getElementById('sig-printed').value === 'Zoë Ångström' || document.getElementById('sig-printed').value;`,
    { what: 'the printed name follows' });
  await shot(app, 'sig-editor-typed');
  await saveEditor(app);

  // CJK, with a CJK printed name: both the mark and the name line become outlines.
  await openEditor(app);
  assert.equal(await app.value(`return document.getElementById('sig-name').value;`), 'Signature 2');
  await app.value(`const t = document.getElementById('sig-type-name'); t.value = '山田太郎';
    t.dispatchEvent(new Event('input', { bubbles: true }));
    const n = document.getElementById('sig-name'); n.value = 'Kanji'; n.dispatchEvent(new Event('input', { bubbles: true }));
    return true;`);
  await saveEditor(app);

  // Drawn with the real pointer.
  await openEditor(app);
  await app.value(`document.getElementById('sig-tab-draw').click(); const n = document.getElementById('sig-name');
    n.value = 'Scribble'; n.dispatchEvent(new Event('input', { bubbles: true })); return true;`);
  const pad = pointer(app);
  const box = await app.value(`const b = document.getElementById('sig-pad').getBoundingClientRect(); return [b.left, b.top];`);
  const strokes = [[[40, 90], [80, 60], [120, 100], [160, 50]], [[200, 80], [260, 82], [300, 70]]];
  for (const stroke of strokes) {
    const points = [];
    for (const [x, y] of stroke) points.push(await pad.screenOf([box[0] + x, box[1] + y]));
    xdo('mousemove', ...points[0]);
    await pause();
    xdo('mousedown', 1);
    for (const p of points.slice(1)) { await pause(); xdo('mousemove', ...p); }
    await pause();
    xdo('mouseup', 1);
    await pause();
  }
  await app.until(`return !document.getElementById('sig-pad-undo').disabled;`, { what: 'the strokes reach the pad' });
  await shot(app, 'sig-editor-drawn');
  await saveEditor(app);

  // From a PNG chosen in the file input.
  await openEditor(app);
  const png = signaturePng(200, 80).toString('base64');
  await app.value(`document.getElementById('sig-tab-image').click();
    const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
    const input = document.getElementById('sig-image-file'); const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'ink.png', { type: 'image/png' })); input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    const n = document.getElementById('sig-name'); n.value = 'Scan'; n.dispatchEvent(new Event('input', { bubbles: true }));
    return true;`, png);
  await app.until(`return document.getElementById('sig-image-name').textContent === 'ink.png' || document.getElementById('sig-image-name').textContent;`,
    { what: 'the image is read' });
  await saveEditor(app);

  assert.deepEqual(await rowNames(app), ['My signature', 'Kanji', 'Scribble', 'Scan']);
  assert.equal(await app.value(`return document.getElementById('sig-count').textContent;`), '4 saved signatures');
  await app.until(`return document.querySelectorAll('#sig-table .sig-look svg').length === 4 || document.querySelectorAll('#sig-table .sig-look svg').length;`,
    { what: 'every row shows its look' });
  await shot(app, 'sig-manager');

  // Managing: set the drawn one as default, rename the image one, delete the CJK one.
  await app.value(`document.querySelector('#sig-table tr[data-id="' + TomelSignatures.styles[2].id + '"]').click();
    document.getElementById('sig-set-default').click(); return true;`);
  assert.equal(await app.value(`return document.querySelector('#sig-table tr[aria-selected="true"] .sig-badge').textContent;`), 'Default');
  await app.value(`document.querySelector('#sig-table tr[data-id="' + TomelSignatures.styles[3].id + '"]').click();
    document.getElementById('sig-rename').click(); return true;`);
  await app.until(`return !!${dialog('Rename signature')};`, { what: 'the rename question' });
  await app.value(`const i = document.getElementById('sig-rename-input'); i.value = '  Scanned ink '; return true;`);
  await pressIn(app, 'Rename signature', 'Rename');
  await app.value(`document.querySelector('#sig-table tr[data-id="' + TomelSignatures.styles[1].id + '"]').click();
    document.getElementById('sig-delete').click(); return true;`);
  await app.until(`const d = ${dialog('Delete signature')}; return !!d && d.querySelector('p').textContent === 'Delete “Kanji” from this device?';`,
    { what: 'the delete question' });
  await pressIn(app, 'Delete signature', 'Delete');
  await app.until(`return document.querySelectorAll('#sig-table tbody tr').length === 3;`, { what: 'the row goes' });
  assert.deepEqual(await rowNames(app), ['My signature', 'Scribble', 'Scanned ink']);
  await pressIn(app, 'Signatures', 'Close');

  const before = await app.value(`return TomelSignatures.styles;`);
  await quit(app);

  const next = await start(env, file);
  const styles = await next.value(`TomelSignatures.load(); return TomelSignatures.styles;`);
  assert.deepEqual(styles, before);
  const [typedStyle, drawn, image] = styles;
  assert.deepEqual(typedStyle.typed, { text: 'Zoë Ångström', font: 'handwritten' });
  assert.ok(typedStyle.outlines.length >= 8 && typedStyle.outlines.every((o) => o.length >= 6), 'the typed name is kept as outlines');
  assert.equal(drawn.kind, 'draw');
  assert.equal(drawn.strokes.length, 2);
  // The pad's first stroke runs through the first point pressed (pad pixels, 0.1 steps).
  assert.ok(Math.abs(drawn.strokes[0][0] - 40) <= 2 && Math.abs(drawn.strokes[0][1] - 90) <= 2, JSON.stringify(drawn.strokes[0]));
  assert.equal(image.name, 'Scanned ink');
  assert.equal(image.image.fileName, 'ink.png');
  // Trimmed to the ink and a margin of round(0.03 * 120) + 1 = 5 pixels.
  assert.deepEqual([image.image.width, image.image.height], [130, 30]);
  assert.equal(await next.value(`return TomelSignatures.defaultId;`), drawn.id);

  // Each still composes; the image's white was made clear, so it has a soft mask.
  const drawings = await next.value(`const out = [];
    for (const s of TomelSignatures.styles) {
      const d = await TomelSignatures.compose(s, new Date(2026, 11, 14)); await TomelSignatures.prepare(d);
      out.push({ alt: d.alt, images: d.images.map((i) => { const p = TomelSignatures.pixels(i.id); return [p.width, p.height, !!p.alpha]; }) });
    } return out;`);
  assert.deepEqual(drawings.map((d) => d.images), [[], [], [[130, 30, true]]]);
  assert.equal(drawings[0].alt, 'Visual signature: Zoë Ångström, 14 Dec 2026');

  await openManager(next);
  assert.deepEqual(await rowNames(next), ['My signature', 'Scribble', 'Scanned ink']);
  await quit(next);
});

test('the drawing rules: a CJK name line as outlines, the pad point rule, the printed name that stops following', async () => {
  const home = folder();
  const env = { XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data') };
  const file = path.join(home, 'note.pdf');
  fs.writeFileSync(file, makePdf({ pages: [{ text: [{ x: 72, y: 720, size: 18, str: 'Note' }] }] }));
  const app = await start(env, file);
  const got = await app.value(`const style = { kind: 'draw', strokes: [[10, 10, 60, 30]], printedName: '山田 Σοφία', showName: true,
      showDate: false, layout: 'above' };
    const d = await TomelSignatures.compose(style, new Date());
    return { content: d.content, svg: d.svg };`);
  assert.ok(!/Tj/.test(got.content), 'no text operator for the name');
  assert.match(got.content, /q 0\.19 0\.19 0\.19 rg\n[\s\S]*f\*\nQ$/);
  assert.match(got.svg, /<path d="[^"]+" fill="rgb\(48,48,48\)" fill-rule="evenodd"\/>$/);
  assert.ok(!/<text/.test(got.svg));

  // An image with no clear pixel keeps no alpha samples, so no soft mask is written for it.
  const opaque = await app.value(`const c = document.createElement('canvas'); c.width = 8; c.height = 4;
    const g = c.getContext('2d'); g.fillStyle = 'rgb(10,20,30)'; g.fillRect(0, 0, 8, 4);
    const image = await TomelSignatures.readImage(c.toDataURL('image/png'), { removeWhite: true, trim: true });
    const d = await TomelSignatures.compose({ kind: 'image', image, layout: 'above' }, new Date());
    await TomelSignatures.prepare(d); const p = TomelSignatures.pixels(d.images[0].id);
    return [image.width, image.height, p.alpha, Array.from(p.rgb.slice(0, 3)), d.images[0].name];`);
  assert.deepEqual(opaque, [8, 4, null, [10, 20, 30], 'Im0']);

  // The pad: a move under one pad pixel adds no point; undo, redo and clear follow the strokes.
  const pad = await app.value(`const changes = [];
    const pad = new TomelSignUI.Pad({ onChange: () => changes.push(pad.strokes.length) });
    const buttons = { undo: document.createElement('button'), redo: document.createElement('button'), clear: document.createElement('button') };
    pad.buttons = buttons; pad.draw();
    document.body.append(pad.canvas);
    const b = pad.canvas.getBoundingClientRect();
    const at = (type, x, y) => pad.canvas.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, pointerId: 1,
      clientX: b.left + pad.canvas.clientLeft + x, clientY: b.top + pad.canvas.clientTop + y }));
    const states = () => [buttons.undo.disabled, buttons.redo.disabled, buttons.clear.disabled];
    const out = { empty: states() };
    at('pointerdown', 10, 10); at('pointermove', 10.6, 10.6); at('pointermove', 12, 10); at('pointerup', 12, 10);
    out.stroke = pad.strokes[0].slice(); out.drawn = states();
    at('pointerdown', 50, 50); at('pointerup', 50, 50);
    pad.undo(); out.undone = states(); pad.redo(); pad.clear(); out.cleared = states();
    out.changes = changes; pad.canvas.remove(); return out;`);
  assert.deepEqual(pad, { empty: [true, true, true], stroke: [10, 10, 12, 10], drawn: [false, true, false],
    undone: [false, false, false], cleared: [true, true, true], changes: [1, 2, 1, 2, 0] });

  // The printed name follows the typed one until it is edited.
  await app.value(`window.__made = TomelSignUI.create(null, 'type'); return true;`);
  await app.until(`return !!${dialog('Create signature')};`, { what: 'the editor opens' });
  const follows = await app.value(`const type = (id, v) => { const e = document.getElementById(id); e.value = v;
      e.dispatchEvent(new Event('input', { bubbles: true })); return document.getElementById('sig-printed').value; };
    return [type('sig-type-name', 'Ann'), type('sig-printed', 'A. Reader'), type('sig-type-name', 'Ann Reader')];`);
  assert.deepEqual(follows, ['Ann', 'A. Reader', 'A. Reader']);
  await pressIn(app, 'Create signature', 'Cancel');
  assert.equal(await app.value(`return (await window.__made) === null && TomelSignatures.styles.length === 0;`), true);
  await quit(app);
});
