# Helpers shared by every subsystem folder.
#
# tz_subsystem_library(<target> [DEPS <targets...>] [SUBDIRS <dirs...>])
#   One static library per subsystem folder, built from every .cpp in the folder
#   (and in the listed sub-folders). Header-only folders become INTERFACE targets.
#   Include paths are rooted at the project folder: #include "dsp/framework/Module.h".
function(tz_subsystem_library target)
  cmake_parse_arguments(A "" "" "DEPS;SUBDIRS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d IN LISTS A_SUBDIRS)
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${more})
  endforeach()
  # Recorded for the layering check (tests/layering): folder, sub-folders, and
  # the project libraries this one may include from.
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(own_deps)
  foreach(d IN LISTS A_DEPS)
    if(d MATCHES "^tz_")
      list(APPEND own_deps ${d})
    endif()
  endforeach()
  string(REPLACE ";" "," subdirs "${A_SUBDIRS}")
  string(REPLACE ";" " " deps "${own_deps}")
  set_property(GLOBAL APPEND PROPERTY TZ_LAYERS "${target} ${rel} [${subdirs}] : ${deps}")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE tz_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
endfunction()

# tz_test_binary(<name> DIRS <dirs...> LIBS <targets...> [LABEL threaded]
#                [SKIP_ADDRESS_SANITIZER])
#   One GoogleTest binary per subsystem, built from every .cpp in the listed test
#   folders; each test case becomes its own CTest entry so `ctest -j` spreads them.
#   SKIP_ADDRESS_SANITIZER: a suite that only measures signal processing on
#   buffers it owns (no files, chunks, text or object lifetimes) is left out of
#   the address-sanitizer build; the same code runs there through the
#   processor, boundary and host suites, which render every engine and effect.
function(tz_test_binary name)
  cmake_parse_arguments(A "SKIP_ADDRESS_SANITIZER" "LABEL" "DIRS;LIBS" ${ARGN})
  if(A_SKIP_ADDRESS_SANITIZER AND TZ_SANITIZE STREQUAL "address")
    return()
  endif()
  set(srcs)
  foreach(d IN LISTS A_DIRS)
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${more})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_LIBS} tz_testsupport GTest::gtest GTest::gmock GTest::gtest_main tz_warnings)
  # One label per binary (a list would be split again on its way to the tests).
  set(labels ${A_LABEL})
  if(NOT labels)
    set(labels unit)
  endif()
  add_dependencies(tz_all_tests ${name})
  if(labels STREQUAL "threaded")
    add_dependencies(tz_threaded_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

# Writes the recorded libraries, one line each, for the layering check.
function(tz_write_layers file)
  get_property(lines GLOBAL PROPERTY TZ_LAYERS)
  string(REPLACE ";" "\n" text "${lines}")
  file(WRITE ${file} "${text}\n")
endfunction()

# tz_build_paths(<target> <NAME> <value> [<NAME> <value>...])
#   Gives <target> the macros TZ_<NAME>, each a const char* naming a path of this
#   build (generator expressions allowed). The paths live in one small source
#   generated per target; the macros themselves read the same in every checkout,
#   so the target's own sources compile to identical objects and the compiler
#   cache serves a fresh clone in another folder.
function(tz_build_paths target)
  set(decls "// Generated: paths of this build, defined in ${target}_paths.cpp.\n#pragma once\n")
  set(defs "#include \"${target}_paths.h\"\n")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name value)
    string(TOLOWER "tz_build_path_${name}" fn)
    string(APPEND decls "extern \"C\" const char* ${fn}();\n")
    string(APPEND defs "extern \"C\" const char* ${fn}() { return \"${value}\"; }\n")
    target_compile_definitions(${target} PRIVATE "TZ_${name}=${fn}()")
  endwhile()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/buildpaths)
  file(GENERATE OUTPUT ${dir}/${target}_paths.h CONTENT "${decls}")
  file(GENERATE OUTPUT ${dir}/${target}_paths.cpp CONTENT "${defs}")
  target_sources(${target} PRIVATE ${dir}/${target}_paths.cpp)
  target_include_directories(${target} PRIVATE ${dir})
  target_compile_options(${target} PRIVATE -include ${target}_paths.h)
endfunction()
