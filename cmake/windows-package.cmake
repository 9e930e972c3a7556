# `make package-windows` (the target package-windows of a Windows build): the
# program as a zip (quillmint.exe, assets/, verbs.yaml) and as an installer
# made by NSIS, both from one staged copy whose executable is stripped.
find_program(QUILLMINT_MAKENSIS makensis)

set(QUILLMINT_STAGE ${CMAKE_BINARY_DIR}/package/stage)
set(QUILLMINT_ZIP ${CMAKE_BINARY_DIR}/package/quillmint-${PROJECT_VERSION}-windows-x64.zip)
# Seen by the installer's test, too.
set(QUILLMINT_INSTALLER ${CMAKE_BINARY_DIR}/package/quillmint-${PROJECT_VERSION}-setup.exe CACHE INTERNAL "")
set(QUILLMINT_STRIP ${CMAKE_STRIP})
if(NOT QUILLMINT_STRIP)
  set(QUILLMINT_STRIP ${CMAKE_COMMAND} -E true)
endif()

add_custom_command(OUTPUT ${QUILLMINT_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QUILLMINT_STAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILLMINT_STAGE}/assets
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quillmint> ${QUILLMINT_STAGE}/quillmint.exe
  COMMAND ${QUILLMINT_STRIP} ${QUILLMINT_STAGE}/quillmint.exe
  COMMAND ${CMAKE_COMMAND} -E copy ${QUILLMINT_RESOURCES} ${QUILLMINT_STAGE}/assets/
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/verbs.yaml ${QUILLMINT_STAGE}/verbs.yaml
  COMMAND ${CMAKE_COMMAND} -E chdir ${QUILLMINT_STAGE}
          ${CMAKE_COMMAND} -E tar cf ${QUILLMINT_ZIP} --format=zip quillmint.exe assets verbs.yaml
  DEPENDS quillmint ${QUILLMINT_RESOURCES} ${PROJECT_SOURCE_DIR}/verbs.yaml
  COMMENT "Zipping the Windows program"
  VERBATIM)
set(qm_package_outputs ${QUILLMINT_ZIP})

if(QUILLMINT_MAKENSIS)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/quillmint.nsi.in ${CMAKE_BINARY_DIR}/package/quillmint.nsi
    @ONLY)
  add_custom_command(OUTPUT ${QUILLMINT_INSTALLER}
    COMMAND ${QUILLMINT_MAKENSIS} -V2 -WX ${CMAKE_BINARY_DIR}/package/quillmint.nsi
    DEPENDS ${QUILLMINT_ZIP} ${CMAKE_BINARY_DIR}/package/quillmint.nsi
    COMMENT "Making the Windows installer"
    VERBATIM)
  list(APPEND qm_package_outputs ${QUILLMINT_INSTALLER})
else()
  message(STATUS "No makensis: package-windows makes the zip only")
endif()

add_custom_target(package-windows ALL DEPENDS ${qm_package_outputs})
