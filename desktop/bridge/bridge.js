// The script interface of the page: one global object, `window.folvane`,
// installed before the page's own script runs. This file is the whole
// contract the page sees; how a message travels is left to a transport, so
// the window and the browser tests run the same code. The build joins this
// file and one transport into one script (see bridge.cmake): the window's
// (webkit_transport.js, the shell's script message handler) or the loopback
// test host's (http_transport.js). The transport calls installBridge with
//   send(message)  -> a promise of the reply, {ok: true, value} or
//                     {ok: false, error}; message is {kind: 'invoke',
//                     command, args}, {kind: 'dialog', type, message?,
//                     options}, {kind: 'shell-open', url} or {kind: 'print',
//                     pages, title}
//   start(deliver) -> a promise that resolves once events flow; deliver
//                     takes every event {event, payload} and every file
//                     drop {drop: true, paths}.
const installBridge = (transport) => {
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, 'folvane')) return;

  // Every failure reaches the page as a text, also one of the transport.
  const call = (message) => transport.send(message).then((r) => {
    if (r.ok) return r.value;
    throw String(r.error);
  }, (e) => {
    throw typeof e === 'string' ? e : String(e);
  });

  const listeners = new Map();  // event name -> Set of handlers
  const dropHandlers = new Set();

  // Events that arrive while the page is still starting (a file given on
  // the command line, say) wait for the page's first listener of their name
  // instead of being lost.
  const loadedAt = Date.now();
  const kEarlyMs = 10000;
  let early = [];

  const payloadOf = (item) => (item.drop ? { paths: item.paths } : item.payload);

  const run = (handler, payload) => {
    try {
      handler(payload);
    } catch (e) {
      setTimeout(() => { throw e; });
    }
  };

  const deliver = (item) => {
    const handlers = item.drop ? dropHandlers : listeners.get(item.event);
    if (!handlers || handlers.size === 0) {
      if (Date.now() - loadedAt < kEarlyMs) early.push(item);
      return;
    }
    for (const handler of Array.from(handlers)) run(handler, payloadOf(item));
  };

  const replayEarly = (matches, handler) => {
    const waiting = early.filter(matches);
    if (waiting.length === 0) return;
    early = early.filter((item) => !matches(item));
    setTimeout(() => {
      for (const item of waiting) run(handler, payloadOf(item));
    }, 0);
  };

  const connected = transport.start(deliver);

  // Whether closing the window now would lose the user's work, as the page's
  // check says (none registered: nothing to lose yet).
  let unsavedCheck = null;

  const dialog = (type, extra) => call(Object.assign({ kind: 'dialog', type }, extra));

  const folvane = {
    // Resolves with the command's reply; rejects with its error text.
    invoke(command, args = {}) {
      return call({ kind: 'invoke', command: String(command), args: args ?? {} });
    },
    // Resolves, once events reach the page, with the function that ends
    // the listening.
    listen(event, handler) {
      const name = String(event);
      if (typeof handler !== 'function') return Promise.reject('handler must be a function');
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const entry = (payload) => handler(payload);
      set.add(entry);
      replayEarly((item) => !item.drop && item.event === name, entry);
      return connected.then(() => () => { set.delete(entry); });
    },
    // Returns the function that ends the listening.
    onFileDrop(handler) {
      if (typeof handler !== 'function') throw new TypeError('handler must be a function');
      const entry = (payload) => handler(payload);
      dropHandlers.add(entry);
      replayEarly((item) => !!item.drop, entry);
      return () => { dropHandlers.delete(entry); };
    },
    dialog: Object.freeze({
      open(options = {}) { return dialog('open', { options: options ?? {} }); },
      save(options = {}) { return dialog('save', { options: options ?? {} }); },
      // Only an explicit yes is a yes: anything else the dialog answers
      // (closed, no answer) counts as no.
      confirm(message, options = {}) {
        return dialog('confirm', { message: String(message), options: options ?? {} })
          .then((answer) => answer === true);
      },
    }),
    shell: Object.freeze({
      open(url) { return call({ kind: 'shell-open', url: String(url) }).then(() => undefined); },
    }),
    // The page's answer to a close request of the window: check() returns
    // true while closing would lose work. One check; a later one replaces it.
    setUnsavedCheck(check) {
      if (typeof check !== 'function') throw new TypeError('check must be a function');
      unsavedCheck = check;
    },
    // Asked by the window before it closes. A check that fails counts as
    // unsaved work: the user is asked rather than losing it.
    hasUnsavedWork() {
      if (!unsavedCheck) return false;
      try {
        return unsavedCheck() !== false;
      } catch (e) {
        return true;
      }
    },
    // Prints pages (0-based) of the open document through the system's print
    // dialog; resolves true when printed, false when the user cancelled
    // (anything but an explicit true counts as not printed).
    print(pages, options = {}) {
      const title = options && options.title ? String(options.title) : '';
      return call({ kind: 'print', pages: Array.from(pages || [], Number), title })
        .then((printed) => printed === true);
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
};
