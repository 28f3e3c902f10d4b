# SPDX-License-Identifier: MIT
# 64-bit big-endian IBM Z with Debian's cross compiler; the programs, the tests among them, run
# under qemu-user. libc and libstdc++ come with the cross compiler (/usr/s390x-linux-gnu);
# OpenSSL and GoogleTest from s390x packages unpacked by scripts/foreign_root.sh into
# build-s390x-root/ (or $DAVOZAVEV_S390X_ROOT).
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

# ctest and the test discovery run every test program through qemu; the program itself finds
# libssl.so.3 (which it loads with dlopen) in the unpacked root.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu
  -E "LD_LIBRARY_PATH=${davozavev_root}/usr/lib/s390x-linux-gnu:${davozavev_root}/lib/s390x-linux-gnu")
