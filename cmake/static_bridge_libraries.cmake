# The libraries of the static schaltix-mqtt, each as a target of its own:
# - schaltix_static_mosquitto: libmosquitto's client library, built here, for the target, from
#   Debian's own source package of the version the .debs link (third_party/mosquitto/: the .dsc,
#   the upstream tarball and Debian's changes), whose files are checked against the .dsc's
#   SHA-256 sums before dpkg-source unpacks them and applies Debian's patches. Debian ships no
#   static libmosquitto. One ExternalProject per build folder: built once, then only looked at.
# - OpenSSL's static libraries from Debian's libssl-dev of the target, with it;
# - schaltix_static_tomlplusplus: toml++ header-only (Debian's target links its shared library).
# nlohmann-json and fast_float are header-only as they come.
include(ExternalProject)

# The target's multiarch name, where Debian puts its libraries for it.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(triplet ${CMAKE_LIBRARY_ARCHITECTURE})
else()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch OUTPUT_VARIABLE triplet
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# OpenSSL: where libssl-dev of the target put it. For armel that is a folder of its own
# (SCHALTIX_OPENSSL_ROOT, filled by scripts/install-deps.sh): Debian 12's security archive
# builds no armel, so libssl-dev:armel cannot be installed beside the machine's newer one.
set(SCHALTIX_OPENSSL_ROOT "" CACHE PATH "Where libssl-dev of the target is unpacked, if not in /")
set(openssl_root ${SCHALTIX_OPENSSL_ROOT})
foreach(library ssl crypto)
  set(archive ${openssl_root}/usr/lib/${triplet}/lib${library}.a)
  if(NOT EXISTS ${archive})
    message(FATAL_ERROR "${archive} not found: libssl-dev of ${triplet} is not installed "
                        "(scripts/install-deps.sh)")
  endif()
  set(openssl_${library} ${archive})
endforeach()
# The headers of that package alone, and not the rest of the build machine's /usr/include: the
# common ones and the target's configuration.h, each seen through a link of their own.
set(static_include ${CMAKE_BINARY_DIR}/static-include)
set(static_include_arch ${CMAKE_BINARY_DIR}/static-include-arch)
file(MAKE_DIRECTORY ${static_include} ${static_include_arch})
file(CREATE_LINK ${openssl_root}/usr/include/openssl ${static_include}/openssl SYMBOLIC)
file(CREATE_LINK ${openssl_root}/usr/include/${triplet}/openssl ${static_include_arch}/openssl
     SYMBOLIC)
# What a static libcrypto needs besides, as its pkg-config file says (-latomic on armel).
file(STRINGS ${openssl_root}/usr/lib/${triplet}/pkgconfig/libcrypto.pc crypto_private
     REGEX "^Libs.private:")
string(REGEX REPLACE "^Libs.private:" "" crypto_private "${crypto_private}")
separate_arguments(crypto_private UNIX_COMMAND "${crypto_private}")
add_library(schaltix_static_openssl INTERFACE)
target_include_directories(schaltix_static_openssl SYSTEM INTERFACE ${static_include}
                                                                   ${static_include_arch})
target_link_libraries(schaltix_static_openssl INTERFACE ${openssl_ssl} ${openssl_crypto}
                                                        ${crypto_private})

