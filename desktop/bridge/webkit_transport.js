// The window's transport: every message goes to the shell's one script
// message handler, and the handler's reply resolves the message's promise.
// Events and drops wait in the shell until the poll loop asks for them, so
// none is lost before the loop starts.
installBridge({
  send(message) {
    return window.webkit.messageHandlers.folvane.postMessage(JSON.stringify(message))
      .then((text) => JSON.parse(text));
  },
  start(deliver) {
    const poll = () => {
      this.send({ kind: 'events' }).then((r) => {
        if (!r.ok) throw r.error;
        for (const item of r.value) deliver(item);
        poll();
      }).catch(() => setTimeout(poll, 250));
    };
    poll();
    return Promise.resolve();
  },
});
