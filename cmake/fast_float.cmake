# fast_float is header-only. Its folder is linked into one of the build's own, so that a
# cross build finds it without seeing any other header of the build machine.
find_path(FAST_FLOAT_DIR fast_float/fast_float.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          REQUIRED)
set(FAST_FLOAT_INCLUDE_DIR ${CMAKE_BINARY_DIR}/fast_float-include)
file(MAKE_DIRECTORY ${FAST_FLOAT_INCLUDE_DIR})
file(CREATE_LINK ${FAST_FLOAT_DIR}/fast_float ${FAST_FLOAT_INCLUDE_DIR}/fast_float SYMBOLIC)
