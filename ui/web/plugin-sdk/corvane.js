// The plug-in page kit: window.Corvane for plug-in pages. Every function
// posts a call to the host page and returns a promise of its answer; the
// host's events reach listeners added with on(), and the host's requests
// (the check before sending) reach the registered handler.
(function () {
  'use strict';
  if (window.Corvane) return;

  const pending = new Map();
  const listeners = new Map();
  const handlers = new Map();
  let counter = 0;

  // The page runs sandboxed with an opaque origin: the host can only be
  // addressed with "*"; calls carry nothing the host does not already have.
  function post(msg) {
    window.parent.postMessage(Object.assign({ corvane: 1 }, msg), '*');
  }

  function call(method, params) {
    const id = ++counter;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      post({ type: 'call', id, method: String(method), params: params && typeof params === 'object' ? params : {} });
    });
  }

  function on(event, fn) {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(fn);
    return () => {
      const list = listeners.get(event) || [];
      const i = list.indexOf(fn);
      if (i >= 0) list.splice(i, 1);
    };
  }

  function deliver(event, data) {
    for (const name of [event, '*']) {
      for (const fn of (listeners.get(name) || []).slice()) {
        try { fn(data, event); } catch (err) { console.error(err); }
      }
    }
  }

  async function answer(id, event, data) {
    const fn = handlers.get(event);
    try {
      if (!fn) throw new Error('no handler for ' + event);
      const result = await fn(data);
      post({ type: 'response', id, result: result === undefined ? null : result });
    } catch (err) {
      post({ type: 'response', id, error: String((err && err.message) || err) });
    }
  }

  window.addEventListener('message', (e) => {
    if (e.source !== window.parent) return;
    const msg = e.data;
    if (!msg || typeof msg !== 'object' || msg.corvane !== 1) return;
    if (msg.type === 'result') {
      const p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      if (typeof msg.error === 'string') {
        const err = new Error(msg.error);
        if (typeof msg.code === 'string') err.code = msg.code;
        p.reject(err);
      } else p.resolve(msg.result);
    } else if (msg.type === 'event') {
      deliver(String(msg.event), msg.data === undefined ? null : msg.data);
    } else if (msg.type === 'request') {
      answer(msg.id, String(msg.event), msg.data);
    }
  });

  const or = (v, d) => (v === undefined || v === null ? d : v);

  window.Corvane = {
    apiVersion: '1.6',
    call,
    on,
    app: { info: () => call('app.info') },
    ui: {
      toast: (text, error) => call('ui.toast', { text, error: !!error }),
      openPanel: (page, opts) => call('ui.openPanel', Object.assign({ page }, opts || {})),
      closePanel: () => call('ui.closePanel'),
      context: () => call('ui.context'),
    },
    storage: {
      get: () => call('storage.get'),
      set: (data) => call('storage.set', { data }),
    },
    accounts: { list: () => call('accounts.list') },
    mail: {
      selection: () => call('mail.selection'),
      folders: (acc) => call('mail.folders', { acc }),
      query: (acc, query) => call('mail.query', { acc, query: or(query, {}) }),
      get: (acc, id) => call('mail.get', { acc, id }),
      compose: (draft) => call('mail.compose', or(draft, {})),
    },
    readingPane: {
      current: () => call('readingPane.current'),
      setInfo: (acc, id, info) => call('readingPane.setInfo', { acc, id, info: or(info, {}) }),
    },
    compose: {
      get: (id) => call('compose.get', { compose: id }),
      update: (id, changes) => call('compose.update', { compose: id, changes: or(changes, {}) }),
      onBeforeSend(fn) {
        handlers.set('compose.beforeSend', fn);
        return call('compose.handleBeforeSend');
      },
    },
    module: {
      setNav: (items, selected, module) => call('module.setNav', { items: or(items, []), selected, module: or(module, '') }),
      setStatus: (text, module) => call('module.setStatus', { text: or(text, ''), module: or(module, '') }),
    },
    calendar: {
      calendars: (acc) => call('calendar.calendars', { acc }),
      occurrences: (acc, from, to, calendars) => call('calendar.occurrences', { acc, from, to, calendars }),
      event: (acc, id) => call('calendar.event', { acc, id }),
      saveEvent: (acc, event, id) => call('calendar.saveEvent', { acc, id: or(id, ''), event }),
      createOnlineMeeting: (acc, meeting) => call('calendar.createOnlineMeeting', { acc, meeting: or(meeting, {}) }),
    },
    contacts: {
      addressBooks: (acc) => call('contacts.addressBooks', { acc }),
      list: (acc, addressBook) => call('contacts.list', { acc, addressBook: or(addressBook, '') }),
      save: (acc, card, id) => call('contacts.save', { acc, id: or(id, ''), card }),
      searchDirectory: (acc, text, limit) => call('contacts.searchDirectory', { acc, text, limit: or(limit, 0) }),
    },
    service: {
      call: (method, params) => call('service.call', { method, params: or(params, {}) }),
      on: (event, fn) => on('service.event', (data, name) => {
        if (event === '*' || (data && data.event === event)) fn(data, name);
      }),
    },
    files: {
      list: (acc, path) => call('files.list', { acc, path: or(path, '/') }),
      read: (acc, path) => call('files.read', { acc, path }),
      write: (acc, dir, name, content, type) => call('files.write', { acc, dir, name, content, type: or(type, '') }),
    },
  };

  // The embedded browser's own actions (reload, find, print, history...)
  // stay off inside plug-in pages as in the application; not on Apple systems.
  const apple = /Mac|iPhone|iPad/.test(navigator.platform || '') || /Mac|iPhone|iPad/.test(navigator.userAgent || '');
  if (!apple) {
    const keys = new Set(['F3', 'F5', 'F7', 'BrowserBack', 'BrowserForward', 'BrowserRefresh', 'BrowserSearch', 'BrowserHome']);
    const letters = new Set(['r', 'f', 'g', 'p', 's', 'o', 'j', 'h', 'u']);
    window.addEventListener('keydown', (e) => {
      const blocked = keys.has(e.key)
        || (e.altKey && !e.ctrlKey && (e.key === 'ArrowLeft' || e.key === 'ArrowRight'))
        || (e.ctrlKey && !e.altKey && letters.has(String(e.key).toLowerCase()));
      if (blocked) e.preventDefault();
    }, true);
  }

  call('ready').catch(() => {});
}());
