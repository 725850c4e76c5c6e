# Writes OUT: the bridge BRIDGE and the transport TRANSPORT in one function
# scope, so that nothing but window.folvane reaches the page's globals.
file(READ ${BRIDGE} bridge)
file(READ ${TRANSPORT} transport)
get_filename_component(transport_name ${TRANSPORT} NAME)
file(WRITE ${OUT} "// Generated from bridge.js and ${transport_name}; do not edit.\n"
                  "(() => {\n'use strict';\n${bridge}\n${transport}})();\n")
