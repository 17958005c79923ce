# Cross build for AArch64 Linux with Debian's cross compiler and the multiarch (:arm64)
# libraries. Programs built here run on an x86-64 host only through qemu-user.
#
# Extra inputs (cache variables, optional):
#   ORVANE_AARCH64_DEPS  a prefix with include/, lib/ and lib/pkgconfig/ for libraries that
#                        cannot be installed as :arm64 packages beside their native ones
#                        (ISA-L); searched first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ORVANE_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ORVANE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ORVANE_CROSS_TRIPLE}-g++)
set(CMAKE_AR ${ORVANE_CROSS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORVANE_CROSS_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_LIBRARY_ARCHITECTURE ${ORVANE_CROSS_TRIPLE})

# The :arm64 packages install under / (headers in /usr/include, libraries and CMake package
# files in /usr/lib/aarch64-linux-gnu); the cross libc lives in /usr/aarch64-linux-gnu.
# Without "/" among the roots neither the Crypto++ headers nor GTest's package are found.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the :arm64 packages' files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${ORVANE_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")

# try_compile projects re-read this file and see only the variables listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANE_AARCH64_DEPS)
if(ORVANE_AARCH64_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${ORVANE_AARCH64_DEPS})
  # Its pkg-config files (scripts/static-isal writes one) come before the packages' ones.
  set(ENV{PKG_CONFIG_LIBDIR} "${ORVANE_AARCH64_DEPS}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
endif()

# Test programs (and gtest_discover_tests, which runs them at build time to list their tests)
# go through qemu-user. "-L" alone would let the cross loader pick up the multiarch libc of a
# different build, which hangs at the first thread start; LD_LIBRARY_PATH keeps the cross libc.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "qemu-aarch64;-L;/usr/${ORVANE_CROSS_TRIPLE};-E;LD_LIBRARY_PATH=/usr/${ORVANE_CROSS_TRIPLE}/lib"
      CACHE STRING "Runs AArch64 programs on the build host")
endif()
