# Cross build of the Linux program for 64-bit ARM (a Raspberry Pi 3 or later on a 64-bit
# system), with Debian's cross compiler (package g++-aarch64-linux-gnu).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The C compiler builds libmosquitto for the static bridge (cmake/static_bridge_libraries.cmake).
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Where qemu-user finds the libraries a dynamically linked program loads.
set(SCHALTIX_TARGET_ROOT /usr/aarch64-linux-gnu)
# Debian's own libraries of the target, installed beside the native ones (multiarch, such as
# libmosquitto-dev:arm64), for schaltix-mqtt: found under /usr/lib/aarch64-linux-gnu, with
# pkg-config looking there alone.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
list(APPEND CMAKE_FIND_ROOT_PATH /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,/usr/lib/aarch64-linux-gnu:/lib/aarch64-linux-gnu")
