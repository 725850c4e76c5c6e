# Writes OUT_DIR/styles.css as the stylesheets of CSS joined in their given
# order (each followed by a newline, so a missing final newline cannot glue
# two rules together) and copies the markup beside it.
file(MAKE_DIRECTORY ${OUT_DIR})
configure_file(${HTML} ${OUT_DIR}/index.html COPYONLY)
set(styles "")
foreach(sheet IN LISTS CSS)
  file(READ ${sheet} text)
  get_filename_component(name ${sheet} NAME)
  string(APPEND styles "/* ---- ${name} ---- */\n${text}\n")
endforeach()
file(WRITE ${OUT_DIR}/styles.css.tmp "${styles}")
file(RENAME ${OUT_DIR}/styles.css.tmp ${OUT_DIR}/styles.css)
