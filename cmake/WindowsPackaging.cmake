# `cpack` in the Windows build folder: quorvane-VERSION-windows-x86_64.zip, one folder holding
# the program and its manual pages as text. Nothing is installed into the system: the user
# unpacks it and puts the folder on PATH.
install(TARGETS quorvane RUNTIME DESTINATION .)
install(DIRECTORY ${QV_DOCS_DIR}/text/ DESTINATION manual FILES_MATCHING PATTERN "*.txt")

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR quorvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the quorvane app platform")
set(CPACK_PACKAGE_FILE_NAME quorvane-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The release build has no debug information, but the linker still writes a symbol table.
set(CPACK_STRIP_FILES ON)
include(CPack)
