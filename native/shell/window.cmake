# The desktop window: GTK 3 + WebKitGTK 4.1, with the UI build embedded.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

add_executable(embed_ui tools/embed_ui.cpp)
target_link_libraries(embed_ui PRIVATE PkgConfig::BROTLI)

file(GLOB_RECURSE LYRAFOLD_UI_FILES CONFIGURE_DEPENDS "${LYRAFOLD_UI_DIST}/*")
set(UI_FILES_CPP ${CMAKE_CURRENT_BINARY_DIR}/embedded_ui_files.cpp)
add_custom_command(
  OUTPUT ${UI_FILES_CPP}
  COMMAND embed_ui ${LYRAFOLD_UI_DIST} ${UI_FILES_CPP}
  DEPENDS embed_ui ${LYRAFOLD_UI_FILES}
  COMMENT "Compressing the UI build into the program"
  VERBATIM)

add_library(lyra_window STATIC
  bridge.cpp
  gtk.dispatch.cpp
  gtk.schemes.cpp
  gtk.shell.cpp
  gtk.window.cpp
  page_runtime.cpp
  ui_files.cpp
  ${UI_FILES_CPP}
)
target_link_libraries(lyra_window PUBLIC lyra_shell_core PkgConfig::WEBKIT PkgConfig::BROTLI)
if(LYRAFOLD_DEV_SERVER AND NOT CMAKE_BUILD_TYPE MATCHES "Rel")
  target_compile_definitions(lyra_window PUBLIC LYRAFOLD_DEV_SERVER)
elseif(LYRAFOLD_DEV_SERVER)
  message(WARNING "LYRAFOLD_DEV_SERVER is ignored in release builds")
endif()

add_executable(lyrafold main.cpp)
target_link_libraries(lyrafold PRIVATE lyra_window)

# --version prints the version and ends with status 0 without a display.
add_test(NAME shell_version_without_display
  COMMAND sh -c "out=$(env -u DISPLAY -u WAYLAND_DISPLAY \"$0\" --version) && test \"$out\" = \"Lyrafold $1\""
          $<TARGET_FILE:lyrafold> ${PROJECT_VERSION})
set_tests_properties(shell_version_without_display PROPERTIES LABELS unit)

lyra_test(shell_bridge_test SOURCES bridge_test.cpp LIBS lyra_window)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
lyra_test(shell_window_test LABEL window TIMEOUT 120 SOURCES window_test.cpp x11.harness.cpp LIBS lyra_window lyra_testing PkgConfig::X11)

# The program under WebKitWebDriver (webkit2gtk-driver), started with --automation.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
lyra_test(shell_webdriver_test LABEL window TIMEOUT 120 SOURCES webdriver_test.cpp LIBS PkgConfig::CURL lyra_shell_core PkgConfig::SHELL_GLIB)
add_dependencies(shell_webdriver_test lyrafold)

# End-to-end tests press the window's close button with this tool.
add_executable(lyrafold-press-close tools/press_close.cpp x11.harness.cpp)
target_link_libraries(lyrafold-press-close PRIVATE PkgConfig::X11)
