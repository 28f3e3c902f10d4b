# SPDX-License-Identifier: MIT
# Compiles and links the way Debian builds its packages: hardened (strong stack protector,
# _FORTIFY_SOURCE, read-only relocations bound at start, PIE, stack clash protection) and
# reproducible (the source directory's path mapped to ".", no __DATE__ or __TIME__).
# The flags come from dpkg-buildflags, so that a packager's DEB_BUILD_MAINT_OPTIONS and
# DEB_*FLAGS_APPEND apply as to any other package; without a DEB_BUILD_MAINT_OPTIONS of its own,
# every hardening feature is asked for, bindnow included, which Debian leaves out by default.
# Where dpkg-buildflags is missing only the path mapping is added.
find_program(DAVOZAVEV_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags)

macro(davozavev_append_flags var)
  foreach(flag ${ARGN})
    string(APPEND ${var} " ${flag}")
  endforeach()
endmacro()

if(DAVOZAVEV_DPKG_BUILDFLAGS_PROGRAM)
  set(davozavev_maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
  if(davozavev_maint_options STREQUAL "")
    set(davozavev_maint_options "hardening=+all")
  endif()
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    # dpkg-buildflags maps the directory it runs in away: the source directory.
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${davozavev_maint_options}"
        ${DAVOZAVEV_DPKG_BUILDFLAGS_PROGRAM} --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      RESULT_VARIABLE result OUTPUT_VARIABLE davozavev_${kind} ERROR_VARIABLE error
      OUTPUT_STRIP_TRAILING_WHITESPACE TIMEOUT 60)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${result}): ${error}")
    endif()
    separate_arguments(davozavev_${kind} UNIX_COMMAND "${davozavev_${kind}}")
  endforeach()
  # Newer dpkg (Debian 13) adds stack clash protection to every hardening; older ones (Debian 12)
  # leave it out. Asked for where the packager left the choice to us and the compiler has it, as
  # a newer Debian would build the program. (Its control-flow protection is left to dpkg: on
  # Debian 12 the C library's start files lack the marking, and the linker drops it anyway.)
  if("$ENV{DEB_BUILD_MAINT_OPTIONS}" STREQUAL "")
    include(CheckCXXCompilerFlag)
    foreach(flag -fstack-clash-protection)
      string(MAKE_C_IDENTIFIER "DAVOZAVEV_HAS${flag}" has)
      if(NOT flag IN_LIST davozavev_CXXFLAGS)
        check_cxx_compiler_flag(${flag} ${has})
        if(${has})
          list(APPEND davozavev_CFLAGS ${flag})
          list(APPEND davozavev_CXXFLAGS ${flag})
        endif()
      endif()
    endforeach()
  endif()
  message(STATUS "Debian build flags: ${davozavev_CPPFLAGS} ${davozavev_CXXFLAGS} / ${davozavev_LDFLAGS}")
  davozavev_append_flags(CMAKE_C_FLAGS ${davozavev_CPPFLAGS} ${davozavev_CFLAGS})
  davozavev_append_flags(CMAKE_CXX_FLAGS ${davozavev_CPPFLAGS} ${davozavev_CXXFLAGS})
  davozavev_append_flags(CMAKE_EXE_LINKER_FLAGS ${davozavev_LDFLAGS})
else()
  message(STATUS "dpkg-buildflags not found: only the source directory's path is mapped away")
  davozavev_append_flags(CMAKE_C_FLAGS "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")
  davozavev_append_flags(CMAKE_CXX_FLAGS "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")
endif()

# A build directory outside the source tree would leave its path in the debug information, and
# through it in the build ID that stays in the stripped program.
cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${CMAKE_BINARY_DIR}" NORMALIZE davozavev_binary_inside)
if(NOT davozavev_binary_inside)
  davozavev_append_flags(CMAKE_C_FLAGS "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
  davozavev_append_flags(CMAKE_CXX_FLAGS "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
endif()
