// Stand-in page until the real one is built: shows the version.
'use strict';
window.folvane.invoke('get_version').then((v) => {
  document.getElementById('version').textContent = 'Folvane Core v' + v;
}, (e) => {
  document.getElementById('version').textContent = 'Fehler: ' + e;
});
