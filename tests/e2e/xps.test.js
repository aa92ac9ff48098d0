// XPS and OpenXPS in the real window: the package reader and page painter
// called in the page with bytes made here, the document object over a
// read_range of our own, and dropped files opened the whole way through the
// document list. A hostile package proves that nothing in a file runs or
// fetches; mutool is the outside judge of where things land on the page.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { launch } = require('./harness');
const fx = require('./xps-fixtures');
const B = require('./zip-bombs');

const FONT_PART = `Resources/${fx.GUID}.odttf`;
const PAGE1 = '/Documents/1/Pages/1.fpage';
const b64 = (buf) => Buffer.from(buf).toString('base64');

let app;

// Boxes of what the page shows, at 96 pixels an inch: ours from the window,
// theirs from mutool; one source for both sides.
const REGIONS_SOURCE = `({
  red: (r, g, b) => r > 200 && g < 60 && b < 60,
  orange: (r, g, b) => r > 200 && g > 90 && g < 170 && b < 60,
  teal: (r, g, b) => r < 60 && g > 90 && g < 170 && b > 90 && b < 170,
  ink: (r, g, b) => r < 90 && g < 90 && b < 90,
  blueEnd: (r, g, b) => b > 200 && r < 60 && g < 60,
  greenEnd: (r, g, b) => g > 200 && r < 60 && b < 60,
})`;
const REGIONS = eval(REGIONS_SOURCE);
// The box [x0, y0, x1, y1] of the RGBA pixels that pass.
const BOX_SOURCE = `(data, width, pass) => {
  let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1;
  for (let i = 0; i < data.length; i += 4) {
    if (!pass(data[i], data[i + 1], data[i + 2])) continue;
    const x = (i / 4) % width, y = Math.floor(i / 4 / width);
    x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
  }
  return x1 < 0 ? null : [x0, y0, x1 + 1, y1 + 1];
}`;
const box = eval(BOX_SOURCE);

// ---- fixtures -------------------------------------------------------------------

// 64 pixels at 192 dpi: 32 units across, an orange quarter in the top left.
const quad = fx.png(64, 64, (x, y) => (x < 32 && y < 32 ? [255, 128, 0] : [0, 128, 128]), 192);

function reportPages(font = '/' + FONT_PART) {
  return [
    {
      body: `<FixedPage.Resources><ResourceDictionary>
          <LinearGradientBrush x:Key="Sky" MappingMode="Absolute" StartPoint="96,260" EndPoint="496,260">
            <LinearGradientBrush.GradientStops>
              <GradientStop Color="#FF00FF00" Offset="1"/><GradientStop Color="#FF0000FF" Offset="0"/>
            </LinearGradientBrush.GradientStops>
          </LinearGradientBrush>
        </ResourceDictionary></FixedPage.Resources>
        <Glyphs FontUri="../../..${font}" FontRenderingEmSize="32" OriginX="96" OriginY="140" UnicodeString="Hello XPS world" Fill="#FF000000"/>
        <Path Data="M 96,220 L 496,220 L 496,300 L 96,300 Z" Fill="{StaticResource Sky}"/>
        <Path Data="M 96,340 L 256,340 L 256,500 L 96,500 Z">
          <Path.Fill><ImageBrush ImageSource="/Resources/quad.png" Viewbox="0,0,32,32" ViewboxUnits="Absolute" Viewport="96,340,160,160" ViewportUnits="Absolute"/></Path.Fill>
        </Path>
        <Path Data="M 320,340 L 480,340 L 480,500 L 320,500 Z" Fill="#FFFF0000"/>
        <Canvas RenderTransform="1,0,0,1,96,560">
          <Glyphs FontUri="${font}" FontRenderingEmSize="20" OriginX="0" OriginY="20" UnicodeString="abab and abc ab" Fill="#FF202020"/>
        </Canvas>
        <Path FixedPage.NavigateUri="https://example.org/xps" Data="M 96,640 L 296,640 L 296,680 L 96,680 Z" Fill="#FF3366CC"/>`,
    },
    {
      width: 1056, height: 816, sized: false,
      body: `<Glyphs FontUri="${font}" FontRenderingEmSize="24" OriginX="96" OriginY="96" UnicodeString="Second page" Fill="#FF000000"/>
        <Path Data="M 600,300 L 900,300 L 900,500 L 600,500 Z">
          <Path.Fill><RadialGradientBrush MappingMode="Absolute" Center="750,400" GradientOrigin="750,400" RadiusX="150" RadiusY="100">
            <RadialGradientBrush.GradientStops><GradientStop Color="#FFFFFFFF" Offset="0"/><GradientStop Color="#FF800080" Offset="1"/></RadialGradientBrush.GradientStops>
          </RadialGradientBrush></Path.Fill>
        </Path>`,
    },
  ];
}

function report(flavour = 'xps') {
  return fx.xps({
    flavour,
    pages: reportPages(),
    parts: { [FONT_PART]: fx.obfuscate(fx.FONT, fx.GUID), 'Resources/quad.png': quad },
    pieces: ['Documents/1/Pages/2.fpage'],
    outline: [
      { level: 1, target: '../Pages/1.fpage#top', title: ' Introduction ' },
      { level: 2, target: '../Pages/2.fpage', title: 'Details' },
      { level: 3, target: '../Pages/2.fpage', title: 'Deeper' },
      { level: 2, target: '../pages/1.FPAGE', title: 'More' },
      { level: 1, target: '../Pages/9.fpage', title: 'Nowhere' },
    ],
    core: { title: 'Quarterly report', creator: 'A. Writer', subject: 'Numbers', language: 'en-GB', created: '2024-03-05T10:00:00Z', identifier: 'urn:x:1', keywords: 'q1' },
  });
}

// Runs `body` with window.__xps; a failure in the page fails the test.
const page = (body, ...params) => app.value('const X = window.__xps; ' + body, ...params);

const HELPERS = `
  const bytesOf = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  const until = async (fn, what) => {
    for (let i = 0; i < 1000; i++) {
      const v = await fn();
      if (v) return v;
      await new Promise((r) => setTimeout(r, 10));
    }
    throw new Error('never happened: ' + what);
  };
  const R = TomelXpsDocument.renderer;
  window.__xps = {
    bytesOf, until, R,
    regions: ${REGIONS_SOURCE},
    // attach: laid out in the window, so the engine's own boxes can be read.
    async paint(text, part = '${PAGE1}', attach = false) {
      const pkg = await R.openPackage(new Blob([bytesOf(text)]));
      const opened = [];
      const painter = new R.Painter(pkg, (a) => opened.push(a));
      const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      if (attach) {
        svg.setAttribute('viewBox', '0 0 816 1056');
        svg.style.cssText = 'position:fixed;left:0;top:0;width:816px;height:1056px';
        document.body.append(svg);
      }
      const result = await painter.paint(part, svg);
      return { pkg, painter, svg, result, opened };
    },
    // A document over bytes we hold, in a host of its own over the window.
    async open(text, { size, startAt = null, width = 1000, height = 700 } = {}) {
      const bytes = bytesOf(text);
      const calls = [];
      const invoke = async (name, args) => {
        calls.push({ name, ...args });
        if (name === 'read_range') return bytes.slice(args.start, args.start + args.length).buffer;
        return null;
      };
      const host = document.createElement('div');
      host.style.cssText = 'position:fixed;left:0;top:0;z-index:9999;width:' + width + 'px;height:' + height + 'px';
      document.body.append(host);
      const external = [];
      const doc = new TomelXpsDocument({ id: 'x1', name: 'Test.xps', opened: { size: size === undefined ? bytes.length : size },
        invoke, host, startAt, openExternal: (a) => external.push(a) });
      const events = [];
      for (const type of ['page', 'scale', 'selection']) doc.on(type, (d) => events.push([type, d]));
      const done = async () => { await doc.destroy(); host.remove(); };
      try { await doc.load(); } catch (e) { host.remove(); throw e; }
      return { doc, calls, host, external, events, done };
    },
    drawn: (host) => Array.from(host.querySelectorAll('.xps-page'), (b, i) => (b.querySelector('svg') ? i + 1 : 0)).filter(Boolean),
    box: ${BOX_SOURCE},
  };`;

