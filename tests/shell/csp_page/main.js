// Records what the page policy lets through; read back by the probe.
window.__self = 'ran';
window.__violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__violations.push(e.effectiveDirective + ' ' + (e.blockedURI || ''));
});
try {
  eval('window.__eval = "ran"');
} catch (e) {
  window.__eval = 'blocked';
}
window.folvane.invoke('get_version').then((v) => { window.__version = v; });
window.folvane.invoke('render_page', { pageIndex: 0 }).catch((e) => {
  window.__error = typeof e + ':' + e;
});
window.addEventListener('DOMContentLoaded', () => {
  window.__bridge = typeof window.folvane;
  // Registered after the first events arrived: they wait for it.
  window.folvane.listen('open-file', (p) => { window.__early = p; });
  window.folvane.onFileDrop((p) => { window.__drop = p.paths.join(','); });
  const data = document.getElementById('data-img');
  data.onload = () => { window.__dataImg = 'loaded'; };
  data.onerror = () => { window.__dataImg = 'error'; };
  data.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
  const remote = document.getElementById('remote-img');
  remote.onload = () => { window.__remoteImg = 'loaded'; };
  remote.onerror = () => { window.__remoteImg = 'error'; };
  remote.src = 'http://127.0.0.1:9/x.png';
  document.getElementById('remote-handler').click();
  window.__style = getComputedStyle(document.getElementById('inline-style')).width;
  fetch('folvane://localhost/nothing-here.js').then(
      () => { window.__missing = 'served'; }, () => { window.__missing = 'failed'; });
});
