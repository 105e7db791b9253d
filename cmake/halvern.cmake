# halvern_library(NAME SOURCES ... DEPENDS ... [PRIVATE_DEPENDS ...])
# One static library per directory under libs/, headers under include/.
function(halvern_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
endfunction()

# halvern_tests(LIBRARY SOURCES ... [DEPENDS ...])
# One test executable per library; CTest names start with the library's name.
function(halvern_tests library)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  set(target ${library}-tests)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${library} ${ARG_DEPENDS} GTest::gtest GTest::gmock
                                          GTest::gtest_main)
  gtest_discover_tests(${target} TEST_PREFIX "${library}." DISCOVERY_TIMEOUT 60)
endfunction()

# The native resource directory of the build tree: the helper and the launcher side by side, as
# the package ships them. Copies, never links: the launch session refuses a symlinked helper.
set(HALVERN_NATIVE_DIR "${PROJECT_BINARY_DIR}/native/macos-x86_64")

# halvern_stage_native(TARGET): copies the executable into the native resource directory each
# time it is built.
function(halvern_stage_native target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${HALVERN_NATIVE_DIR}"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${target}>" "${HALVERN_NATIVE_DIR}/"
    VERBATIM)
endfunction()
