# Run by cpack once the files are in its staging folder, before it packs them: every file and
# folder gets the commit's time and a mode of 0755 (folders, programs) or 0644, so that the
# package is the same whatever the umask and the time of the build.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS entries ITEMS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  if(IS_SYMLINK "${entry}")
    continue()
  endif()
  if(IS_DIRECTORY "${entry}")
    set(mode 755)
  else()
    execute_process(COMMAND test -x "${entry}" RESULT_VARIABLE not_executable)
    if(not_executable)
      set(mode 644)
    else()
      set(mode 755)
    endif()
  endif()
  execute_process(COMMAND chmod ${mode} "${entry}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d
                        "@${CPACK_SCHALTIX_EPOCH}" {} + COMMAND_ERROR_IS_FATAL ANY)