before(async () => {
  app = await launch();
  await app.run(HELPERS);
});
after(async () => { if (app) await app.close(); });

// ---- the package reader ---------------------------------------------------------

test('the package reader', async (t) => {
  await t.test('part names resolve against their part, fragments dropped, segments decoded', async () => {
    const cases = [
      ['/Documents/1/FixedDoc.fdoc', 'Pages/1.fpage', '/Documents/1/Pages/1.fpage'],
      ['/a/b/c.x', '../d/./e.y#name', '/a/d/e.y'],
      ['/a/b.x', '/Abs//%41%20b.png', '/Abs/A b.png'],
      ['/a/b.x', '../../../x', '/x'],
      ['/a/b.x', '  ', ''],
      ['/a/b.x', '#only', ''],
      ['/', 'FixedDocSeq.fdseq', '/FixedDocSeq.fdseq'],
      ['/Documents/1/Pages/1.fpage', 'http://127.0.0.1/x.png', '/Documents/1/Pages/http:/127.0.0.1/x.png'],
    ];
    const got = await page('return arguments[0].map(([from, target]) => X.R.resolvePart(from, target));', cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
  });

  await t.test('parts are found without case, pieces are joined, relationships made absolute', async () => {
    const got = await page(`
      const pkg = await X.R.openPackage(new Blob([X.bytesOf(arguments[0])]));
      const text = (b) => b && new TextDecoder().decode(b);
      const out = {
        upper: !!(await pkg.bytes('/DOCUMENTS/1/fixeddoc.FDOC')),
        missing: await pkg.bytes('/nothing.here'),
        pieced: text(await pkg.bytes('/Documents/1/Pages/2.fpage')),
        notXml: await pkg.xml('/Resources/quad.png'),
        root: await pkg.rels('/'),
        doc: await pkg.rels('/Documents/1/FixedDoc.fdoc'),
      };
      await pkg.close();
      return out;`, b64(report()));
    assert.equal(got.upper, true);
    assert.equal(got.missing, null);
    assert.match(got.pieced, /^<FixedPage [^]*Second page[^]*<\/FixedPage>$/);
    assert.equal(got.notXml, null);
    assert.deepEqual(got.root.map((r) => r.target), ['/FixedDocSeq.fdseq', '/docProps/core.xml']);
    assert.deepEqual(got.doc.map((r) => r.target), ['/Documents/1/Structure/DocStructure.struct']);
  });

  await t.test('a page in UTF-16 with its byte-order mark is read', async () => {
    const markup = `<FixedPage xmlns="${fx.FLAVOURS.xps.ns}" Width="816" Height="1056"><Path Data="M 0 0 L 9 0 L 9 9 Z" Fill="#FF00FF00"/></FixedPage>`;
    for (const [encoding, bom] of [['utf16le', [0xff, 0xfe]]]) {
      const raw = Buffer.concat([Buffer.from(bom), Buffer.from(markup, encoding)]);
      const bytes = fx.xps({ pages: [{}], parts: { 'Documents/1/Pages/1.fpage': raw } });
      const fill = await page('const { svg } = await X.paint(arguments[0]); const p = svg.querySelector("path"); return p && p.getAttribute("fill");', b64(bytes));
      assert.equal(fill, 'rgb(0,255,0)', encoding);
    }
    const be = Buffer.from(markup, 'utf16le').swap16();
    const bytes = fx.xps({ pages: [{}], parts: { 'Documents/1/Pages/1.fpage': Buffer.concat([Buffer.from([0xfe, 0xff]), be]) } });
    const fill = await page('const { svg } = await X.paint(arguments[0]); const p = svg.querySelector("path"); return p && p.getAttribute("fill");', b64(bytes));
    assert.equal(fill, 'rgb(0,255,0)', 'utf16be');
  });
});

// ---- values and elements on a page ------------------------------------------------

// One Path per case, told apart by its own geometry.
async function paintPaths(cases, attrs) {
  const body = cases.map((c, i) => `<Path Data="M ${i} 0 L ${i} 9 L 99 9 Z" ${attrs(c)}/>`).join('');
  const bytes = fx.xps({ pages: [{ body }] });
  return page(`
    const { svg, opened } = await X.paint(arguments[0]);
    const out = arguments[1].map((_, i) => {
      const p = Array.from(svg.querySelectorAll('path')).find((e) => e.getAttribute('d').startsWith('M ' + i + ' 0'));
      const link = p && p.closest('.xps-link');
      if (link) link.dispatchEvent(new MouseEvent('click', { bubbles: true }));
      return p ? { fill: p.getAttribute('fill'), opacity: p.getAttribute('fill-opacity'), rule: p.getAttribute('fill-rule'),
        link: !!link, title: link ? link.querySelector('title').textContent : null } : null;
    });
    return { out, opened };`, b64(bytes), cases);
}

test('values on a page', async (t) => {
  await t.test('colours: #AARRGGBB, #RRGGBB and scRGB with and without alpha', async () => {
    const cases = [
      ['#80FF0000', 'rgb(255,0,0)', String(128 / 255)],
      ['#FF00FF00', 'rgb(0,255,0)', null],
      ['#0000FF', 'rgb(0,0,255)', null],
      ['sc#1,0,0', 'rgb(255,0,0)', null],
      ['sc#0.5,1,0,0', 'rgb(255,0,0)', '0.5'],
      ['sc# 1, 0.5, 0.2, 2', 'rgb(188,124,255)', null],
      ['red', null, null],
      ['#FF0000;fill:url(http://127.0.0.1/x)', null, null],
    ];
    const { out } = await paintPaths(cases, (c) => `Fill="${c[0]}"`);
    out.forEach((got, i) => {
      const [colour, fill, opacity] = cases[i];
      if (fill === null) assert.equal(got, null, colour + ' is no colour, so nothing is drawn');
      else assert.deepEqual([got.fill, got.opacity], [fill, opacity], colour);
    });
  });

  await t.test('geometry outside the path-data characters draws nothing; the fill rule prefix counts', async () => {
    const cases = [
      ['M 0,0 L 10,10 url(http://127.0.0.1/p)', null],
      ['M 0 0 L 1 1 <script>x</script>', null],
      ['M 0 0 L 10 0 javascript:alert(1)', null],
      ['F1 M 0 0 L 10 0 L 10 10 Z', 'nonzero'],
      ['F0 M 0 0 L 10 0 L 10 10 Z', 'evenodd'],
      ['M 0 0 L 10 0 L 10 10 Z', 'evenodd'],
    ];
    const body = cases.map(([d]) => `<Canvas><Path Data="${fx.xmlText(d)}" Fill="#FF000000"/></Canvas>`).join('');
    const got = await page(`
      const { svg } = await X.paint(arguments[0]);
      return Array.from(svg.querySelectorAll(':scope > g'), (g) => { const p = g.querySelector('path'); return p && p.getAttribute('fill-rule'); });`,
    b64(fx.xps({ pages: [{ body }] })));
    assert.deepEqual(got, cases.map((c) => c[1]));
  });

  await t.test('path geometry elements become path data with their rule and transform', async () => {
    const body = `<Path Fill="#FF000000"><Path.Data><PathGeometry FillRule="NonZero">
        <PathGeometry.Transform><MatrixTransform Matrix="2,0,0,2,5,5"/></PathGeometry.Transform>
        <PathFigure StartPoint="10,10" IsClosed="true"><PolyLineSegment Points="20,10 20,20"/>
          <PolyBezierSegment Points="1,2 3,4 5,6"/><PolyQuadraticBezierSegment Points="7,8 9,10"/>
          <ArcSegment Size="5,6" RotationAngle="30" IsLargeArc="true" SweepDirection="Clockwise" Point="30,30"/></PathFigure>
        <PathFigure StartPoint="nope"><PolyLineSegment Points="1,1"/></PathFigure>
      </PathGeometry></Path.Data></Path>`;
    const got = await page(`
      const { svg } = await X.paint(arguments[0]);
      const p = svg.querySelector('path');
      return { d: p.getAttribute('d'), rule: p.getAttribute('fill-rule'), transform: p.parentNode.getAttribute('transform') };`,
    b64(fx.xps({ pages: [{ body }] })));
    assert.deepEqual(got, { d: 'M 10 10 L 20 10 20 20 C 1 2 3 4 5 6 Q 7 8 9 10 A 5 6 30 1 1 30 30 Z', rule: 'nonzero', transform: 'matrix(2 0 0 2 5 5)' });
  });

  await t.test('strokes: thickness, dashes scaled by it, joins, caps and the miter limit', async () => {
    const body = `<Path Data="M 0 0 L 9 9" Stroke="#FF0000FF" StrokeThickness="2" StrokeDashArray="1 3" StrokeDashOffset="0.5"
        StrokeLineJoin="Round" StrokeStartLineCap="Square" StrokeMiterLimit="4"/>
      <Path Data="M 1 0 L 9 9" Stroke="#FF0000FF" StrokeThickness="-3" StrokeDashArray="0 0"/>`;
    const got = await page(`
      const { svg } = await X.paint(arguments[0]);
      const names = ['fill', 'stroke', 'stroke-width', 'stroke-dasharray', 'stroke-dashoffset', 'stroke-linejoin', 'stroke-linecap', 'stroke-miterlimit'];
      return Array.from(svg.querySelectorAll('path'), (p) => names.map((n) => p.getAttribute(n)));`, b64(fx.xps({ pages: [{ body }] })));
    assert.deepEqual(got, [
      ['none', 'rgb(0,0,255)', '2', '2 6', '1', 'round', 'square', '4'],
      ['none', 'rgb(0,0,255)', '0', null, null, 'miter', 'butt', null],
    ]);
  });

  await t.test('links: only web and mail addresses, handed to the window on a click', async () => {
    const cases = [
      ['https://example.org/a', true],
      ['HTTP://example.org/b', true],
      ['mailto:someone@example.org', true],
      ['javascript:window.__pwned=1', false],
      ['file:///etc/passwd', false],
      ['https:example.org', false],
      ['ftp://example.org/', false],
    ];
    const { out, opened } = await paintPaths(cases, (c) => `FixedPage.NavigateUri="${c[0]}" Fill="#FF000000"`);
    assert.deepEqual(out.map((o) => o.link), cases.map((c) => c[1]));
    assert.deepEqual(out.filter((o) => o.link).map((o) => o.title), cases.filter((c) => c[1]).map((c) => c[0]));
    assert.deepEqual(opened, cases.filter((c) => c[1]).map((c) => c[0]));
  });

  await t.test('resources are looked up from the innermost dictionary out, and from a dictionary part', async () => {
    const key = fx.FLAVOURS.xps.key;
    const dict = `<ResourceDictionary xmlns="${fx.FLAVOURS.xps.ns}" xmlns:x="${key}"><SolidColorBrush x:Key="Far" Color="#FF0000FF"/></ResourceDictionary>`;
    const body = `<FixedPage.Resources><ResourceDictionary><SolidColorBrush x:Key="Ink" Color="#FF00FF00"/>
        <PathGeometry x:Key="Box" Figures="M 0 0 L 5 0 L 5 5 Z"/></ResourceDictionary></FixedPage.Resources>
      <Path Data="{StaticResource Box}" Fill="{StaticResource Ink}"/>
      <Canvas><Canvas.Resources><ResourceDictionary><SolidColorBrush x:Key="Ink" Color="#FFFF0000"/></ResourceDictionary></Canvas.Resources>
        <Path Data="M 1 1 L 2 2 L 1 2 Z" Fill="{StaticResource Ink}"/></Canvas>
      <Canvas><Canvas.Resources><ResourceDictionary Source="../Resources/brushes.dict"/></Canvas.Resources>
        <Path Data="M 3 3 L 4 4 L 3 4 Z" Fill="{ StaticResource Far }"/></Canvas>
      <Path Data="M 5 5 L 6 6 L 5 6 Z" Fill="{StaticResource Unknown}"/>`;
    const bytes = fx.xps({ pages: [{ body }], parts: { 'Documents/1/Resources/brushes.dict': dict } });
    const got = await page(`const { svg } = await X.paint(arguments[0]);
      return Array.from(svg.querySelectorAll('path'), (p) => [p.getAttribute('d'), p.getAttribute('fill')]);`, b64(bytes));
    assert.deepEqual(got, [['M 0 0 L 5 0 L 5 5 Z', 'rgb(0,255,0)'], ['M 1 1 L 2 2 L 1 2 Z', 'rgb(255,0,0)'], ['M 3 3 L 4 4 L 3 4 Z', 'rgb(0,0,255)']]);
  });
});

// ---- fonts and text -----------------------------------------------------------------

test('fonts and text runs', async (t) => {
  const glyphs = (font, text, extra = '') => `<Glyphs FontUri="${font}" FontRenderingEmSize="20" OriginX="100" OriginY="50" UnicodeString="${text}" ${extra}/>`;
  const parts = {
    [FONT_PART]: fx.obfuscate(fx.FONT, fx.GUID),
    'Resources/plain.ttf': fx.FONT,
    'Resources/noguid.odttf': fx.obfuscate(fx.FONT, fx.GUID),
    'Resources/noguid.ttf': fx.obfuscate(fx.FONT, fx.GUID),
  };

  await t.test('an obfuscated font draws under its GUID name only; runs without a font keep their numbers', async () => {
    const body = glyphs('/' + FONT_PART, 'A odttf')
      + glyphs('/Resources/plain.ttf', '', 'Indices="36;37;38"')
      + glyphs('/Resources/noguid.odttf', 'B no guid')
      + glyphs('/Resources/noguid.ttf', 'C scrambled')
      + glyphs('/Resources/plain.ttf', '{}D plain')
      + glyphs('/Resources/absent.ttf', 'E absent');
    const got = await page(`
      const { svg, result } = await X.paint(arguments[0]);
      return { texts: Array.from(svg.querySelectorAll('text'), (e) => [e.textContent, /^tomel-xps-\\d+$/.test(e.getAttribute('font-family'))]),
        runs: Object.keys(result.runs).map(Number), text3: result.runs[3] && result.runs[3].text };`, b64(fx.xps({ pages: [{ body }], parts })));
    assert.deepEqual(got.texts, [['A odttf', true], ['D plain', true]]);
    assert.deepEqual(got.runs, [0, 3]);
    assert.equal(got.text3, 'D plain');
  });

  await t.test('Indices place characters: advances, clusters, offsets, right to left', async () => {
    const body = glyphs('/Resources/plain.ttf', 'abcd', 'Indices=",50;(2:1),100;,25,10,5"')
      + glyphs('/Resources/plain.ttf', 'ab', 'BidiLevel="1" Indices=",50;,50"')
      + glyphs('/Resources/plain.ttf', 'xy', 'StyleSimulations="BoldItalicSimulation" Fill="#FF0000FF"')
      + glyphs('/Resources/plain.ttf', '\u05d0\u05d1\u05d2 \u05d3\u05d4', 'BidiLevel="1"').replace('OriginX="100"', 'OriginX="400"');
    const got = await page(`
      const { svg } = await X.paint(arguments[0], undefined, true);
      const out = Array.from(svg.querySelectorAll('text'), (e) => ({ x: e.getAttribute('x'), y: e.getAttribute('y'),
        bidi: e.getAttribute('unicode-bidi'), stroke: e.getAttribute('stroke'), width: e.getAttribute('stroke-width'),
        order: e.getAttribute('paint-order'), transform: e.getAttribute('transform'),
        drawnAt: Array.from(e.textContent, (_, i) => e.getExtentOfChar(i).x) }));
      svg.remove();
      return out;`, b64(fx.xps({ pages: [{ body }], parts })));
    assert.deepEqual({ ...got[0], drawnAt: null }, { x: '100.00 110.00 120.00 132.00', y: '50.00 50.00 50.00 49.00', bidi: 'bidi-override',
      stroke: null, width: null, order: null, transform: null, drawnAt: null });
    assert.deepEqual([got[1].x, got[1].y], ['90.00 80.00', '50.00']);
    // The engine draws each character of a right-to-left run where the run puts it.
    const hebrew = got[3];
    const xs = hebrew.x.split(' ').map(Number);
    assert.ok(xs[0] > xs[1] && xs[1] > xs[2], 'right to left: ' + hebrew.x);
    hebrew.drawnAt.forEach((x, i) => assert.ok(Math.abs(x - xs[i]) < 1, `character ${i} drawn at ${x}, placed at ${xs[i]}`));
    assert.deepEqual([got[2].stroke, Number(got[2].width).toFixed(4), got[2].order, got[2].transform],
      ['rgb(0,0,255)', (20 / 30).toFixed(4), 'stroke', 'translate(100 50) skewX(-20) translate(-100 -50)']);
  });

  await t.test('character positions from the font agree with mutool', async () => {
    const file = path.join(app.home, 'metrics.xps');
    fs.writeFileSync(file, report());
    const theirs = execFileSync('mutool', ['draw', '-F', 'stext', '-o', '-', file, '1'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    const chars = [...theirs.matchAll(/<char [^>]*x="([\d.]+)" y="([\d.]+)"[^>]*c="([^"]*)"/g)].map((m) => [Number(m[1]) / 0.75, Number(m[2]) / 0.75, m[3]]);
    const ours = await page(`const { result } = await X.paint(arguments[0]);
      return result.runs.map((r) => ({ text: r.text, xs: r.xs, y: r.y }));`, b64(report()));
    const hello = ours[0];
    assert.equal(hello.text, 'Hello XPS world');
    const theirsHello = chars.slice(0, hello.text.length);
    assert.equal(theirsHello.map((c) => c[2]).join(''), hello.text);
    hello.xs.forEach((x, i) => assert.ok(Math.abs(x - theirsHello[i][0]) < 0.05, `${hello.text[i]}: ${x} against ${theirsHello[i][0]}`));
    assert.ok(Math.abs(hello.y - theirsHello[0][1]) < 0.05);
  });
});

// ---- the document ---------------------------------------------------------------------

test('opening a document', async (t) => {
  await t.test('a 512 MiB file is read in 32 pieces; one byte more is refused unread', async () => {
    // Each piece read is a step with a bound of its own, and the page is free
    // between them to answer. The last read fails: joining 512 MiB of pieces
    // would be half a minute of work on a busy machine that shows nothing here.
    const got = await app.task(`
      const out = [];
      for (const size of [536870912, 536870913]) {
        const calls = [];
        const piece = new ArrayBuffer(16777216);
        const invoke = async (name, args) => {
          calls.push(args);
          await new Promise((r) => setTimeout(r, 0));
          step();
          if (args.start + args.length >= size) throw new Error('the last piece went missing');
          return piece;
        };
        const host = document.createElement('div');
        document.body.append(host);
        const doc = new TomelXpsDocument({ id: 'big', name: 'Big.xps', opened: { size }, invoke, host });
        let message = null;
        try { await doc.load(); } catch (e) { message = e.message; }
        out.push({ message, calls: calls.map((c) => [c.start, c.length]), left: host.children.length });
        host.remove();
      }
      return out;`, { what: 'reading a 512 MiB XPS file' });
    const pieces = Array.from({ length: 32 }, (_, i) => [i * 16777216, 16777216]);
    assert.deepEqual(got[0].calls, pieces);
    assert.equal(got[0].message, 'This XPS document could not be opened: the last piece went missing');
    assert.deepEqual(got[1], { message: 'This document is larger than Tomel opens (512 MB).', calls: [], left: 0 });
  });

  await t.test('packages that cannot be shown say why', async () => {
    const notSequence = fx.xps({ pages: [{}], parts: { 'FixedDocSeq.fdseq': '<FixedDocumentSequence' } });
    const noPages = fx.xps({ pages: [], parts: {} });
    const cases = [
      [fx.xps({ pages: [{}], sequence: false }), 'This XPS document could not be opened: it has no fixed document sequence'],
      [notSequence, 'This XPS document could not be opened: its document sequence cannot be read'],
      [noPages, 'This XPS document has no pages Tomel can read.'],
      [Buffer.from('PK\u0003\u0004 not really a zip'), /^This XPS document could not be opened: ./],
      // 1 GiB of markup in a file of 1 MB
      [fx.xps({ pages: [{}], writer: B.writer({ 'Documents/1/FixedDoc.fdoc': { zeros: 1024 * B.MIB } }) }),
        'This XPS document could not be opened: it is a ZIP file that unpacks to more than any book needs'],
    ];
    for (const [bytes, want] of cases) {
      const got = await page(`try { await X.open(arguments[0]); return null; } catch (e) { return e.message; }`, b64(bytes));
      if (want instanceof RegExp) assert.match(got, want);
      else assert.equal(got, want);
    }
  });

  await t.test('structure: pages and sizes, the outline nested, the core properties', async () => {
    for (const flavour of ['xps', 'oxps']) {
      const got = await page(`
        const d = await X.open(arguments[0]);
        const out = { count: d.doc.pageCount, sizes: [d.doc.pageSize(1), d.doc.pageSize(2), d.doc.pageSize(3)],
          outline: await d.doc.outline(), meta: d.doc.metadata(), text: await d.doc.pageText(1),
          kinds: [d.doc.kind, d.doc.fixed], permissions: await d.doc.permissions() };
        await d.done();
        return out;`, b64(report(flavour)));
      assert.equal(got.count, 2, flavour);
      assert.deepEqual(got.sizes, [{ width: 612, height: 792 }, { width: 792, height: 612 }, null], flavour);
      assert.deepEqual(got.outline, [
        { title: 'Introduction', dest: 'xps:page=1', items: [
          { title: 'Details', dest: 'xps:page=2', items: [{ title: 'Deeper', dest: 'xps:page=2', items: [] }] },
          { title: 'More', dest: 'xps:page=1', items: [] }] },
        { title: 'Nowhere', dest: null, items: [] },
      ], flavour);
      assert.deepEqual(got.meta, { title: 'Quarterly report', author: 'A. Writer', publisher: '', language: 'en-GB',
        published: '2024-03-05', identifier: 'urn:x:1', description: 'Numbers' }, flavour);
      assert.equal(got.text, 'Hello XPS world abab and abc ab');
      assert.deepEqual(got.kinds, ['xps', true]);
      assert.deepEqual(got.permissions, { print: true, copy: true });
    }
  });
});

// 20 portrait pages and one landscape, each with its number as text.
function manyPages() {
  const pages = [];
  for (let n = 1; n <= 21; n++) {
    const landscape = n === 11;
    pages.push({ width: landscape ? 1056 : 816, height: landscape ? 816 : 1056,
      body: `<Glyphs FontUri="/${FONT_PART}" FontRenderingEmSize="40" OriginX="96" OriginY="120" UnicodeString="Page ${n} marker"/>` });
  }
  return fx.xps({ pages, parts: { [FONT_PART]: fx.obfuscate(fx.FONT, fx.GUID) } });
}

test('laying out, moving and drawing', async (t) => {
  const many = b64(manyPages());

  await t.test('fit width follows the common page width; zoom values and presets', async () => {
    const got = await page(`
      const d = await X.open(arguments[0]);
      const s = d.doc.scroller;
      const out = { width: s.clientWidth, height: s.clientHeight, first: d.doc.scale, preset: d.doc.zoomPreset,
        box1: d.host.querySelector('.xps-page').style.width,
        box11: d.host.querySelectorAll('.xps-page')[10].style.width };
      const steps = [];
      for (const z of [2, 0, 100, 0.01, 'page-fit', 'page-actual', 'page-width']) {
        d.events.length = 0;
        d.doc.setZoom(z);
        steps.push([d.doc.scale, d.doc.zoomPreset, d.events.filter((e) => e[0] === 'scale').length]);
      }
      out.steps = steps;
      // A narrow window keeps smaller margins; the fit follows the new size.
      const wide = d.doc.scale;
      d.host.style.width = '500px';
      await X.until(() => d.doc.scale !== wide, 'laid out again');
      out.narrow = [d.doc.scale, (s.clientWidth - 16) / 816];
      await d.done();
      return out;`, many);
    const fit = (got.width - 48) / 816;
    assert.ok(Math.abs(got.first - fit) < 1e-9, `${got.first} against ${fit}`);
    assert.equal(got.preset, 'page-width');
    assert.equal(got.box1, Math.round(816 * fit) + 'px');
    assert.equal(got.box11, Math.round(1056 * fit) + 'px');
    const pageFit = Math.min((got.width - 48) / 816, (got.height - 32) / 1056);
    assert.deepEqual(got.steps.map((s) => [Number(s[0].toFixed(9)), s[1], s[2]]), [
      [2, null, 1], [1, null, 1], [8, null, 1], [0.1, null, 1],
      [Number(pageFit.toFixed(9)), 'page-fit', 1], [1, 'page-actual', 1], [Number(fit.toFixed(9)), 'page-width', 1],
    ]);
    assert.ok(Math.abs(got.narrow[0] - got.narrow[1]) < 1e-9, 'narrow fit ' + got.narrow);
  });

  await t.test('only the pages in view and two on each side keep a drawing', async () => {
    const got = await page(`
      const d = await X.open(arguments[0]);
      await X.until(() => X.drawn(d.host).length >= 3, 'first pages drawn');
      const first = X.drawn(d.host);
      const visible = Array.from(d.host.querySelectorAll('.xps-page')).filter((b) => b.offsetTop < d.doc.scroller.clientHeight).length;
      d.doc.goToPage(15);
      // The pages near it are drawn one after another: a busy machine takes a while.
      await X.until(() => { const n = X.drawn(d.host); return [13, 14, 15, 16, 17].every((p) => n.includes(p)) && !n.includes(1); },
        'pages 13 to 17 drawn and page 1 dropped');
      const out = { first, visible, later: X.drawn(d.host), page: d.doc.page,
        top: d.doc.scroller.scrollTop, boxTop: d.host.querySelectorAll('.xps-page')[14].offsetTop,
        pageEvents: d.events.filter((e) => e[0] === 'page').map((e) => e[1]),
        place: d.doc.place(), position: [d.doc.positionText(), d.doc.phonePositionText()] };
      d.doc.nextPage();
      out.next = d.doc.page;
      d.doc.goToPage(99);
      out.clamped = d.doc.page;
      await d.done();
      return out;`, many);
    assert.deepEqual(got.first, Array.from({ length: got.visible + 2 }, (_, i) => i + 1));
    assert.equal(got.page, 15);
    assert.equal(got.top, got.boxTop - 16);
    for (const n of [13, 14, 15, 16, 17]) assert.ok(got.later.includes(n), 'page ' + n + ' drawn');
    assert.ok(!got.later.includes(1) && !got.later.includes(10), 'far pages dropped: ' + got.later);
    assert.deepEqual(got.pageEvents, [15]);
    assert.equal(got.place, 'xps:page=15');
    assert.deepEqual(got.position, ['Page 15 of 21', '15 of 21']);
    assert.deepEqual([got.next, got.clamped], [16, 21]);
  });

  await t.test('a saved place opens on its page; scrolling moves the page', async () => {
    const got = await page(`
      const d = await X.open(arguments[0], { startAt: 'xps:page=7' });
      const out = { page: d.doc.page, top: d.doc.scroller.scrollTop, boxTop: d.host.querySelectorAll('.xps-page')[6].offsetTop };
      await X.until(() => d.host.querySelectorAll('.xps-page')[6].querySelector('text'), 'page 7 drawn');
      const box = d.host.querySelectorAll('.xps-page')[2];
      d.doc.scroller.scrollTop = box.offsetTop - 10;
      await X.until(() => d.doc.page === 3, 'page 3 current');
      out.after = d.events.filter((e) => e[0] === 'page').map((e) => e[1]);
      out.dest = [d.doc.destinationPage('xps:page=4'), d.doc.destinationPage('xps:page=40'), d.doc.destinationPage('nope')];
      await d.done();
      return out;`, many);
    assert.equal(got.page, 7);
    assert.equal(got.top, got.boxTop - 16);
    assert.deepEqual(got.after, [7, 3]);
    assert.deepEqual(got.dest, [4, null, null]);
  });

  await t.test('a page that does not parse, unpacks past the caps or under-states its size is shown failed; the others draw', async () => {
    const first = 'Documents/1/Pages/1.fpage';
    const cases = [
      ['does not parse', fx.xps({ pages: [{ body: '' }, { body: '' }], parts: { [first]: '<FixedPage><broken' } })],
      ['1 GiB', fx.xps({ pages: [{ body: '' }, { body: '' }], writer: B.writer({ [first]: { zeros: 1024 * B.MIB } }) })],
      ['claims 10 bytes', fx.xps({ pages: [{ body: '' }, { body: '' }], writer: B.writer({ [first]: { claim: 10 } }) })],
    ];
    for (const [what, bytes] of cases) {
      const got = await page(`
        const d = await X.open(arguments[0]);
        await X.until(() => X.drawn(d.host).length === 2, 'both drawn');
        const out = Array.from(d.host.querySelectorAll('.xps-page'), (b) => b.classList.contains('xps-failed'));
        await d.done();
        return out;`, b64(bytes));
      assert.deepEqual(got, [true, false], what);
    }
  });
});

test('searching and marking', async (t) => {
  await t.test('occurrences by run, whole words and case', async () => {
    const cases = [
      ['ab', {}, ['xps:page=1;run=1;at=0;len=2', 'xps:page=1;run=1;at=2;len=2', 'xps:page=1;run=1;at=9;len=2', 'xps:page=1;run=1;at=13;len=2']],
      ['ab', { wholeWords: true }, ['xps:page=1;run=1;at=13;len=2']],
      ['HELLO', {}, ['xps:page=1;run=0;at=0;len=5']],
      ['HELLO', { caseSensitive: true }, []],
      ['page', {}, ['xps:page=2;run=0;at=7;len=4']],
      ['', {}, []],
    ];
    for (const [query, options, want] of cases) {
      const got = await page(`
        const d = await X.open(arguments[0]);
        const groups = [], progress = [];
        const count = await d.doc.search(arguments[1], arguments[2], (g) => groups.push(g), (f) => progress.push(f));
        await d.done();
        return { count, groups, progress };`, b64(report()), query, options);
      const cfis = got.groups.flatMap((g) => g.items.map((i) => i.cfi));
      assert.deepEqual(cfis, want, query + ' ' + JSON.stringify(options));
      assert.equal(got.count, want.length);
      if (query) assert.deepEqual(got.progress, [0.5, 1]);
      if (want.length) assert.match(got.groups[0].label, /^Page \d$/);
    }
    const excerpt = await page(`
      const d = await X.open(arguments[0]);
      let first = null;
      await d.doc.search('and', {}, (g) => { first = first || g.items[0].excerpt; });
      await d.done();
      return first;`, b64(report()));
    assert.deepEqual(excerpt, { pre: 'abab ', match: 'and', post: ' abc ab' });
  });

  await t.test('runs the painter never draws take no number, so a match marks the run it was found in', async () => {
    const font = '/' + FONT_PART;
    const body = `<FixedPage.Resources><ResourceDictionary><VisualBrush x:Key="V"><VisualBrush.Visual>
        <Glyphs FontUri="${font}" FontRenderingEmSize="20" OriginX="0" OriginY="20" UnicodeString="hidden ab"/>
      </VisualBrush.Visual></VisualBrush></ResourceDictionary></FixedPage.Resources>
      <Path Data="M 0 0 L 9 9 L 0 9 Z"><Path.Fill><VisualBrush Viewbox="0,0,1,1" Viewport="0,0,1,1">
        <VisualBrush.Visual><Glyphs FontUri="${font}" FontRenderingEmSize="20" OriginX="0" OriginY="20" UnicodeString="inside ab"/></VisualBrush.Visual>
      </VisualBrush></Path.Fill></Path>
      <Canvas><Glyphs FontUri="${font}" FontRenderingEmSize="20" OriginX="10" OriginY="60" UnicodeString="shown ab"/></Canvas>`;
    const bytes = fx.xps({ pages: [{ body }], parts: { [FONT_PART]: fx.obfuscate(fx.FONT, fx.GUID) } });
    const got = await page(`
      const d = await X.open(arguments[0]);
      const cfis = [];
      await d.doc.search('ab', {}, (g) => cfis.push(...g.items.map((i) => i.cfi)));
      await d.doc.showMatch(cfis[0]);
      const out = { cfis, marked: d.host.querySelector('.xps-match').nextElementSibling.textContent, text: await d.doc.pageText(1) };
      await d.done();
      return out;`, b64(bytes));
    assert.deepEqual(got, { cfis: ['xps:page=1;run=0;at=6;len=2'], marked: 'shown ab', text: 'shown ab' });
  });

  await t.test('a match is marked under its run and cleared', async () => {
    const got = await page(`
      const d = await X.open(arguments[0]);
      await d.doc.showMatch('xps:page=1;run=1;at=2;len=2');
      const rect = d.host.querySelector('.xps-match');
      const text = rect.nextElementSibling;
      const xs = text.getAttribute('x').split(' ').map(Number);
      const out = { before: text.textContent, x: Number(rect.getAttribute('x')), width: Number(rect.getAttribute('width')),
        y: Number(rect.getAttribute('y')), height: Number(rect.getAttribute('height')), xs, page: d.doc.page };
      await d.doc.showMatch('xps:page=1;run=1;at=13;len=2');
      out.count = d.host.querySelectorAll('.xps-match').length;
      out.endWidth = Number(d.host.querySelector('.xps-match').getAttribute('width'));
      d.doc.clearHighlight();
      out.cleared = d.host.querySelectorAll('.xps-match').length;
      await d.done();
      return out;`, b64(report()));
    assert.equal(got.before, 'abab and abc ab');
    assert.ok(Math.abs(got.x - got.xs[2]) < 0.01 && Math.abs(got.width - (got.xs[4] - got.xs[2])) < 0.01);
    assert.ok(Math.abs(got.y - (20 - 0.9 * 20)) < 1e-9 && Math.abs(got.height - 1.15 * 20) < 1e-9);
    assert.equal(got.page, 1);
    assert.equal(got.count, 1);
    assert.ok(Math.abs(got.endWidth - (got.xs[14] + 0.6 * 20 - got.xs[13])) < 0.01);
    assert.equal(got.cleared, 0);
  });
});

// ---- pictures of pages ------------------------------------------------------------------

function ppmBoxes(file) {
  const data = fs.readFileSync(file);
  const header = data.toString('latin1', 0, 64).match(/^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/);
  const width = Number(header[1]);
  const pixels = data.subarray(header[0].length);
  const rgba = new Uint8Array((pixels.length / 3) * 4);
  for (let i = 0, j = 0; i < pixels.length; i += 3, j += 4) rgba.set([pixels[i], pixels[i + 1], pixels[i + 2], 255], j);
  return Object.fromEntries(Object.entries(REGIONS).map(([name, pass]) => [name, box(rgba, width, pass)]));
}

test('pictures of pages', async (t) => {
  await t.test('page 1 drawn at 96 pixels an inch lands where mutool draws it', async () => {
    const file = path.join(app.home, 'report.xps');
    fs.writeFileSync(file, report());
    const ppm = path.join(app.home, 'report.ppm');
    execFileSync('mutool', ['draw', '-r', '96', '-o', ppm, file, '1'], { stdio: 'ignore' });
    const theirs = ppmBoxes(ppm);
    const ours = await page(`
      const d = await X.open(arguments[0]);
      const { canvas, width, height } = await d.doc.renderPage(1, 1 / 0.75);
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      const out = { size: [canvas.width, canvas.height, width, height], png: canvas.toDataURL('image/png').slice(0, 22) };
      for (const [name, pass] of Object.entries(X.regions)) out[name] = X.box(data, canvas.width, pass);
      await d.done();
      return out;`, b64(report()));
    assert.deepEqual(ours.size, [816, 1056, 612, 792]);
    assert.equal(ours.png, 'data:image/png;base64,', 'the canvas can be read, so printing can use it');
    // Read at 96 dpi, the picture would show only its orange quarter in the whole viewport.
    theirs.orange.forEach((v, i) => assert.ok(Math.abs(v - [96, 340, 176, 420][i]) <= 3, 'mutool\'s orange quarter ' + theirs.orange));
    for (const name of Object.keys(REGIONS)) {
      assert.ok(ours[name] && theirs[name], name + ' drawn by both');
      ours[name].forEach((v, i) => assert.ok(Math.abs(v - theirs[name][i]) <= 2, `${name}: ours ${ours[name]}, mutool's ${theirs[name]}`));
    }
  });

  await t.test('thumbnails are drawn at the width asked', async () => {
    const got = await page(`
      const d = await X.open(arguments[0]);
      const canvas = document.createElement('canvas');
      await d.doc.renderThumbnail(2, 120, canvas);
      const out = [canvas.style.width, canvas.style.height, canvas.width, canvas.height, window.devicePixelRatio];
      await d.done();
      return out;`, b64(report()));
    const [w, h, cw, ch, ratio] = got;
    assert.deepEqual([w, h], ['120px', Math.round((120 * 816) / 1056) + 'px']);
    assert.deepEqual([cw, ch], [Math.ceil(120 * ratio), Math.ceil(816 * (120 / 1056) * ratio)]);
  });
});

test('the work of one page is bounded', async (t) => {
  const parts = { [FONT_PART]: fx.obfuscate(fx.FONT, fx.GUID) };
  const run = (text, y) => `<Glyphs FontUri="/${FONT_PART}" FontRenderingEmSize="4" OriginX="4" OriginY="${y}" UnicodeString="${text}"/>`;

  await t.test('a page beyond the bound is not drawn, and its page says why; printing it says so too', async () => {
    const cases = [
      ['a million glyphs in one run', run('x'.repeat(1e6), 10), /^This page is too large to draw: it holds 1,000,000 characters of text, and Tomel draws at most 200,000\.$/],
      ['120,000 shapes', '<Path Data="M 0,0 L 1,1" Stroke="#FF000000"/>'.repeat(120000), /^This page is too large to draw: it holds 120,00\d elements, and Tomel draws at most 100,000\.$/],
    ];
    for (const [what, body, sentence] of cases) {
      const got = await page(`
        const { svg, result } = await X.paint(arguments[0]);
        const d = await X.open(arguments[0]);
        const box = await X.until(() => d.host.querySelector('.xps-page.xps-failed'), 'the page marked');
        const shown = [box.dataset.problem, getComputedStyle(box, '::after').content];
        let printed = null;
        try { await d.doc.renderPage(1, 1); } catch (e) { printed = e.message; }
        await d.done();
        return { failed: result.failed, problem: result.problem, drawn: svg.querySelectorAll('text, path').length, shown, printed };`,
      b64(fx.xps({ pages: [{ body }], parts })));
      assert.equal(got.failed, true, what);
      assert.match(got.problem, sentence, what);
      assert.equal(got.drawn, 0, what);
      assert.deepEqual(got.shown, [got.problem, JSON.stringify(got.problem)], what);
      assert.equal(got.printed, got.problem, what);
    }
  });

  await t.test('a large page within the bound is drawn in slices, the window taking its turns between them', async (t) => {
    // Just under the bound: 3,900 runs of 50 characters.
    const body = Array.from({ length: 3900 }, (_, i) => run('y'.repeat(50), 4 + (i % 250) * 4)).join('');
    const got = await page(`
      // At each turn the window gets, how many runs the page has drawn so far.
      const texts = [];
      let ticking = true;
      let svg = null;
      const tick = () => { if (!ticking) return; texts.push(svg.getElementsByTagName('text').length); setTimeout(tick, 0); };
      const pkg = await X.R.openPackage(new Blob([X.bytesOf(arguments[0])]));
      const painter = new X.R.Painter(pkg, () => {});
      // The font and the package once first, so only the drawing itself is counted.
      await painter.paint('${PAGE1}', document.createElementNS('http://www.w3.org/2000/svg', 'svg'));
      svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      setTimeout(tick, 0);
      const result = await painter.paint('${PAGE1}', svg);
      ticking = false;
      painter.destroy();
      const all = svg.getElementsByTagName('text').length;
      texts.push(all);
      let most = 0;
      for (let i = 1; i < texts.length; i++) most = Math.max(most, texts[i] - texts[i - 1]);
      return { turns: texts.length - 1, most, texts: all, failed: !!result.failed };`, b64(fx.xps({ pages: [{ body }], parts })));
    t.diagnostic('turns while drawing: ' + got.turns + ', most runs drawn between two: ' + got.most);
    assert.equal(got.failed, false);
    assert.equal(got.texts, 3900);
    // No stretch of the drawing holds the window for more than a small part of the page.
    assert.ok(got.most <= 3900 / 8, 'the window waited while ' + got.most + ' runs were drawn');
  });
});

test('teardown releases everything and the id', async () => {
  const got = await page(`
    const d = await X.open(arguments[0]);
    await X.until(() => d.host.querySelector('svg image'), 'the picture drawn');
    const url = d.host.querySelector('svg image').getAttribute('href');
    const families = () => Array.from(document.fonts).filter((f) => f.family.includes('tomel-xps')).length;
    const before = families();
    const reads = d.calls.filter((c) => c.name === 'read_range').length;
    const loads = async () => { const img = new Image(); img.src = url; try { await img.decode(); return true; } catch (_) { return false; } };
    const loadedBefore = await loads();
    await d.doc.destroy();
    return { before, after: families(), reads, calls: d.calls.slice(reads).map((c) => c.name), loads: [loadedBefore, await loads()], view: d.doc.view.isConnected };`, b64(report()));
  assert.ok(got.before > 0 && got.after < got.before);
  assert.equal(got.reads, 1);
  assert.deepEqual(got.calls, ['close_pdf']);
  assert.deepEqual(got.loads, [true, false], 'the picture\'s object URL is revoked');
  assert.equal(got.view, false);
  const kept = await page(`
    const d = await X.open(arguments[0]);
    d.doc.keepId = true;
    await d.doc.destroy();
    return d.calls.map((c) => c.name);`, b64(report()));
  assert.deepEqual(kept, ['read_range']);
});

// ---- the window -----------------------------------------------------------------------------

// The named document is active and its first page is drawn.
const shown = async (name) => (await app.run(`const doc = TomelDocuments.active;
  return !!doc && doc.name === arguments[0] && !!doc.view.querySelector('.xps-page:first-child svg text');`, name)).value;
const closeAll = () => page('for (const d of [...TomelDocuments.list]) await TomelDocuments.close(d);');

test('a dropped XPS document opens in the document list with selectable text', async (t) => {
  t.after(closeAll);
  const file = path.join(app.home, 'Quarterly report.xps');
  fs.writeFileSync(file, report());
  const choice = await app.drop(file);
  assert.equal(choice.opened[0].name, 'Quarterly report.xps');
  await app.web.wait(() => shown('Quarterly report.xps'), 15000);
  const got = await page(`
    const doc = TomelDocuments.active;
    const selections = [];
    TomelDocuments.on('selection', (text) => selections.push(text));
    const text = doc.view.querySelector('.xps-page:first-child svg text');
    const range = document.createRange();
    range.setStart(text.firstChild, 6);
    range.setEnd(text.firstChild, 9);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    await X.until(() => selections.length, 'selection told');
    return { id: doc.id, selected: doc.selectedText(), told: selections.pop(), pages: doc.pageCount,
      links: doc.view.querySelectorAll('.xps-link').length };`);
  assert.equal(got.selected, 'XPS');
  assert.equal(got.told, 'XPS');
  assert.equal(got.pages, 2);
  assert.equal(got.links, 1);
  await app.frames(3);
  const shot = path.join(app.home, 'xps-window.png');
  execFileSync('import', ['-window', 'root', shot]);
  if (process.env.TOMEL_KEEP_SHOTS) fs.copyFileSync(shot, path.join(process.env.TOMEL_KEEP_SHOTS, 'xps-window.png'));
  assert.ok(fs.statSync(shot).size > 0);

  // The navigation pane and the ribbon work through the same interface.
  const used = await page(`
    const doc = TomelDocuments.active;
    TomelNav.show('bookmarks', true);
    await X.until(() => document.querySelectorAll('#nav-pane .bm-link').length, 'bookmarks');
    TomelNav.expandAll(true);
    const titles = Array.from(document.querySelectorAll('#nav-pane .bm-link'), (b) => b.textContent);
    TomelNav.show('search', true);
    document.getElementById('search-query').value = 'abc';
    await TomelNav.search.start();
    const hits = Array.from(document.querySelectorAll('#nav-pane .search-hit'), (b) => b.textContent);
    TomelNav.search.select(0);
    await X.until(() => doc.view.querySelector('.xps-match'), 'the match marked');
    const zoom = document.getElementById('zoom-select');
    zoom.value = 'page-fit';
    zoom.dispatchEvent(new Event('change'));
    const preset = doc.zoomPreset;
    document.getElementById('nav-next').click();
    TomelNav.show(null);
    return { titles, hits, preset, page: doc.page };`);
  assert.deepEqual(used, { titles: ['Introduction', 'Details', 'Deeper', 'More', 'Nowhere'], hits: ['abab and abc ab'], preset: 'page-fit', page: 2 });

  // A reload reads the file again under the same id and keeps the page.
  const reloaded = await page(`
    const old = TomelDocuments.active;
    const ok = await TomelDocuments.reload(old);
    const fresh = TomelDocuments.active;
    const head = new Uint8Array(await zirnShell.invoke('read_range', { id: fresh.id, start: 0, length: 2 }));
    return { ok, same: fresh.id === old.id, fresh: fresh !== old, page: fresh.page, head: Array.from(head), oldView: old.view.isConnected };`);
  assert.deepEqual(reloaded, { ok: true, same: true, fresh: true, page: 2, head: [0x50, 0x4b], oldView: false });

  // The OpenXPS twin opens beside it, and closing the first releases its id.
  const oxps = path.join(app.home, 'Quarterly report.oxps');
  fs.writeFileSync(oxps, report('oxps'));
  await app.drop(oxps);
  await app.web.wait(() => shown('Quarterly report.oxps'), 15000);
  const closed = await page(`
    const first = TomelDocuments.list.find((d) => d.id === arguments[0]);
    await TomelDocuments.close(first);
    try { await zirnShell.invoke('read_range', { id: arguments[0], start: 0, length: 4 }); return 'still readable'; }
    catch (e) { return String(e && e.message !== undefined ? e.message : e); }`, got.id);
  assert.match(closed, /that file was not chosen in this window/);
});

test('nothing in a hostile package runs or reaches outside the package', async (t) => {
  t.after(closeAll);
  const hits = [];
  const server = http.createServer((req, res) => { hits.push(req.url); res.end('x'); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const at = 'http://127.0.0.1:' + server.address().port;
  try {
    const font = '/' + FONT_PART;
    const page1 = `<?xml version="1.0"?><?xml-stylesheet type="text/css" href="${at}/css"?><?xml-stylesheet type="text/xsl" href="${at}/xsl"?>
      <FixedPage xmlns="${fx.FLAVOURS.xps.ns}" xmlns:svg="http://www.w3.org/2000/svg" xmlns:html="http://www.w3.org/1999/xhtml"
        xmlns:xi="http://www.w3.org/2001/XInclude" Width="816" Height="1056">
      <xi:include href="${at}/xinclude"/>
      <svg:script>window.__pwned = 'svg script'</svg:script>
      <html:script>window.__pwned = 'html script'</html:script>
      <html:img src="${at}/html-img" onerror="window.__pwned = 'img'"/>
      <svg:image href="${at}/svg-image"/>
      <svg:foreignObject><html:iframe src="${at}/iframe"/></svg:foreignObject>
      <Canvas onclick="window.__pwned = 'canvas'" style="background:url(${at}/style)" RenderTransform="1,0,0,1,0,0);fill:url(${at}/t)">
        <Path Data="M 10 10 L 100 10 L 100 100 Z" Fill="#FFFF0000" onmouseover="window.__pwned = 'path'"/>
      </Canvas>
      <Path Data="M 0,0 L 10,10 url(${at}/path)" Fill="#FF000000"/>
      <Path Data="M 0 0 L 50 0 L 50 50 Z" Fill="url(${at}/fill)"/>
      <Path Data="M 0 0 L 50 0 L 50 50 Z" Stroke="#FF000000;stroke:url(${at}/stroke)"/>
      <Path Data="M 0 0 L 50 0 L 50 50 Z"><Path.Fill><ImageBrush ImageSource="${at}/image.png" Viewbox="0,0,1,1" Viewport="0,0,50,50"/></Path.Fill></Path>
      <Path Data="M 0 0 L 50 0 L 50 50 Z"><Path.Fill><ImageBrush ImageSource="/Resources/evil.svg" Viewbox="0,0,1,1" Viewport="0,0,50,50"/></Path.Fill></Path>
      <Path Data="M 0 0 L 50 0 L 50 50 Z"><Path.Fill><ImageBrush ImageSource="${at.replace('http:', 'file:')}/etc/passwd.png" Viewbox="0,0,1,1" Viewport="0,0,50,50"/></Path.Fill></Path>
      <Canvas><Canvas.Resources><ResourceDictionary Source="${at}/dict.xaml"/></Canvas.Resources>
        <Path Data="M 0 0 L 5 5 L 0 5 Z" Fill="{StaticResource Far}"/></Canvas>
      <Glyphs FontUri="${at}/font.ttf" FontRenderingEmSize="20" OriginX="10" OriginY="300" UnicodeString="remote font"/>
      <Glyphs FontUri="${font}" FontRenderingEmSize="20" OriginX="10" OriginY="400" UnicodeString="&lt;script&gt;window.__pwned = 'text'&lt;/script&gt;" Fill="#FF000000"/>
      <Path FixedPage.NavigateUri="javascript:window.__pwned = 'link'" Data="M 0 500 L 50 500 L 50 550 Z" Fill="#FF0000FF"/>
      <Path FixedPage.NavigateUri="file:///etc/passwd" Data="M 60 500 L 110 500 L 110 550 Z" Fill="#FF0000FF"/>
    </FixedPage>`;
    const page2 = `<?xml version="1.0"?><!DOCTYPE FixedPage [<!ENTITY ext SYSTEM "${at}/entity">]>
      <FixedPage xmlns="${fx.FLAVOURS.xps.ns}" Width="816" Height="1056"><Glyphs FontUri="${font}" FontRenderingEmSize="20" OriginX="10" OriginY="40" UnicodeString="&ext;"/></FixedPage>`;
    const evil = `<svg xmlns="http://www.w3.org/2000/svg"><script>window.__pwned = 'svg picture'</script><image href="${at}/in-svg"/></svg>`;
    const bytes = fx.xps({
      pages: [{}, {}],
      parts: {
        'Documents/1/Pages/1.fpage': page1,
        'Documents/1/Pages/2.fpage': page2,
        'Resources/evil.svg': evil,
        [FONT_PART]: fx.obfuscate(fx.FONT, fx.GUID),
        'Documents/1/_rels/FixedDoc.fdoc.rels': `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
          <Relationship Id="S1" TargetMode="External" Type="${fx.FLAVOURS.xps.structure}" Target="${at}/structure"/></Relationships>`,
      },
    });
    const file = path.join(app.home, 'Hostile.xps');
    fs.writeFileSync(file, bytes);
    await app.run(`window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.blockedURI));`);
    await app.drop(file);
    await app.web.wait(() => shown('Hostile.xps'), 15000);
    const got = await page(`
      const doc = TomelDocuments.active;
      doc.goToPage(2);
      await X.until(() => doc.view.querySelectorAll('.xps-page svg').length === 2, 'both pages drawn');
      const thumb = document.createElement('canvas');
      await doc.renderThumbnail(1, 200, thumb);
      for (const g of doc.view.querySelectorAll('svg g')) g.dispatchEvent(new MouseEvent('click', { bubbles: true }));
      for (const p of doc.view.querySelectorAll('svg path')) p.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
      const svgs = Array.from(doc.view.querySelectorAll('.xps-page svg'));
      const all = svgs.flatMap((s) => [s, ...s.querySelectorAll('*')]);
      const refs = [];
      for (const el of all) {
        for (const a of el.attributes) {
          if (/^on/i.test(a.name)) refs.push('handler ' + a.name);
          if (a.name === 'href' || a.name === 'src') refs.push(a.value.replace(/^blob:tomel:\\/\\/app\\/[-0-9a-f]+$/, 'blob'));
          for (const m of a.value.matchAll(/url\\(([^)]*)\\)/g)) refs.push(m[1].replace(/^#xps\\d+$/, 'local'));
        }
      }
      await new Promise((r) => setTimeout(r, 300));
      return {
        pwned: window.__pwned === undefined ? null : window.__pwned,
        elements: [...new Set(all.map((e) => e.localName))].sort(),
        refs: [...new Set(refs)].sort(),
        red: svgs[0].querySelector('path[fill="rgb(255,0,0)"]') !== null,
        texts: Array.from(svgs[0].querySelectorAll('text'), (e) => e.textContent),
        links: doc.view.querySelectorAll('.xps-link').length,
        violations: window.__violations,
        outline: await doc.outline(),
      };`);
    assert.equal(got.pwned, null, 'nothing in the file ran');
    assert.deepEqual(hits, [], 'nothing was fetched');
    assert.deepEqual(got.violations, [], 'nothing even tried to load');
    assert.deepEqual(got.elements, ['defs', 'g', 'path', 'svg', 'text']);
    assert.deepEqual(got.refs, []);
    assert.equal(got.red, true, 'the harmless drawing inside the hostile canvas is drawn');
    assert.deepEqual(got.texts, ["<script>window.__pwned = 'text'</script>"], 'markup in text stays text');
    assert.equal(got.links, 0);
    assert.deepEqual(got.outline, []);
  } finally {
    server.close();
  }
});
