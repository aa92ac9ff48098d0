// What the signing window tests start from: a certificate made in the window
// ("Ada Signer", P-256, valid from yesterday for 30 days, its password not
// remembered), a drawn signing style "Ink" as the default, and small page
// helpers on window.__c to find a dialog, press its button and read the save
// note.
//
// readySigner(app, password) -> Promise
'use strict';

const days = (n) => new Date(Date.now() + n * 86400000).toISOString().slice(0, 10);

function readySigner(app, password) {
  return app.value(`const [password, from, until] = arguments;
    await zirnShell.invoke('cert_create', { identity: { name: 'Ada Signer', email: 'ada@example.org', organisation: '',
      validFrom: from, validUntil: until, keyType: 'p256' }, password, remember: false });
    await TomelCertificates.load();
    const s = TomelSignatures;
    s.save({ id: s.newId(), name: 'Ink', kind: 'draw', strokeWidth: 8, layout: 'above',
      strokes: [[0, 0, 60, 40, 120, 0, 180, 40, 240, 0], [0, 40, 240, 40]] }, true);
    window.__c = {
      dialog: (title) => [...document.querySelectorAll('dialog[open]')].find((d) => d.querySelector('h2, .dialog-title') && d.querySelector('h2, .dialog-title').textContent === title) || null,
      press: (title, label) => [...__c.dialog(title).querySelectorAll('.dialog-actions button')].find((b) => b.textContent === label).click(),
      note: () => { const n = document.getElementById('save-note'); return n && !n.hidden ? n.textContent : ''; },
    };
    return true;`, password, days(-1), days(30));
}

module.exports = { readySigner, days };
