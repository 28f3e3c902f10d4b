# SPDX-License-Identifier: MIT
# 64-bit big-endian IBM Z with Debian's cross compiler; the programs, the tests among them, run
# under qemu-user. The compiler links with the libraries of the cross toolchain
# (/usr/s390x-linux-gnu); libc, libstdc++, OpenSSL, Xlib and fontconfig at run time, and
# OpenSSL and GoogleTest at build time, are Debian's s390x packages unpacked by
# scripts/foreign_root.sh into build-s390x-root/ (or $DAVOZAVEV_S390X_ROOT).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

if(DEFINED ENV{DAVOZAVEV_S390X_ROOT})
  set(davozavev_root "$ENV{DAVOZAVEV_S390X_ROOT}")
else()
  get_filename_component(davozavev_root "${CMAKE_CURRENT_LIST_DIR}/../build-s390x-root" ABSOLUTE)
endif()
if(NOT EXISTS "${davozavev_root}/usr/include/openssl/ssl.h")
  message(FATAL_ERROR "No s390x OpenSSL and GoogleTest in ${davozavev_root}: run "
    "scripts/foreign_root.sh s390x ${davozavev_root} (after dpkg --add-architecture s390x and apt-get update)")
endif()

set(CMAKE_FIND_ROOT_PATH "${davozavev_root}" /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# pkg-config (which FindOpenSSL asks first) must not answer with the machine's own libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${davozavev_root}/usr/lib/s390x-linux-gnu/pkgconfig")
# OpenSSL's configuration header sits in the architecture's own include directory, which the
# compiler looks for under /usr, not under the unpacked root.
set(CMAKE_C_FLAGS_INIT "-isystem ${davozavev_root}/usr/include/s390x-linux-gnu")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${davozavev_root}/usr/include/s390x-linux-gnu")

# ctest and the test discovery run every test program through qemu, with the unpacked root as
# the programs' / (files missing there are looked up in the machine's own /): libc with its
# iconv modules, libstdc++ and libssl.so.3 (which the program loads with dlopen) come from there.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L "${davozavev_root}")
