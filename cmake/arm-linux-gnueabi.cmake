# Cross build of the static Linux programs for 32-bit ARM from ARMv6 on, with the soft-float
# ABI of Debian's armel (a Raspberry Pi Zero or Pi 1, whose ARM1176 the armhf builds, made for
# ARMv7, do not run on), with Debian's cross compiler (package g++-arm-linux-gnueabi). Its
# default is ARMv5TE; the programs ask for ARMv6 in ARM mode, which every 32-bit Raspberry Pi
# runs, and keep the soft-float ABI, in which the static C library is built.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv6l)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -marm -mfloat-abi=soft")
# The C compiler builds libmosquitto for the static bridge (cmake/static_bridge_libraries.cmake).
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_C_FLAGS_INIT "-march=armv6 -marm -mfloat-abi=soft")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(SCHALTIX_TARGET_ROOT /usr/arm-linux-gnueabi)
# OpenSSL's static libraries for the bridge: Debian's libssl-dev:armel, unpacked to a folder of its
# own by scripts/install-deps.sh, since Debian 12's security archive builds no armel and so
# libssl-dev:armel cannot be installed beside the machine's newer libssl-dev.
set(SCHALTIX_OPENSSL_ROOT /opt/schaltix/libssl-dev-armel CACHE PATH
    "Where libssl-dev of the target is unpacked, if not in /")
