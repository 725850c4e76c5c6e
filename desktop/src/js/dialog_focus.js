// Folvane – dialogs hold the keyboard. Every dialog of the page takes the
// focus when it opens (its first field or button other than ✕, unless its
// own code put the focus inside already) and gives it back to
// where it was when it closes. While a dialog is open, Tab and Shift+Tab
// cycle through its controls, and no key reaches the page behind it: a key
// pressed with the focus outside the dialog on top only brings the focus
// into it.
//
// Enter works as on the desktop, in every dialog alike: with the focus on a
// button it presses that button, whichever it is ("Abbrechen" cancels);
// with the focus in a field (a text, a choice) it runs the dialog's own
// action, the button marked data-enter-action; anywhere else it does
// nothing. A dialog whose action could throw work away marks none, so Enter
// never discards anything.
//
// Dialogs are found by looking, not by being told: the tool and message
// dialogs (.modal, open while not .hidden) and the update question (a layer
// added and removed as a whole). A mutation observer sees them open and
// close, whichever module shows them.

const DIALOGS = '.modal:not(.hidden), .update-dialog-layer';
// Side panels (marked data-takes-focus, open while not .hidden) take the
// focus as they open and give it back as they close, but keep no keys: the
// page beside them stays usable.
const PANELS = '[data-takes-focus]:not(.hidden)';
// A close button (✕) is where the focus goes only when nothing else is.
const CLOSER = '.modal-close, [title="Schließen"]';
const CONTROLS = 'button, input, select, textarea, a[href], ' +
    '[tabindex]:not([tabindex="-1"])';

// The open dialogs, the last opened last (on top): {dialog, returnTo}.
const openDialogs = [];
// The open side panels, likewise.
const openPanels = [];

function usable(el) {
  return !el.disabled && el.getClientRects().length > 0 &&
      getComputedStyle(el).visibility !== 'hidden';
}

function controlsOf(dialog) {
  return [...dialog.querySelectorAll(CONTROLS)].filter(usable);
}

function focusInto(dialog) {
  const controls = controlsOf(dialog);
  const first = controls.find((el) => !el.matches(CLOSER)) || controls[0];
  if (first) {
    first.focus();
    return;
  }
  // Nothing to press (a progress display): the dialog itself holds the
  // focus, so keys do not go to the page.
  if (!dialog.hasAttribute('tabindex')) dialog.setAttribute('tabindex', '-1');
  dialog.focus();
}

function topDialog() {
  return openDialogs.length ? openDialogs[openDialogs.length - 1].dialog :
                              null;
}

function register(dialog, returnTo, list = openDialogs) {
  list.push({
    dialog,
    returnTo: returnTo && returnTo !== document.body ? returnTo : null,
  });
}

// The focus went nowhere (the closed dialog had it, or the page's body):
// back to where it was before the dialog opened, else into the dialog that
// is still open.
function giveBack({dialog, returnTo}) {
  const now = document.activeElement;
  if (now && now !== document.body && !dialog.contains(now) && usable(now))
    return;
  if (returnTo && returnTo.isConnected && usable(returnTo)) {
    returnTo.focus();
    return;
  }
  const top = topDialog();
  if (top)
    focusInto(top);
  else if (now && now !== document.body)
    now.blur();
}

function syncList(selector, list) {
  const shown = [...document.querySelectorAll(selector)];
  for (let i = list.length - 1; i >= 0; i--) {
    if (shown.includes(list[i].dialog)) continue;
    giveBack(list.splice(i, 1)[0]);
  }
  for (const dialog of shown) {
    if (list.some((d) => d.dialog === dialog)) continue;
    const active = document.activeElement;
    register(dialog, active, list);
    if (!active || !dialog.contains(active)) focusInto(dialog);
  }
}

function sync() {
  syncList(PANELS, openPanels);
  syncList(DIALOGS, openDialogs);
}

const BUTTONS = 'button, a[href], input[type="button"], ' +
    'input[type="submit"], input[type="reset"], input[type="file"]';
const FIELDS = 'input, select';
const ACTION = '[data-enter-action]';

// Enter in the dialog on top (the key is the dialog's either way).
function pressEnter(e, dialog) {
  const el = document.activeElement;
  // A text area takes Enter as a new line.
  if (el && dialog.contains(el) && el.matches('textarea')) return;
  e.preventDefault();
  e.stopPropagation();
  if (!el || !dialog.contains(el)) return;
  if (el.matches(BUTTONS)) {
    if (!el.disabled) el.click();
  } else if (el.matches(FIELDS)) {
    const action = [...dialog.querySelectorAll(ACTION)].find(usable);
    if (action) action.click();
  }
}

// Tab and Shift+Tab cycle inside the dialog on top.
function cycle(e, dialog) {
  const controls = controlsOf(dialog);
  e.preventDefault();
  if (controls.length === 0) return;
  const i = controls.indexOf(document.activeElement);
  const step = e.shiftKey ? -1 : 1;
  const next = i < 0 ? (e.shiftKey ? controls.length - 1 : 0) :
                       (i + step + controls.length) % controls.length;
  controls[next].focus();
}

export function initDialogFocus() {
  new MutationObserver(sync).observe(document.body, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ['class'],
  });
  // A dialog whose own code moves the focus inside as it opens: the focus
  // came from where it is to be given back (relatedTarget; none: the body).
  document.addEventListener('focusin', (e) => {
    const dialog = e.target.closest && e.target.closest(DIALOGS);
    if (dialog && !openDialogs.some((d) => d.dialog === dialog))
      register(dialog, e.relatedTarget);
  }, true);
  window.addEventListener('keydown', (e) => {
    sync();
    const top = topDialog();
    if (!top) return;
    if (e.key === 'Tab' && !e.altKey && !e.ctrlKey && !e.metaKey) {
      cycle(e, top);
      e.stopPropagation();
      return;
    }
    if (top.contains(e.target)) {
      if (e.key === 'Enter' && !e.altKey && !e.ctrlKey && !e.metaKey &&
          !e.isComposing)
        pressEnter(e, top);
      return;
    }
    // Escape closes the dialog (its own handler); any other key only brings
    // the focus into the dialog.
    if (e.key === 'Escape') return;
    e.preventDefault();
    e.stopImmediatePropagation();
    focusInto(top);
  }, true);
}
