# Cross-builds the program for 64-bit Arm (Debian's arm64) on an amd64
# Debian system that has the arm64 architecture added and holds
# crossbuild-essential-arm64 and the :arm64 development packages
# (scripts/install-deps cross-arm64):
#
#   dpkg-architecture -a arm64 -c cmake -S . -B build-arm64 -G Ninja \
#     --toolchain packaging/aarch64-linux-gnu.cmake -DQSR_TESTS=OFF
#
# Run under `dpkg-architecture -a arm64 -c` (configure and cpack alike), so
# that dpkg-buildflags gives arm64's hardening flags and dpkg-shlibdeps
# resolves the arm64 libraries. Libraries, headers and CMake package files
# are looked up in the arm64 parts of the system only; programs are the
# build machine's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads only the arm64 .pc files (and the architecture-free ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
# The Debian architecture the package is built for.
set(QSR_DEB_ARCHITECTURE arm64)
