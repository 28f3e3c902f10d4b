# SPDX-License-Identifier: MIT
# 32-bit x86 (size_t, long and pointers of 32 bits) with Debian's cross compiler, against the
# i386 libraries of Debian's multiarch packages (libc6:i386, libstdc++6:i386, libssl3:i386,
# libssl-dev:i386, libgtest-dev:i386, libgmock-dev:i386). The programs, the tests among them,
# run under qemu-user: an x86-64 kernel may have its 32-bit support switched off
# (ia32_emulation=off), as CI's has, and the emulator runs them the same either way.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# pkg-config (which FindOpenSSL asks first) would otherwise answer with the machine's own
# x86-64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386)
