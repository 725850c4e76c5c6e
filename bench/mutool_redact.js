// The peer of bench_real_documents' redactions, for mutool run:
//   mutool run mutool_redact.js IN OUT area PAGE   one area on PAGE (0-based)
//   mutool run mutool_redact.js IN OUT search WORD every hit of WORD
// The area is the one bench_real_documents uses: x 72, y 500 from the
// bottom, 300 x 60 points. Saved with unused objects dropped.
var doc = new PDFDocument(scriptArgs[0]);
var out = scriptArgs[1];
var mode = scriptArgs[2];
var hits = 0;
if (mode === "area") {
  var page = doc.loadPage(parseInt(scriptArgs[3], 10));
  var h = page.bound()[3];
  var annot = page.createAnnotation("Redact");
  annot.setRect([72, h - 560, 372, h - 500]);
  annot.update();
  page.applyRedactions();
  hits = 1;
} else {
  var word = scriptArgs[3];
  var n = doc.countPages();
  for (var i = 0; i < n; ++i) {
    var p = doc.loadPage(i);
    var found = p.search(word, 1000);
    if (!found || found.length === 0) continue;
    for (var k = 0; k < found.length; ++k) {
      var a = p.createAnnotation("Redact");
      a.setQuadPoints(found[k]);
      a.update();
      hits++;
    }
    p.applyRedactions();
  }
}
doc.save(out, "garbage");
print("hits=" + hits);
