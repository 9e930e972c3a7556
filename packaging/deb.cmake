# The Debian package (`make package`, or the `package` target): the installed
# layout under /usr, its dependencies read off the binary by dpkg-shlibdeps.
# Sets QUILLMINT_DEB_FILE, the package's path, for the tests.

set(QUILLMINT_PACKAGE_MAINTAINER "Quillmint maintainers <maintainers@quillmint.invalid>"
  CACHE STRING "The package's Maintainer field: Name <address>")

find_program(QUILLMINT_DPKG dpkg)
if(QUILLMINT_DPKG)
  execute_process(COMMAND ${QUILLMINT_DPKG} --print-architecture
    OUTPUT_VARIABLE qm_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quillmint)
  set(CPACK_PACKAGE_VENDOR Quillmint)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hotkeys that run language-model prompts on the clipboard")
  # One paragraph, its lines kept under 80 columns as Debian's tools show them.
  string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Quillmint sits in the notification area and runs your own verbs on the"
    "clipboard. A verb has a name, a global hotkey, a system prompt and a prompt"
    "template for the copied text. Pressing its hotkey in any application sends"
    "the clipboard text to an OpenAI-compatible chat-completions service (a"
    "remote one or a server on this machine) and puts the answer back on the"
    "clipboard, ready to paste. API keys are kept in the desktop's secret store.")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # The build keeps its debugging information; the package does not.
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-modes.cmake)
  set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})

  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUILLMINT_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${qm_deb_arch})
  # Depends is computed from the libraries the binary links; one that the
  # program would load at run time itself (dlopen) is not seen there and
  # goes into CPACK_DEBIAN_PACKAGE_DEPENDS by name.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The toolkit's platform plugins are such libraries: X11's is needed, and a
  # Wayland session draws the window through XWayland without Wayland's.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
  set(CPACK_DEBIAN_FILE_NAME "${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}_${qm_deb_arch}.deb")
  set(QUILLMINT_DEB_FILE ${CPACK_PACKAGE_DIRECTORY}/${CPACK_DEBIAN_FILE_NAME})

  include(CPack)
else()
  message(STATUS "No dpkg: the Debian package is not configured")
endif()
