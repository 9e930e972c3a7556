# The tests of a Windows build: the Win32 layer's own, those of the areas
# above it that run on any system, and the real quillmint.exe end to end.
# Cross-built on Linux they run under Wine: each in a private X display of its
# own, over the build tree's Wine prefix (scripts/with-wine); on Windows they
# run as they are.

if(CMAKE_CROSSCOMPILING)
  # GoogleTest from source, built by the same cross compiler.
  set(QUILLMINT_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # The tests use its mocks too; a build tree configured before they did
  # keeps them off unless told.
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # Windows threads, not winpthreads, as GoogleTest has them on Windows.
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  # Not our code: its warnings are not our errors.
  get_directory_property(qm_compile_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory(${QUILLMINT_GOOGLETEST_SOURCE} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${qm_compile_options}")
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gmock ALIAS gmock)
  endif()

  find_program(QUILLMINT_WINE wine REQUIRED)
  set(QUILLMINT_WITH_WINE ${PROJECT_SOURCE_DIR}/scripts/with-wine)
  set(QUILLMINT_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  # The build machine's folders, as Wine's programs see them (drive Z: is /).
  set(QUILLMINT_TEST_ROOT "Z:")
else()
  find_package(GTest REQUIRED)
endif()

# A test that crashes, aborts or fails an assertion ends at once with status
# 3: never in a dialog that waits for a click (under Wine, until the test's
# time-out); one that ends through its own exit leaves the mark
# exit_recorder.exe looks for. Linked as objects into every test, whatever its main.
add_library(qm_win32_fail_fast OBJECT win32/fail_fast.cpp win32/exit_mark.cpp)
# The main of the tests that have none of their own.
add_library(qm_win32_test_main STATIC win32/win32_test_main.cpp)
target_link_libraries(qm_win32_test_main PUBLIC GTest::gtest)

# Runs a test under Wine and keeps its exit code for scripts/with-wine, which
# needs it when Wine's server kills a test that has already ended.
add_executable(qm_exit_recorder win32/exit_recorder.cpp $<TARGET_OBJECTS:qm_win32_fail_fast>)
set_target_properties(qm_exit_recorder PROPERTIES OUTPUT_NAME exit_recorder)

# qm_win32_run(TEST TARGET DEPTH [PREFIX]): runs TARGET as the test TEST;
# under Wine on an X display of DEPTH bits (the capture test checks what it
# got), in the build's Wine prefix or in PREFIX, a Wine of its own (its own
# desktop, clipboard and hotkeys).
function(qm_win32_run test target depth)
  set(prefix ${QUILLMINT_WINEPREFIX})
  if(ARGC GREATER 3)
    set(prefix ${ARGV3})
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${test}
      COMMAND ${QUILLMINT_WITH_WINE} --prefix ${prefix} --depth ${depth}
              -- ${QUILLMINT_WINE} $<TARGET_FILE:qm_exit_recorder> ${QUILLMINT_TEST_ROOT}$<TARGET_FILE:${target}>)
    if(depth EQUAL 24)
      set(bits 32)  # a 24-bit X screen is 32 bits per pixel to Windows
    else()
      set(bits ${depth})
    endif()
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "QM_EXPECTED_BITS_PER_PIXEL=${bits}")
  else()
    add_test(NAME ${test} COMMAND ${target})
  endif()
  set_tests_properties(${test} PROPERTIES TIMEOUT 120 LABELS win32)
endfunction()

# qm_add_gtest(NAME SOURCES... [LIBS libs...] [DESKTOP ...]): as on Linux; the
# desktop options have no meaning here (Wine gives every test its display).
function(qm_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DESKTOP" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS} $<TARGET_OBJECTS:qm_win32_fail_fast>)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qm_win32_test_main GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QM_SOURCE_DIR="${QUILLMINT_TEST_ROOT}${PROJECT_SOURCE_DIR}"
    QM_FIXTURES_DIR="${QUILLMINT_TEST_ROOT}${PROJECT_SOURCE_DIR}/tests/fixtures"
    QM_DIST_DIR="${QUILLMINT_TEST_ROOT}${QUILLMINT_DIST_DIR}")
  # Tests that draw off screen, as they do on Linux, need that platform too.
  if(ARG_LIBS MATCHES "qm_ui|qm_gui|Qt6::")
    qt_import_plugins(${name} INCLUDE Qt6::QOffscreenIntegrationPlugin)
  endif()
  if(name IN_LIST QUILLMINT_FOCUS_TESTS)
    # One Wine server has one foreground window, whatever display each test
    # is on: a test that follows the keyboard focus runs in a Wine of its
    # own, which such tests take in turn, so no other test's new window
    # takes the focus from it.
    qm_win32_run(${name} ${name} 24 ${CMAKE_BINARY_DIR}/wineprefix-focus)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK wine_focus)
  else()
    qm_win32_run(${name} ${name} 24)
    # One Wine server, one desktop: the application object's window, titled
    # "Quillmint", is found by the capture tests whatever display each is on.
    if(ARG_LIBS MATCHES "qm_gui")
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK quillmint_window)
    endif()
  endif()
endfunction()

# The tests that move the keyboard focus and check where it went.
set(QUILLMINT_FOCUS_TESTS test_main_window test_settings_page test_verb_editor)

if(QUILLMINT_BUILD_APP)
  # Seen by every test folder (the libraries' own find is in theirs alone).
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
endif()

# Test helpers shared by several areas: the loopback HTTP server on Winsock.
add_library(qm_test_support STATIC support/http_test_server.cpp support/loopback_socket_win32.cpp
  support/tls_test_server_win32.cpp support/test_system_win32.cpp)
target_include_directories(qm_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(qm_test_support PUBLIC ws2_32 PRIVATE crypt32 secur32)

add_subdirectory(win32)
if(QUILLMINT_BUILD_ENGINE)
  add_subdirectory(engine)
endif()
if(QUILLMINT_BUILD_APP)
  add_subdirectory(ui)
  add_subdirectory(app)
endif()
