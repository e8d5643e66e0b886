# The Windows program, included by host/CMakeLists.txt on Win32: build/windows's selka-rezi.exe
# with the packed UI layer, a GUI program with its manifest (UTF-8 as the process's code page;
# the DPI awareness is set by the run routine) and version resource.

# The packer runs on the build machine, so it is built there, with the build machine's compiler
# and brotli, not cross-built.
find_program(SELKA_NATIVE_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(SELKA_NATIVE_PKG_CONFIG pkg-config REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(SELKA_NATIVE_PACKER ${CMAKE_CURRENT_BINARY_DIR}/native/selka-pack-assets)
add_custom_command(
  OUTPUT ${SELKA_NATIVE_PACKER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/native
  COMMAND ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_LIBDIR --unset=PKG_CONFIG_PATH
          sh -c "${SELKA_NATIVE_CXX} -std=c++23 -O2 -o ${SELKA_NATIVE_PACKER} ${CMAKE_CURRENT_SOURCE_DIR}/tools/pack_assets.cpp $(${SELKA_NATIVE_PKG_CONFIG} --cflags --libs libbrotlienc)"
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/pack_assets.cpp
  COMMENT "Building the asset packer for the build machine"
  VERBATIM)

selka_add_packed_assets(${SELKA_NATIVE_PACKER})

# The run routine's shared steps and setup, with the Windows run routine.
add_library(selka_app STATIC app/startup.cpp app/setup.cpp app/windows/run.cpp)
target_link_libraries(selka_app PUBLIC selka_commands selka_platform_windows selka_updater_windows)
target_compile_options(selka_app PRIVATE ${SELKA_WARNINGS})

# The program as release VERSION (its built-in version and version resource), into DIR.
function(selka_add_windows_program target version dir)
  string(REPLACE "." ";" parts "${version}")
  list(GET parts 0 PROJECT_VERSION_MAJOR)
  list(GET parts 1 PROJECT_VERSION_MINOR)
  list(GET parts 2 PROJECT_VERSION_PATCH)
  set(PROJECT_VERSION ${version})
  set(rc ${GEN_DIR}/${target}.rc)
  configure_file(app/windows/selka-rezi.rc.in ${rc} @ONLY)
  add_executable(${target} WIN32 app/main.cpp config/release_values.cpp ${rc})
  target_link_libraries(${target} PRIVATE selka_app selka_packed_assets)
  target_compile_definitions(${target} PRIVATE SELKA_RELEASE_VERSION="${version}"
    SELKA_UPDATE_ENDPOINT="${SELKA_UPDATE_ENDPOINT}" SELKA_UPDATE_PUBLIC_KEY="${SELKA_UPDATE_PUBLIC_KEY}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/app/windows/selka-rezi.manifest)
endfunction()
selka_add_windows_program(selka-rezi ${PROJECT_VERSION} ${CMAKE_BINARY_DIR})

if(SELKA_BUILD_TESTS)
  # The same program as a newer release, for the installer test's update.
  selka_add_windows_program(selka-rezi-next ${SELKA_TEST_NEXT_VERSION} ${CMAKE_BINARY_DIR}/tests)

  # The main window seen from another process, for the handover's bringing it forward.
  add_executable(window_probe app/windows/window_probe.cpp)
  target_link_libraries(window_probe PRIVATE user32)
  target_compile_options(window_probe PRIVATE ${SELKA_WARNINGS})
  add_test(NAME windows_program
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/app/windows/program_test.sh $<TARGET_FILE:selka-rezi>
                   $<TARGET_FILE:window_probe>)
endif()
