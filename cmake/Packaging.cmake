# `cmake --install` and `cpack -G DEB`: the program, its manual pages and its shell completions.
include(GNUInstallDirs)

install(TARGETS quorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${QV_DOCS_DIR}/man1/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        FILES_MATCHING PATTERN "*.1.gz")
install(FILES ${QV_DOCS_DIR}/completions/quorvane.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quorvane)
install(FILES ${QV_DOCS_DIR}/completions/quorvane.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# zsh reads the distribution's completions from vendor-completions below /usr, and local ones
# from site-functions (below /usr/local). The prefix is only known when installing: cpack
# installs below a staging folder that ends in /usr.
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"(^|/)usr$\")
    set(qv_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/share/zsh/vendor-completions\")
  else()
    set(qv_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/share/zsh/site-functions\")
  endif()
  file(INSTALL \"${QV_DOCS_DIR}/completions/_quorvane\" DESTINATION \"\${qv_zsh_dir}\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR quorvane)
set(CPACK_PACKAGE_CONTACT "quorvane developers <dev@quorvane.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the quorvane app platform")
set(CPACK_PACKAGE_DESCRIPTION "Prepares app projects, deploys and manages them on the quorvane \
platform, and runs a local development server with a web UI for apps written with the quorvane \
app engine.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Run-time libraries come from what the program links (dpkg-shlibdeps). `dev` runs Python,
# `login` and `report` open a browser, bash loads the completion script through bash-completion
# (a minimal system has none), and stored logins need a Secret Service (without one,
# QUORVANE_TOKEN still works).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded on first use rather than linked, so dpkg-shlibdeps cannot see them; the versions are
# what it named when they were linked.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.63.0), libsecret-1-0 (>= 0.7), zlib1g (>= 1:1.2.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, xdg-utils, bash-completion")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
include(CPack)
