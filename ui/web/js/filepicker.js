// The storage pickers: choose files, or a folder, in the file storage of a
// connected account. Used by the compose form, the reading pane and the
// file browser's "move to".

import { api } from './api.js';
import { t } from './i18n.js';
import { h, mount, formatSize, fileLabel } from './util.js';
import { toast, dialog, errorText } from './ui.js';
import { icon } from './icons.js';
import { connectedAccounts } from './store.js';
import { breadcrumbs } from './filepaths.js';
import { entryIcon } from './filetypes.js';

const fileAccounts = () => connectedAccounts('files');

function picker(kind, opts) {
  const accounts = fileAccounts();
  if (!accounts.length) {
    toast(t('Kein Konto mit Dateiablage verbunden.'), true);
    return Promise.resolve(undefined);
  }
  const forFiles = kind === 'files';
  const st = {
    acc: (accounts.find((a) => a.id === opts.acc) || accounts[0]).id,
    path: '/',
    entries: [],
    selected: new Set(),
    seq: 0,
  };
  const accSelect = h('select', {
    class: 'input', 'aria-label': t('Konto:'), disabled: !!opts.lockAccount,
    onChange: () => { st.acc = accSelect.value; st.path = '/'; load(); },
  }, accounts.map((a) => h('option', { value: a.id }, a.name || a.email || a.id)));
  accSelect.value = st.acc;
  const crumbs = h('div', { class: 'fpick-crumbs' });
  const list = h('div', {
    class: 'fpick-list', role: 'listbox', 'aria-multiselectable': forFiles ? 'true' : 'false', 'aria-label': forFiles ? t('Dateien') : t('Ordner'),
  });

  const go = (path) => { st.path = path; load(); };

  function render() {
    mount(crumbs,
      h('a', { class: 'fcrumb', href: '#', onClick: (e) => { e.preventDefault(); go('/'); } }, icon('cloud'), ' /'),
      breadcrumbs(st.path).map((c) => [h('span', { class: 'fsep' }, ' › '),
        h('a', { class: 'fcrumb', href: '#', onClick: (e) => { e.preventDefault(); go(c.path); } }, fileLabel(c.name))]));
    const shown = st.entries.filter((e) => e.isDir || (forFiles && (!opts.accept || opts.accept(e))));
    if (!shown.length) {
      mount(list, h('div', { class: 'fpick-empty muted' }, forFiles ? t('Keine Dateien.') : t('Keine Unterordner.')));
      return;
    }
    mount(list, shown.map((e) => h('div', {
      class: 'fpick-item' + (st.selected.has(e.path) ? ' active' : ''), role: 'option',
      'aria-selected': st.selected.has(e.path) ? 'true' : 'false', dataset: { path: e.path, dir: e.isDir ? '1' : '' },
      onClick: (ev) => {
        // Files are picked, folders opened; in a folder picker a click chooses the folder.
        if (e.isDir) {
          if (forFiles) return;
          st.selected = st.selected.has(e.path) ? new Set() : new Set([e.path]);
        } else if (ev.ctrlKey || ev.metaKey) {
          if (st.selected.has(e.path)) st.selected.delete(e.path); else st.selected.add(e.path);
        } else {
          st.selected = new Set([e.path]);
        }
        render();
      },
      onDblclick: () => { if (e.isDir) go(e.path); },
    }, icon(entryIcon(e)), h('span', { class: 'fpick-path' }, fileLabel(e.name)),
    e.isDir ? null : h('span', { class: 'fpick-acc' }, formatSize(e.size)))));
  }

  async function load() {
    const seq = ++st.seq;
    st.selected = new Set();
    st.entries = [];
    render();
    mount(list, h('div', { class: 'fpick-empty' }, h('span', { class: 'spinner' })));
    let entries = [];
    try {
      const r = await api.get(`${api.acc(st.acc)}/files?path=${encodeURIComponent(st.path)}`);
      entries = Array.isArray(r) ? r : [];
    } catch (err) {
      if (seq === st.seq) toast(errorText(err), true);
    }
    if (seq !== st.seq) return;
    st.entries = entries;
    render();
  }

  return new Promise((resolve) => {
    let answer;
    dialog({
      title: opts.title || (forFiles ? t('Datei aus Ablage anfügen') : t('Ordner wählen')),
      width: 620,
      body: h('div', { class: 'fpick' },
        h('label', { class: 'field' }, h('span', null, t('Konto:')), accSelect),
        crumbs, list,
        h('div', { class: 'hint' }, forFiles
          ? t('Doppelklick öffnet Ordner; Strg-Klick wählt mehrere Dateien.')
          : t('Ein Klick wählt einen Ordner, ein Doppelklick öffnet ihn; ohne Wahl wird der angezeigte Ordner verwendet.'))),
      buttons: [
        {
          label: opts.okLabel || (forFiles ? t('Anfügen') : t('Hier speichern')), primary: true,
          onClick: () => {
            if (!forFiles) {
              const [chosen] = st.selected;
              answer = { acc: st.acc, path: chosen || st.path };
              return true;
            }
            const chosen = st.entries.filter((e) => !e.isDir && st.selected.has(e.path));
            if (!chosen.length) {
              toast(t('Bitte mindestens eine Datei auswählen.'), true);
              return false;
            }
            answer = chosen.map((e) => ({ ...e, acc: st.acc }));
            return true;
          },
        },
        { label: t('Abbrechen') },
      ],
      onClose: () => { st.seq++; resolve(answer); },
    });
    load();
  });
}

export const pickRemoteFiles = (opts = {}) => picker('files', opts);
export const pickRemoteFolder = (opts = {}) => picker('folder', opts);
