# Writes OUT_DIR/main.js as the scripts of SCRIPTS joined in their given order
# (each followed by a newline, so a missing final newline cannot glue two
# statements together), styles.css as the stylesheets of CSS joined the same
# way, and copies the markup beside them.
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
set(styles "")
foreach(sheet IN LISTS CSS)
  file(READ ${sheet} text)
  get_filename_component(name ${sheet} NAME)
  string(APPEND styles "/* ---- ${name} ---- */\n${text}\n")
endforeach()
file(WRITE ${OUT_DIR}/styles.css.tmp "${styles}")
file(RENAME ${OUT_DIR}/styles.css.tmp ${OUT_DIR}/styles.css)
