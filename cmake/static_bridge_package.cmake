# What the tarball holds of schaltix-mqtt, beside schaltix and schaltixctl: the program, its
# manual page, the example config, a systemd unit for a program in /usr/local/bin, and a
# copyright file that names every library linked into the programs with its licence.
install(TARGETS schaltix-mqtt RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/mqtt/schaltix-mqtt.1
              ${PROJECT_SOURCE_DIR}/packaging/mqtt/example.toml DESTINATION .)

# The .deb's template, with the program where the README puts it.
set(unit_source ${PROJECT_SOURCE_DIR}/packaging/mqtt/schaltix-mqtt@.service)
file(READ ${unit_source} unit)
string(REPLACE "ExecStart=/usr/bin/schaltix-mqtt" "ExecStart=/usr/local/bin/schaltix-mqtt" unit
       "${unit}")
if(NOT unit MATCHES "ExecStart=/usr/local/bin/")
  message(FATAL_ERROR "${unit_source}: no ExecStart=/usr/bin/schaltix-mqtt to repoint")
endif()
set(unit_file ${CMAKE_BINARY_DIR}/static-package/schaltix-mqtt@.service)
file(WRITE ${unit_file} "${unit}")
install(FILES ${unit_file} DESTINATION .)

# Ours, then the list of the libraries, then each one's licence as Debian's package of it
# states it, and the common licences those refer to.
set(openssl_doc ${SCHALTIX_OPENSSL_ROOT}/usr/share/doc/libssl-dev/copyright)
set(parts
    "Schaltix" ${PROJECT_SOURCE_DIR}/packaging/copyright
    "" ${PROJECT_SOURCE_DIR}/packaging/static-libraries.txt
    "libmosquitto (Debian's source package mosquitto)" ${PROJECT_SOURCE_DIR}/third_party/mosquitto/copyright
    "OpenSSL (Debian's libssl-dev)" ${openssl_doc}
    "The Apache License 2.0 (OpenSSL, fast_float)" /usr/share/common-licenses/Apache-2.0
    "The GNU C Library (Debian's libc6)" /usr/share/doc/libc6/copyright
    "The GNU Lesser General Public License 2.1 (the GNU C Library)" /usr/share/common-licenses/LGPL-2.1
    "GCC's runtime, libstdc++ and libgcc (Debian's gcc-12-base)" /usr/share/doc/gcc-12-base/copyright
    "The GNU General Public License 3 (GCC's runtime)" /usr/share/common-licenses/GPL-3
    "toml++ (Debian's libtomlplusplus-dev)" /usr/share/doc/libtomlplusplus-dev/copyright
    "JSON for Modern C++ (Debian's nlohmann-json3-dev)" /usr/share/doc/nlohmann-json3-dev/copyright
    "fast_float (Debian's libfast-float-dev)" /usr/share/doc/libfast-float-dev/copyright)
set(copyright "")
while(parts)
  list(POP_FRONT parts title file)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} not found, for the tarball's copyright (scripts/install-deps.sh)")
  endif()
  file(READ ${file} text)
  if(title)
    string(APPEND copyright "\n\n==== ${title}\n\n")
  endif()
  string(APPEND copyright "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
endwhile()
string(REGEX REPLACE "^\n\n" "" copyright "${copyright}")
string(REPLACE "@MOSQUITTO_VERSION@" "${SCHALTIX_MOSQUITTO_VERSION}" copyright "${copyright}")
set(copyright_file ${CMAKE_BINARY_DIR}/static-package/copyright)
file(WRITE ${copyright_file} "${copyright}")
install(FILES ${copyright_file} DESTINATION .)