# toml++ as headers only, from the build machine's package (the headers are the same for every
# machine).
find_path(TOMLPLUSPLUS_DIR toml++/toml.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(CREATE_LINK ${TOMLPLUSPLUS_DIR}/toml++ ${static_include}/toml++ SYMBOLIC)
add_library(schaltix_static_tomlplusplus INTERFACE)
target_include_directories(schaltix_static_tomlplusplus SYSTEM INTERFACE ${static_include})
target_compile_definitions(schaltix_static_tomlplusplus INTERFACE TOML_HEADER_ONLY=1)

# libmosquitto from Debian's source package.
file(GLOB dsc ${PROJECT_SOURCE_DIR}/third_party/mosquitto/*.dsc)
list(LENGTH dsc dsc_count)
if(NOT dsc_count EQUAL 1)
  message(FATAL_ERROR "third_party/mosquitto/ holds ${dsc_count} .dsc files, not one")
endif()
file(READ ${dsc} dsc_text)
string(REGEX MATCH "\nVersion: ([^\n]+)" _ "${dsc_text}")
set(SCHALTIX_MOSQUITTO_VERSION ${CMAKE_MATCH_1} CACHE INTERNAL "libmosquitto's Debian version")
string(REGEX MATCH "\nChecksums-Sha256:\n(( [^\n]+\n)+)" _ "${dsc_text}")
string(REGEX MATCHALL "[^\n]+" sums "${CMAKE_MATCH_1}")
if(NOT sums)
  message(FATAL_ERROR "${dsc} has no Checksums-Sha256")
endif()
foreach(line IN LISTS sums)
  string(REGEX MATCH "^ ([0-9a-f]+) ([0-9]+) (.+)$" _ "${line}")
  set(file ${PROJECT_SOURCE_DIR}/third_party/mosquitto/${CMAKE_MATCH_3})
  set(expected ${CMAKE_MATCH_1})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file}, which ${dsc} names, is not there")
  endif()
  file(SHA256 ${file} actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${file}: SHA-256 ${actual}, but ${dsc} says ${expected}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dsc})

# The same hardening and size as the programs' (build_flags.cmake), the build folders mapped
# out of the objects, and the position-independent code a static-pie program needs.
# The toolchain's own flags first (ARMv6 and its ABI for armel), which CMAKE_C_FLAGS replaces.
set(mosquitto_c_flags "${CMAKE_C_FLAGS_INIT} -Os -g -ffunction-sections -fdata-sections")
string(APPEND mosquitto_c_flags " -fstack-protector-strong")
string(APPEND mosquitto_c_flags " -Wformat -Werror=format-security")
string(APPEND mosquitto_c_flags " -D_FORTIFY_SOURCE=2 -ffile-prefix-map=${CMAKE_BINARY_DIR}/=")
set(mosquitto_pic OFF)
if(SCHALTIX_STATIC_PIE)
  string(APPEND mosquitto_c_flags " -fPIE")
  set(mosquitto_pic ON)
endif()
string(REPLACE "+" "_" mosquitto_dir "mosquitto-${SCHALTIX_MOSQUITTO_VERSION}")
set(mosquitto_prefix ${CMAKE_BINARY_DIR}/${mosquitto_dir})
set(mosquitto_source ${mosquitto_prefix}/source)
set(mosquitto_build ${mosquitto_prefix}/build)
set(mosquitto_out ${mosquitto_prefix}/out)
file(MAKE_DIRECTORY ${mosquitto_out}/include)
set(toolchain)
if(CMAKE_TOOLCHAIN_FILE)
  get_filename_component(toolchain ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${toolchain})
endif()
ExternalProject_Add(
  libmosquitto
  PREFIX ${mosquitto_prefix}
  SOURCE_DIR ${mosquitto_source}
  BINARY_DIR ${mosquitto_build}
  # dpkg-source checks the files against the .dsc as well, and applies debian/patches.
  DOWNLOAD_COMMAND ${CMAKE_COMMAND} -E rm -rf ${mosquitto_source}
  COMMAND dpkg-source --no-copy -x ${dsc} ${mosquitto_source}
  UPDATE_COMMAND ""
  CMAKE_ARGS ${toolchain}
             -DCMAKE_BUILD_TYPE=Release
             "-DCMAKE_C_FLAGS=${mosquitto_c_flags}"
             "-DCMAKE_C_FLAGS_RELEASE="
             -DOPENSSL_INCLUDE_DIR=${static_include}
             -DOPENSSL_SSL_LIBRARY=${openssl_ssl}
             -DOPENSSL_CRYPTO_LIBRARY=${openssl_crypto}
             "-DCMAKE_C_STANDARD_INCLUDE_DIRECTORIES=${static_include_arch}"
             # The client library alone, static, as Debian builds it otherwise: TLS with PSK and
             # elliptic curves, threads, SOCKS, Unix sockets; no SRV lookups (c-ares).
             -DWITH_STATIC_LIBRARIES=ON -DWITH_PIC=${mosquitto_pic}
             -DWITH_BROKER=OFF -DWITH_CLIENTS=OFF -DWITH_APPS=OFF -DWITH_PLUGINS=OFF
             -DWITH_LIB_CPP=OFF -DWITH_CJSON=OFF -DWITH_SRV=OFF -DDOCUMENTATION=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${mosquitto_build} --target libmosquitto_static
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy ${mosquitto_source}/include/mosquitto.h
                  ${mosquitto_source}/include/mqtt_protocol.h ${mosquitto_out}/include/
  COMMAND ${CMAKE_COMMAND} -E copy ${mosquitto_build}/lib/libmosquitto_static.a
          ${mosquitto_out}/libmosquitto.a
  BUILD_BYPRODUCTS ${mosquitto_out}/libmosquitto.a)
add_library(schaltix_static_mosquitto STATIC IMPORTED GLOBAL)
set_target_properties(schaltix_static_mosquitto PROPERTIES
  IMPORTED_LOCATION ${mosquitto_out}/libmosquitto.a
  INTERFACE_INCLUDE_DIRECTORIES ${mosquitto_out}/include
  INTERFACE_COMPILE_DEFINITIONS LIBMOSQUITTO_STATIC)
target_link_libraries(schaltix_static_mosquitto INTERFACE schaltix_static_openssl)
add_dependencies(schaltix_static_mosquitto libmosquitto)
# The source's licence, for the tarball's copyright file.
set(SCHALTIX_MOSQUITTO_COPYRIGHT ${mosquitto_source}/debian/copyright CACHE INTERNAL "")
