// window.folvane for the loopback test host: the same script interface as in
// the window, carried over HTTP, so the page's script runs unchanged in
// browser tests. Installed as the page's first script.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'folvane')) return;

  const DROP_EVENT = '__folvane-drop';

  const postJson = async (url, body) => {
    const res = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw String(await res.text() || `HTTP ${res.status}`);
    return res.json();
  };

  // One event stream for all listeners, opened on first use.
  let source = null;
  let opened = null;
  const listeners = new Map();  // event name -> Set of handlers
  const attached = new Set();   // event names with an EventSource listener

  const deliver = (name, data) => {
    const handlers = listeners.get(name);
    if (!handlers) return;
    let payload = null;
    try {
      payload = JSON.parse(data);
    } catch (e) {
      return;
    }
    for (const handler of Array.from(handlers)) {
      try {
        handler(payload);
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  };

  const stream = () => {
    if (!source) {
      source = new EventSource('/__events');
      opened = new Promise((resolve) => {
        if (source.readyState === EventSource.OPEN) resolve();
        else source.addEventListener('open', () => resolve(), { once: true });
      });
    }
    return opened;
  };

  const attach = (name) => {
    if (attached.has(name)) return;
    attached.add(name);
    source.addEventListener(name, (ev) => deliver(name, ev.data));
  };

  const addListener = (name, handler) => {
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (payload) => handler(payload);
    set.add(entry);
    stream();
    attach(name);
    return () => { set.delete(entry); };
  };

  const dialog = (kind, extra) =>
    postJson('/__dialog', Object.assign({ kind }, extra)).then((r) => r.answer);

  const folvane = {
    // Resolves with the parsed reply; rejects with the error text (a string).
    invoke(command, args = {}) {
      return postJson('/__invoke', { command: String(command), args: args ?? {} })
        .catch((e) => { throw typeof e === 'string' ? e : String(e); })
        .then((r) => {
          if (r.ok) return r.reply;
          throw String(r.error);
        });
    },
    // Resolves, once the event stream is connected, with the unlisten function.
    listen(event, handler) {
      if (typeof handler !== 'function') return Promise.reject('handler must be a function');
      const unlisten = addListener(String(event), handler);
      return stream().then(() => unlisten);
    },
    onFileDrop(handler) {
      if (typeof handler !== 'function') throw new TypeError('handler must be a function');
      return addListener(DROP_EVENT, handler);
    },
    dialog: Object.freeze({
      open(options = {}) { return dialog('open', { options: options ?? {} }); },
      save(options = {}) { return dialog('save', { options: options ?? {} }); },
      confirm(message, options = {}) {
        return dialog('confirm', { message: String(message), options: options ?? {} })
          .then((answer) => answer === true);
      },
    }),
    shell: Object.freeze({
      open(url) { return postJson('/__shell/open', { url: String(url) }).then(() => undefined); },
    }),
    // The host records the job and answers as a printer that took it would.
    print(pages, options = {}) {
      const title = options && options.title ? String(options.title) : '';
      return postJson('/__print', { pages: Array.from(pages || [], Number), title })
        .then((r) => r.printed === true);
    },
  };
  Object.defineProperty(window, 'folvane', {
    value: Object.freeze(folvane), writable: false, enumerable: false, configurable: false,
  });

  // As in the window: a link that asks for a new window and points to the web,
  // to mail or to a telephone number goes to the shell instead.
  document.addEventListener('click', (ev) => {
    if (ev.defaultPrevented || ev.button !== 0) return;
    const a = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
    if (!a || a.target !== '_blank') return;
    const href = a.href;
    if (/^(https?:|mailto:|tel:)/i.test(href)) {
      ev.preventDefault();
      folvane.shell.open(href).catch(() => {});
    }
  }, true);
})();
