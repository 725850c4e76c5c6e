# Writes the file IN as a C++ header OUT holding it in a raw string literal.
file(READ ${IN} content)
set(delim "folvane_embed")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#pragma once\ninline constexpr const char kBridgeScript[] = R\"${delim}(${content})${delim}\";\n")
