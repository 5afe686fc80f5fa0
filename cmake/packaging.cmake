# What `cpack` puts into the packages, for every program there is (schaltix, and schaltixctl
# when it is part of the build):
# - on Linux a .deb with the programs, their manual pages and the documents Debian asks for;
# - with SCHALTIX_STATIC a tarball of the static programs for any Linux;
# - for Windows a flat .zip with the .exe files, a quick start in plain text (README.txt) and
#   the licence, and its SHA-256.
# The package presets in CMakePresets.json make them in build/packages/. The same commit makes
# the same bytes, wherever and whenever it is built: every time in the packages is the
# commit's, every mode 0644 or 0755, every owner root (in the .deb always; cpack 3.25 gives
# the tarballs' and the .zip's entries the owner of the files, so those need a build by root).
include(GNUInstallDirs)

set(SCHALTIX_PROGRAMS schaltix)
if(TARGET schaltixctl)
  list(APPEND SCHALTIX_PROGRAMS schaltixctl)
endif()

# Whatever the umask of the machine that builds the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

find_package(Git QUIET)
# The time of the commit, as reproducible builds define it; a build outside git takes the
# time given in SOURCE_DATE_EPOCH, or else that of the changelog's file.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(CPACK_SCHALTIX_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  if(Git_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE CPACK_SCHALTIX_EPOCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT CPACK_SCHALTIX_EPOCH MATCHES "^[0-9]+$")
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/packaging/changelog CPACK_SCHALTIX_EPOCH "%s" UTC)
  endif()
