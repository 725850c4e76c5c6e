// The loopback test host's transport: messages are HTTP requests to the
// host on 127.0.0.1 and events come as one server-sent event stream, so the
// page's script and this bridge run unchanged in browser tests.
installBridge({
  post(url, body) {
    return fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    }).then(async (res) => {
      if (!res.ok) throw String(await res.text() || `HTTP ${res.status}`);
      return res.json();
    });
  },
  send(message) {
    switch (message.kind) {
      case 'invoke':
        return this.post('/__invoke', { command: message.command, args: message.args })
          .then((r) => (r.ok ? { ok: true, value: r.reply } : { ok: false, error: r.error }));
      case 'dialog': {
        const request = { kind: message.type };
        if ('message' in message) request.message = message.message;
        request.options = message.options;
        return this.post('/__dialog', request).then((r) => ({ ok: true, value: r.answer }));
      }
      case 'shell-open':
        return this.post('/__shell/open', { url: message.url }).then(() => ({ ok: true, value: null }));
      // The host records the job and answers as a printer that took it would.
      case 'print':
        return this.post('/__print', { pages: message.pages, title: message.title })
          .then((r) => ({ ok: true, value: r.printed }));
      default:
        return Promise.resolve({ ok: false, error: `Nicht erlaubt: ${message.kind}` });
    }
  },
  start(deliver) {
    const source = new EventSource('/__events');
    source.addEventListener('message', (ev) => {
      let item = null;
      try {
        item = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      deliver(item);
    });
    return new Promise((resolve) => {
      if (source.readyState === EventSource.OPEN) resolve();
      else source.addEventListener('open', () => resolve(), { once: true });
    });
  },
});
