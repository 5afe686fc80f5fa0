# What `cpack` puts into the packages: on Linux a .deb with the program and the docs Debian
# asks for, for Windows a flat .zip with schaltix.exe and the README. The package presets in
# CMakePresets.json make them in build/packages/.
include(GNUInstallDirs)

# Whatever the umask of the machine that builds the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_NAME schaltix)
set(CPACK_PACKAGE_VENDOR "Schaltix maintainers")
set(CPACK_PACKAGE_CONTACT "Schaltix maintainers <maintainers@schaltix.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "switches the relays of a Conrad serial relay card")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS schaltix RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  install(TARGETS schaltix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # Debian keeps the changelog and any document over 4 kB gzip-compressed, without a time stamp.
  find_program(GZIP gzip REQUIRED)
  set(docs)
  foreach(doc README.md packaging/changelog)
    get_filename_component(name ${doc} NAME)
    set(packed ${CMAKE_CURRENT_BINARY_DIR}/doc/${name}.gz)
    add_custom_command(OUTPUT ${packed}
                       COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${doc} > ${packed}
                       DEPENDS ${PROJECT_SOURCE_DIR}/${doc} VERBATIM)
    list(APPEND docs ${packed})
  endforeach()
  add_custom_target(packaged_docs ALL DEPENDS ${docs})
  install(FILES ${docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The summary is the synopsis line; lines of the long text stay below 80 columns.
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Schaltix switches the eight relays of a Conrad relay card (order numbers\n"
      "197720 and 197730) on a serial line from the command line, so that people,\n"
      "scripts and home-automation systems can drive it:\n"
      "`schaltix 3 1 9 /dev/ttyUSB0` switches relays 4 and 1 of the first card on\n"
      "and all others off.")
endif()

include(CPack)
