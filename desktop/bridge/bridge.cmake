# The page's script interface as one script: bridge.js and one transport,
# joined at build time. folvane_bridge_script(<transport file> <output>)
# adds the rule that writes <output>; the shell joins webkit_transport.js,
# the test host http_transport.js.
set(FOLVANE_BRIDGE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(folvane_bridge_script transport out)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DBRIDGE=${FOLVANE_BRIDGE_DIR}/bridge.js
            -DTRANSPORT=${FOLVANE_BRIDGE_DIR}/${transport} -DOUT=${out}
            -P ${FOLVANE_BRIDGE_DIR}/join_bridge.cmake
    DEPENDS ${FOLVANE_BRIDGE_DIR}/bridge.js ${FOLVANE_BRIDGE_DIR}/${transport}
            ${FOLVANE_BRIDGE_DIR}/join_bridge.cmake
    COMMENT "Joining the bridge script with ${transport}"
    VERBATIM)
endfunction()
