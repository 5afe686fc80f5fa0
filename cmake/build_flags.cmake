# Flags every build of the programs gets: the folders it is built in stay out of the binaries,
# so that the same commit gives the same bytes wherever it is built; and on Linux the
# hardening that Debian's dpkg-buildflags gives its packages (stack protector, fortified
# calls, format checks, a read-only GOT bound at start, a position-independent program).
# The sanitizer build has hardening of its own and keeps the flags it needs.
include(CheckPIESupported)

# A program for any Linux, Alpine's musl systems among them: glibc, libstdc++ and libgcc go
# into the program, which then needs nothing of the system but its kernel. The program looks
# up no users, hosts or locales, the things a static glibc would load modules for.
option(SCHALTIX_STATIC "Link the Linux programs statically" OFF)

add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
                    "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")

if(WIN32)
  # No link time in the PE header.
  add_link_options(-Wl,--no-insert-timestamp)
elseif(NOT SCHALTIX_SANITIZE)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security -Wdate-time)
  # glibc's fortified calls need the optimizer, and warn without it.
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  if(SCHALTIX_STATIC)
    # A position-independent program, still: CMake's own PIE flags would undo the static link.
    # Where the C library brings no start file for it (Debian's armel), a plain static one.
    include(CheckLinkerFlag)
    check_linker_flag(CXX -static-pie SCHALTIX_STATIC_PIE)
    if(SCHALTIX_STATIC_PIE)
      add_compile_options(-fPIE)
      add_link_options(-static-pie)
    else()
      add_link_options(-static)
    endif()
    # Small: schaltix-mqtt carries glibc, libstdc++, libmosquitto and OpenSSL and is to stay
    # within 6 MiB stripped on every machine. Optimized for size, what nothing calls left out,
    # and a static-pie program's relative relocations packed (DT_RELR, which glibc 2.36 applies
    # at start) instead of 24 bytes each.
    add_compile_options(-Os -ffunction-sections -fdata-sections)
    add_link_options(-Wl,--gc-sections)
    # Our own code optimized across its files as one: the templates of the JSON and TOML
    # libraries and of the standard library, made once per file, are merged and pruned.
    # The link compiles again, so it needs the same maps for the same bytes from any folder.
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
    add_link_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
                     "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
    check_linker_flag(CXX -Wl,-z,pack-relative-relocs SCHALTIX_PACKED_RELOCATIONS)
    if(SCHALTIX_PACKED_RELOCATIONS AND SCHALTIX_STATIC_PIE)
      add_link_options(-Wl,-z,pack-relative-relocs)
    endif()
  else()
    check_pie_supported()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  endif()
endif()
