# Read by cpack for each package it makes, with the values of CPackConfig.cmake.

# Every time cpack writes into an archive is the commit's; a .zip keeps it as a local time,
# here always UTC's, whatever the builder's time zone.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_SCHALTIX_EPOCH})
set(ENV{TZ} UTC)

# A .deb of a cross build: dpkg-shlibdeps, asked for the target's architecture with the cross
# compiler's libraries, names them by their cross packages (libc6:arm64,
# libgcc-s1-arm64-cross); on the target system they are the plain ones (libc6, libgcc-s1).
# schaltix-mqtt links Debian's own libraries of the target (libmosquitto1:arm64, installed
# beside the native ones), which dpkg-shlibdeps finds in the package database by themselves.
function(schaltix_cross_depends list out)
  set(arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
  set(work ${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps)
  file(MAKE_DIRECTORY ${work}/debian)
  file(WRITE ${work}/debian/control "Source: ${CPACK_PACKAGE_NAME}\n\n"
                                    "Package: ${CPACK_PACKAGE_NAME}\nArchitecture: ${arch}\n")
  file(STRINGS ${list} programs)
  execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${arch}
              dpkg-shlibdeps -O -l${CPACK_SCHALTIX_TARGET_ROOT}/lib ${programs}
      WORKING_DIRECTORY ${work} OUTPUT_VARIABLE substvars RESULT_VARIABLE failed
      ERROR_VARIABLE errors)
  if(failed OR NOT substvars MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps for ${arch} failed: ${errors}")
  endif()
  string(REGEX REPLACE "(-${arch}-cross|:${arch})" "" depends "${CMAKE_MATCH_1}")
  message(STATUS "Depends of ${programs} for ${arch}: ${depends}")
  set(${out} "${depends}" PARENT_SCOPE)
endfunction()

if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_SCHALTIX_TARGET_ROOT)
  schaltix_cross_depends(${CPACK_SCHALTIX_PROGRAM_LIST} CPACK_DEBIAN_PACKAGE_DEPENDS)
  if(CPACK_SCHALTIX_MQTT_PROGRAM_LIST)
    schaltix_cross_depends(${CPACK_SCHALTIX_MQTT_PROGRAM_LIST} CPACK_DEBIAN_MQTT_PACKAGE_DEPENDS)
  endif()
endif()
