# Run by cpack once it has made a package. cpack writes the members of a .deb's ar archive
# with the modes that the umask gave its files; here they become 0644, as dpkg-deb writes
# them, whatever the umask. And the package itself can be read by all, as apt's own user
# reads a local .deb.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    file(SIZE "${package}" size)
    # After "!<arch>\n", a 60-byte header per member: name 16, time 12, owner 6, group 6,
    # mode 8, size 10, "`\n"; then the member, padded to an even length.
    set(offset 8)
    while(offset LESS size)
      file(READ "${package}" header OFFSET ${offset} LIMIT 60)
      string(SUBSTRING "${header}" 58 2 magic)
      if(NOT magic STREQUAL "`\n")
        message(FATAL_ERROR "${package}: no ar member header at ${offset}")
      endif()
      string(SUBSTRING "${header}" 48 10 member_size)
      string(STRIP "${member_size}" member_size)
      math(EXPR mode_at "${offset} + 40")
      execute_process(
          COMMAND sh -c "printf '100644  ' | dd of=\"$1\" bs=1 seek=$2 conv=notrunc status=none"
                  sh "${package}" ${mode_at}
          COMMAND_ERROR_IS_FATAL ANY)
      math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
    endwhile()
  endif()
  execute_process(COMMAND chmod 644 "${package}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
