# The page of tqnode serve --web, laid out in the build directory's web/,
# where tqnode looks for it: our own files, the terminal component that
# scripts/install-deps.sh installs from the npm registry (web/node_modules),
# and Debian's DejaVu Sans Mono for the box and shade characters.
set(TQ_WEB_DIR ${CMAKE_BINARY_DIR}/web)
set(TQ_XTERM_DIR ${CMAKE_SOURCE_DIR}/web/node_modules/@xterm/xterm)
find_file(TQ_WEB_FONT DejaVuSansMono.ttf PATHS /usr/share/fonts/truetype/dejavu NO_DEFAULT_PATH)
if(NOT EXISTS ${TQ_XTERM_DIR}/lib/xterm.js OR NOT TQ_WEB_FONT)
  message(FATAL_ERROR "the web page's pieces are missing (web/node_modules, fonts-dejavu-core): run scripts/install-deps.sh")
endif()
foreach(piece
    "${CMAKE_SOURCE_DIR}/web/index.html" "${CMAKE_SOURCE_DIR}/web/terminal.js"
    "${TQ_XTERM_DIR}/lib/xterm.js" "${TQ_XTERM_DIR}/css/xterm.css" "${TQ_WEB_FONT}")
  get_filename_component(name ${piece} NAME)
  configure_file(${piece} ${TQ_WEB_DIR}/${name} COPYONLY)
endforeach()

# Installed where tqnode looks beside its bin/: share/tqnode/web.
include(GNUInstallDirs)
install(DIRECTORY ${TQ_WEB_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tqnode/web)
