# cmake -DSRC=file -DDST=file -P link_runtime.cmake
# Makes DST the same file as SRC: a hard link, or a symbolic link where SRC
# is on another file system (`mix release` copies the file it names). Does
# nothing when DST already has SRC's size and time, so it costs nothing when
# run at every build.
if(EXISTS "${DST}")
  file(SIZE "${SRC}" src_size)
  file(SIZE "${DST}" dst_size)
  file(TIMESTAMP "${SRC}" src_time "%s")
  file(TIMESTAMP "${DST}" dst_time "%s")
  if(src_size EQUAL dst_size AND src_time STREQUAL dst_time)
    return()
  endif()
endif()
file(REMOVE "${DST}")
get_filename_component(dir "${DST}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(CREATE_LINK "${SRC}" "${DST}" RESULT linked)
if(NOT linked EQUAL 0)
  file(CREATE_LINK "${SRC}" "${DST}" SYMBOLIC)
endif()
