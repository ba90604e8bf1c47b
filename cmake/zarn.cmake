# ZARN_OS names the implementation file of a platform piece: foo_${ZARN_OS}.cpp.
if(WIN32)
  set(ZARN_OS windows)
else()
  set(ZARN_OS posix)
endif()

# zarn_windows_program(TARGET)
#   Every Windows program carries the same manifest: the process code page is UTF-8, so the C
#   library's narrow calls (getenv, fopen, argv) see the same text as the wide ones; paths may
#   be long; and no elevation is ever asked for.
function(zarn_windows_program target)
  if(NOT WIN32)
    return()
  endif()
  set(rc ${CMAKE_BINARY_DIR}/zarn-program.rc)
  if(NOT EXISTS ${rc})
    # 1 = the process's own manifest, 24 = RT_MANIFEST.
    file(WRITE ${rc} "1 24 \"${CMAKE_SOURCE_DIR}/platform/win/program.manifest\"\n")
  endif()
  target_sources(${target} PRIVATE ${rc})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${CMAKE_SOURCE_DIR}/platform/win/program.manifest)
endfunction()

# zarn_library(NAME SOURCES a.cpp ... DEPS target ...)
#   A static library for one folder; the folder's parent is on the include path so that
#   headers are included as "platform/errors/errors.h".
function(zarn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# zarn_test(NAME SOURCES a_test.cpp ... DEPS target ... LABELS unit|e2e|slow ...)
function(zarn_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(ZARN_UNIT_ONLY AND NOT "unit" IN_LIST ARG_LABELS)
    return()
  endif()
  # On Windows: no pseudo-terminals (util) and no local servers, whose tests run natively.
  if(WIN32 AND (ARG_DEPS MATCHES "(^|;)(util|testing|testing_zarn_server|vendry_site)(;|$)|HTTPLIB"))
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  zarn_windows_program(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # A cross build lists its tests when they run (under the emulator), not at build time.
  set(mode POST_BUILD)
  if(CMAKE_CROSSCOMPILING)
    set(mode PRE_TEST)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${mode})
endfunction()
