// The script interface of the window: one global object, `window.folvane`,
// installed before the page's own script runs. All traffic goes through the
// one message handler of the shell; replies come back as the resolution of
// each message's promise, so no other global is needed.
(() => {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, 'folvane')) return;
  const channel = window.webkit.messageHandlers.folvane;
  const post = (message) => channel.postMessage(JSON.stringify(message)).then((text) => JSON.parse(text));

  const call = (message) => post(message).then((r) => {
    if (r.ok) return r.value;
    throw String(r.error);
  });

  const listeners = new Map();  // event name -> Set of handlers
  const dropHandlers = new Set();

  // Events that arrive while the page is still starting (a file given on
  // the command line, say) wait for the page's first listener of their name
  // instead of being lost.
  const loadedAt = Date.now();
  const kEarlyMs = 10000;
  let early = [];

  const run = (handler, payload) => {
    try {
      handler(payload);
    } catch (e) {
      setTimeout(() => { throw e; });
    }
  };

  const deliver = (item) => {
    const handlers = item.drop ? dropHandlers : listeners.get(item.event);
    const payload = item.drop ? { paths: item.paths } : item.payload;
    if (!handlers || handlers.size === 0) {
      if (Date.now() - loadedAt < kEarlyMs) early.push(item);
      return;
    }
    for (const handler of Array.from(handlers)) run(handler, payload);
  };

  const replayEarly = (matches, handler) => {
    const waiting = early.filter(matches);
    if (waiting.length === 0) return;
    early = early.filter((item) => !matches(item));
    setTimeout(() => {
      for (const item of waiting) run(handler, item.drop ? { paths: item.paths } : item.payload);
    }, 0);
  };

  // Events and drops wait in the shell until this loop asks for them.
  const poll = () => {
    call({ kind: 'events' }).then((items) => {
      for (const item of items) deliver(item);
      poll();
    }, () => setTimeout(poll, 250));
  };

  const folvane = {
    invoke(command, args = {}) {
      return call({ kind: 'invoke', command: String(command), args: args ?? {} });
    },
    listen(event, handler) {
      const name = String(event);
      if (typeof handler !== 'function') return Promise.reject('handler must be a function');
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const entry = (payload) => handler(payload);
      set.add(entry);
      replayEarly((item) => !item.drop && item.event === name, entry);
      return Promise.resolve(() => { set.delete(entry); });
    },
    onFileDrop(handler) {
      if (typeof handler !== 'function') throw new TypeError('handler must be a function');
      const entry = (payload) => handler(payload);
      dropHandlers.add(entry);
      replayEarly((item) => !!item.drop, entry);
      return () => { dropHandlers.delete(entry); };
    },
    dialog: Object.freeze({
      open(options = {}) { return call({ kind: 'dialog', type: 'open', options: options ?? {} }); },
      save(options = {}) { return call({ kind: 'dialog', type: 'save', options: options ?? {} }); },
      confirm(message, options = {}) {
        return call({ kind: 'dialog', type: 'confirm', message: String(message), options: options ?? {} });
      },
    }),
    shell: Object.freeze({
      open(url) { return call({ kind: 'shell-open', url: String(url) }).then(() => undefined); },
    }),
    // Prints pages (0-based) of the open document through the system's print
    // dialog; resolves true when printed, false when the user cancelled.
    print(pages, options = {}) {
      const title = options && options.title ? String(options.title) : '';
      return call({ kind: 'print', pages: Array.from(pages || [], Number), title });
    },
  };
  Object.defineProperty(window, 'folvane', {
    value: Object.freeze(folvane), writable: false, enumerable: false, configurable: false,
  });

  // A link that asks for a new window and points to the web or to mail or
  // telephone goes to the desktop instead of replacing the page.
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

  poll();
})();
