# Writes OUT_DIR/main.js as the scripts of SCRIPTS joined in their given order
# (each followed by a newline, so a missing final newline cannot glue two
# statements together) and copies the markup and the stylesheet beside it.
file(MAKE_DIRECTORY ${OUT_DIR})
set(joined "")
foreach(script IN LISTS SCRIPTS)
  file(READ ${script} text)
  get_filename_component(name ${script} NAME)
  string(APPEND joined "/* ---- ${name} ---- */\n${text}\n")
endforeach()
file(WRITE ${OUT_DIR}/main.js.tmp "${joined}")
file(RENAME ${OUT_DIR}/main.js.tmp ${OUT_DIR}/main.js)
configure_file(${HTML} ${OUT_DIR}/index.html COPYONLY)
configure_file(${CSS} ${OUT_DIR}/styles.css COPYONLY)
