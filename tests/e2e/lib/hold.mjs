// Holding the page's command requests in the browser: a test makes the
// moment certain that a slow machine or a large file makes happen by chance
// (a reply that has not come yet), or answers in the backend's place.

// Holds the page's requests of the named commands until released (as if the
// backend took that long to answer them).
export async function holdCommands(page) {
  const held = new Map();  // command -> {release, promise, seen}
  await page.route('**/__invoke', async (route) => {
    let command = '';
    try {
      command = JSON.parse(route.request().postData() || '{}').command;
    } catch (e) {
      /* not ours */
    }
    const h = held.get(command);
    if (h) {
      h.seen++;
      await h.promise;
    }
    await route.fallback();
  });
  return {
    hold(command) {
      let release;
      const promise = new Promise((r) => (release = r));
      const h = {release, promise, seen: 0};
      held.set(command, h);
      return {
        release: () => {
          if (held.get(command) === h) held.delete(command);
          release();
        },
        async waitSeen() {
          const end = Date.now() + 20000;
          while (h.seen === 0) {
            if (Date.now() > end) throw new Error(command + ' not sent');
            await new Promise((r) => setTimeout(r, 20));
          }
        },
      };
    },
  };
}

// Answers the page's requests of `command` with `reply` in the backend's
// place (the backend never sees them).
export async function answerCommand(page, command, reply) {
  await page.route('**/__invoke', async (route) => {
    let body = {};
    try {
      body = JSON.parse(route.request().postData() || '{}');
    } catch (e) {
      /* not ours */
    }
    if (body.command !== command) return route.fallback();
    await route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({ok: true, reply}),
    });
  });
}

// Answers the page's requests of `command` with the error `text` in the
// backend's place (the backend never sees them).
export async function failCommand(page, command, text) {
  await page.route('**/__invoke', async (route) => {
    let body = {};
    try {
      body = JSON.parse(route.request().postData() || '{}');
    } catch (e) {
      /* not ours */
    }
    if (body.command !== command) return route.fallback();
    await route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({ok: false, error: text}),
    });
  });
}
