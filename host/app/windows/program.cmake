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

file(GLOB_RECURSE SELKA_UI_FILES CONFIGURE_DEPENDS ${SELKA_UI_DIST}/*)
add_custom_command(
  OUTPUT ${GEN_DIR}/assets.stamp
  BYPRODUCTS ${GEN_DIR}/assets_index.cpp ${GEN_DIR}/assets_blob.S ${GEN_DIR}/assets_blob.bin
  COMMAND ${SELKA_NATIVE_PACKER} ${SELKA_UI_DIST} ${GEN_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${GEN_DIR}/assets.stamp
  DEPENDS ${SELKA_NATIVE_PACKER} ${SELKA_UI_FILES}
  COMMENT "Packing the UI layer from ${SELKA_UI_DIST}"
  VERBATIM)
add_custom_target(selka_pack_ui DEPENDS ${GEN_DIR}/assets.stamp)
set_source_files_properties(${GEN_DIR}/assets_blob.S PROPERTIES
  LANGUAGE ASM OBJECT_DEPENDS ${GEN_DIR}/assets_blob.bin)
add_library(selka_packed_assets STATIC ${GEN_DIR}/assets_index.cpp ${GEN_DIR}/assets_blob.S)
add_dependencies(selka_packed_assets selka_pack_ui)
target_link_libraries(selka_packed_assets PUBLIC selka_core)

# The run routine's shared steps and setup, with the Windows run routine.
add_library(selka_app STATIC app/startup.cpp app/setup.cpp app/windows/run.cpp)
target_link_libraries(selka_app PUBLIC selka_commands selka_platform_windows selka_updater_windows)
target_compile_options(selka_app PRIVATE ${SELKA_WARNINGS})

configure_file(app/windows/selka-rezi.rc.in ${GEN_DIR}/selka-rezi.rc @ONLY)
add_executable(selka-rezi WIN32 app/main.cpp config/release_values.cpp ${GEN_DIR}/selka-rezi.rc)
target_link_libraries(selka-rezi PRIVATE selka_app selka_packed_assets)
target_compile_definitions(selka-rezi PRIVATE SELKA_RELEASE_VERSION="${PROJECT_VERSION}"
  SELKA_UPDATE_ENDPOINT="${SELKA_UPDATE_ENDPOINT}" SELKA_UPDATE_PUBLIC_KEY="${SELKA_UPDATE_PUBLIC_KEY}")
set_target_properties(selka-rezi PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set_property(SOURCE ${GEN_DIR}/selka-rezi.rc APPEND PROPERTY OBJECT_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/app/windows/selka-rezi.manifest)

if(SELKA_BUILD_TESTS)
  # The main window seen from another process, for the handover's bringing it forward.
  add_executable(window_probe app/windows/window_probe.cpp)
  target_link_libraries(window_probe PRIVATE user32)
  target_compile_options(window_probe PRIVATE ${SELKA_WARNINGS})
  add_test(NAME windows_program
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/app/windows/program_test.sh $<TARGET_FILE:selka-rezi>
                   $<TARGET_FILE:window_probe>)
endif()
