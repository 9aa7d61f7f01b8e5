# tarnwick_library(NAME DIR DEPS ...): a static library of every .cpp in DIR
# (not its subfolders). A file named *_linux.cpp or *_freebsd.cpp is one
# system's form of its folder's code, built only for that system (its
# sibling serves the other). A folder with no sources yet becomes an
# interface library, so the dependency graph stays whole while the tree grows.
function(tarnwick_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(FILTER sources EXCLUDE REGEX "_linux\\.cpp$")
  endif()
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "FreeBSD")
    list(FILTER sources EXCLUDE REGEX "_freebsd\\.cpp$")
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tarnwick_test(NAME DIR [SIM] DEPS ...): one GoogleTest executable of every
# *_test.cpp in DIR, registered with CTest test by test.
# SIM links the simulated host (tarnwick_link_sim).
function(tarnwick_test name dir)
  cmake_parse_arguments(ARG "SIM" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ARG_SIM)
    tarnwick_link_sim(${name})
  endif()
  target_compile_definitions(${name} PRIVATE
    TARNWICK_TESTDATA="${TARNWICK_TESTDATA}"
    TARNWICK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TARNWICK_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
endfunction()

# tarnwick_link_sim(TARGET): links a program against the simulated host. No
# library links it: only a program makes the host (the entry point, jailsim,
# the tests and benchmarks) and hands it down as the platform bundle.
function(tarnwick_link_sim target)
  target_link_libraries(${target} PRIVATE sim)
endfunction()
