# Each Windows program carries its version information (what Explorer shows under Details)
# and a manifest: it runs as the user who starts it, with Windows 10 and 11 among the systems
# it was made for.

# The release, 2026.12.1 say, as the four numbers of a Windows version: 2026,12,1,0 (the
# month's leading zero taken off, as a resource's numbers are plain decimals).
math(EXPR version_minor "${PROJECT_VERSION_MINOR}")
math(EXPR version_patch "${PROJECT_VERSION_PATCH}")

function(schaltix_windows_resources program description)
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/resources/${program}.manifest)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/resources/${program}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest.in ${manifest} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
  target_sources(${program} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${manifest})
endfunction()

schaltix_windows_resources(schaltix "Switches the relays of a Conrad relay card")
if(TARGET schaltixctl)
  schaltix_windows_resources(schaltixctl "Switches and reads the relays of a Conrad relay card")
endif()