endif()
# A commit made after the last configure changes the time: the workflow presets configure
# every time, and git's HEAD is watched for a plain build.
if(Git_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-dir
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE git_dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  get_filename_component(git_dir "${git_dir}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  if(EXISTS ${git_dir}/logs/HEAD)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/logs/HEAD)
  endif()
endif()

set(CPACK_PACKAGE_NAME schaltix)
set(CPACK_PACKAGE_VENDOR "Schaltix maintainers")
set(CPACK_PACKAGE_CONTACT "Schaltix maintainers <maintainers@schaltix.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "switches the relays of a Conrad serial relay card")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_tree.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_done.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_options.cmake)
# The built programs, one a line, for package_options.cmake.
set(program_files)
foreach(program IN LISTS SCHALTIX_PROGRAMS)
  list(APPEND program_files "$<TARGET_FILE:${program}>")
endforeach()
set(CPACK_SCHALTIX_PROGRAM_LIST ${CMAKE_CURRENT_BINARY_DIR}/programs.txt)
file(GENERATE OUTPUT ${CPACK_SCHALTIX_PROGRAM_LIST} CONTENT "$<JOIN:${program_files},\n>\n")
# schaltix-mqtt's, for its package of its own.
if(TARGET schaltix-mqtt)
  set(CPACK_SCHALTIX_MQTT_PROGRAM_LIST ${CMAKE_CURRENT_BINARY_DIR}/mqtt-programs.txt)
  file(GENERATE OUTPUT ${CPACK_SCHALTIX_MQTT_PROGRAM_LIST}
       CONTENT "$<TARGET_FILE:schaltix-mqtt>\n")
endif()

find_program(GZIP gzip)
# gzip -9n of each file: Debian's way, without the file's name and time in the header.
function(schaltix_gzipped out_var dir)
  if(NOT GZIP)
    message(FATAL_ERROR "gzip is needed for the package's compressed files")
  endif()
  set(packed)
  foreach(file IN LISTS ARGN)
    get_filename_component(name ${file} NAME)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${dir}/${name}.gz)
    add_custom_command(OUTPUT ${out}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${dir}
                       COMMAND ${GZIP} -9n -c ${file} > ${out}
                       DEPENDS ${file} VERBATIM)
    list(APPEND packed ${out})
  endforeach()
  set(${out_var} ${packed} PARENT_SCOPE)
endfunction()

# Every manual page there is: schaltix(1), and those of the other programs as they come.
file(GLOB SCHALTIX_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/*.1)
set(udev_rule ${PROJECT_SOURCE_DIR}/packaging/udev/60-relaycard.rules)
set(completion ${PROJECT_SOURCE_DIR}/packaging/completion/schaltixctl)

if(WIN32)
  install(TARGETS ${SCHALTIX_PROGRAMS} RUNTIME DESTINATION .)
  # A quick start for Windows alone, with the line ends that Notepad and type show as lines.
  configure_file(packaging/windows/README.txt ${CMAKE_CURRENT_BINARY_DIR}/README.txt @ONLY
                 NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_CHECKSUM SHA256)
elseif(SCHALTIX_STATIC)
  # One folder, schaltix-VERSION-linux-ARCH/, to unpack anywhere.
  install(TARGETS ${SCHALTIX_PROGRAMS} RUNTIME DESTINATION .)
  install(FILES README.md LICENSE ${SCHALTIX_MAN_PAGES} ${udev_rule} DESTINATION .)
  if(TARGET schaltixctl)
    install(FILES ${completion} DESTINATION . RENAME schaltixctl.bash-completion)
  endif()
  if(TARGET schaltix-mqtt)
    include(${PROJECT_SOURCE_DIR}/cmake/static_bridge_package.cmake)
  endif()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME
      ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_PACKAGE_CHECKSUM SHA256)
else()
  set(component COMPONENT schaltix)
  install(TARGETS ${SCHALTIX_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ${component})
  install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} ${component})
  install(FILES ${udev_rule} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples ${component})
  if(TARGET schaltixctl)
    install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
            ${component})
    # The package that loads the completion when Tab is first pressed after schaltixctl.
    set(CPACK_DEBIAN_SCHALTIX_PACKAGE_RECOMMENDS bash-completion)
  endif()

  # Debian keeps manual pages, the changelog and any document over 4 kB gzip-compressed.
  schaltix_gzipped(docs doc ${PROJECT_SOURCE_DIR}/README.md
                   ${PROJECT_SOURCE_DIR}/packaging/changelog)
  schaltix_gzipped(man_pages man ${SCHALTIX_MAN_PAGES})
  add_custom_target(packaged_docs ALL DEPENDS ${docs} ${man_pages})
  install(FILES ${docs} DESTINATION ${CMAKE_INSTALL_DOCDIR} ${component})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 ${component})
  set(CPACK_COMPONENTS_ALL schaltix)
  set(CPACK_DEBIAN_SCHALTIX_PACKAGE_NAME schaltix)

  # schaltix-mqtt, a package of its own beside schaltix, so that schaltix keeps no library
  # beyond the C and C++ ones.
  if(TARGET schaltix-mqtt)
    set(component COMPONENT mqtt)
    set(mqtt_doc ${CMAKE_INSTALL_DATADIR}/doc/schaltix-mqtt)
    install(TARGETS schaltix-mqtt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ${component})
    # With the web page, its copyright adds MQTT.js's bundle to ours.
    set(mqtt_copyright ${PROJECT_SOURCE_DIR}/packaging/copyright)
    if(TARGET schaltix_web)
      file(READ ${mqtt_copyright} ours)
      file(READ ${PROJECT_SOURCE_DIR}/web/copyright theirs)
      set(mqtt_copyright ${CMAKE_CURRENT_BINARY_DIR}/mqtt-doc/copyright)
      file(WRITE ${mqtt_copyright} "${ours}\n${theirs}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                   ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/web/copyright)
    endif()
    install(FILES ${mqtt_copyright} DESTINATION ${mqtt_doc} ${component})
    schaltix_gzipped(mqtt_docs mqtt-doc ${PROJECT_SOURCE_DIR}/packaging/changelog)
    schaltix_gzipped(mqtt_man mqtt-man ${PROJECT_SOURCE_DIR}/packaging/mqtt/schaltix-mqtt.1)
    add_custom_target(packaged_mqtt_docs ALL DEPENDS ${mqtt_docs} ${mqtt_man})
    install(FILES ${mqtt_docs} DESTINATION ${mqtt_doc} ${component})
    install(FILES ${mqtt_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 ${component})
    install(FILES packaging/mqtt/example.toml DESTINATION /etc/schaltix ${component})
    install(FILES packaging/mqtt/schaltix-mqtt@.service DESTINATION /lib/systemd/system
            ${component})
    # The web page, for a broker's http_dir; MQTT.js's license beside its bundle.
    if(TARGET schaltix_web)
      install(DIRECTORY ${SCHALTIX_WEB_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/schaltix-mqtt/www
              FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
              DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
              ${component})
    endif()
    list(APPEND CPACK_COMPONENTS_ALL mqtt)
    set(CPACK_DEBIAN_MQTT_PACKAGE_NAME schaltix-mqtt)
    set(CPACK_DEBIAN_MQTT_PACKAGE_SUGGESTS mosquitto)
    # The maintainer scripts stop and disable the template's bridges on remove, and purge what
    # deb-systemd-helper keeps of it.
    set(CPACK_DEBIAN_MQTT_PACKAGE_CONTROL_EXTRA
        ${PROJECT_SOURCE_DIR}/packaging/mqtt/conffiles ${PROJECT_SOURCE_DIR}/packaging/mqtt/postinst
        ${PROJECT_SOURCE_DIR}/packaging/mqtt/prerm ${PROJECT_SOURCE_DIR}/packaging/mqtt/postrm)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    # The synopsis, then the long text.
    string(CONCAT CPACK_DEBIAN_MQTT_DESCRIPTION
        "relay cards on a serial ring, bridged to an MQTT broker\n"
        "schaltix-mqtt holds the serial port of a ring of Conrad relay cards and\n"
        "bridges it to an MQTT broker: it publishes every relay's state as the card\n"
        "confirmed it, takes commands on topics, and announces the relays to Home\n"
        "Assistant by MQTT discovery. It switches nothing that nobody asked for:\n"
        "retained and stored commands are never run. A systemd template runs one\n"
        "bridge per config file in /etc/schaltix.")
  endif()
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  # The synopsis, then the long text, whose lines stay below 80 columns. Each package has a
  # synopsis of its own, so the one summary of the project stays unset: cpack would put it
  # before both.
  string(CONCAT CPACK_DEBIAN_SCHALTIX_DESCRIPTION
      "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n"
      "Schaltix switches the eight relays of a Conrad relay card (order numbers\n"
      "197720 and 197730) on a serial line from the command line, so that people,\n"
      "scripts and home-automation systems can drive it:\n"
      "`schaltix 3 1 9 /dev/ttyUSB0` switches relays 4 and 1 of the first card on\n"
      "and all others off.")

  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # cpack's folder for the package, one per architecture: those of the three .debs can be
  # made side by side.
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  if(CMAKE_CROSSCOMPILING)
    # dpkg-shlibdeps does not know the cross compiler's libraries as those of the target
    # system: package_options.cmake asks it itself and names the target's packages.
    set(CPACK_SCHALTIX_TARGET_ROOT ${SCHALTIX_TARGET_ROOT})
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
    else()
      message(FATAL_ERROR "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endif()

include(CPack)
