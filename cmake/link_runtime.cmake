# cmake -DSRC=file -DDST=file -DSTAMP=file [-DSTRIP=program] -P link_runtime.cmake
# Makes DST a copy of SRC without what it does not need to run (its symbol
# table and debugging sections, `strip --strip-unneeded`) when STRIP names
# the strip program; otherwise DST is the same file as SRC: a hard link, or
# a symbolic link where SRC is on another file system (`mix release` copies
# the file it names). STAMP records what was made from what, so that a run
# costs nothing while SRC, DST and the choice stay as they were: it runs at
# every build.
file(SIZE "${SRC}" src_size)
file(TIMESTAMP "${SRC}" src_time "%s")
set(made_from "${SRC} ${src_size} ${src_time} strip=${STRIP}")
if(EXISTS "${DST}" AND EXISTS "${STAMP}")
  file(SIZE "${DST}" dst_size)
  file(TIMESTAMP "${DST}" dst_time "%s")
  file(READ "${STAMP}" stamp)
  if(stamp STREQUAL "${made_from} -> ${dst_size} ${dst_time}")
    return()
  endif()
endif()

get_filename_component(dir "${DST}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
if(STRIP)
  # Written beside DST and renamed over it, so that a VM that has the old
  # file loaded keeps it, and an interrupted build leaves no half a library.
  execute_process(COMMAND "${STRIP}" --strip-unneeded -o "${DST}.stripping" "${SRC}"
                  RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE "${DST}.stripping")
    message(FATAL_ERROR "${STRIP} could not strip ${SRC}")
  endif()
  file(RENAME "${DST}.stripping" "${DST}")
else()
  file(REMOVE "${DST}")
  file(CREATE_LINK "${SRC}" "${DST}" RESULT linked)
  if(NOT linked EQUAL 0)
    file(CREATE_LINK "${SRC}" "${DST}" SYMBOLIC)
  endif()
endif()
file(SIZE "${DST}" dst_size)
file(TIMESTAMP "${DST}" dst_time "%s")
file(WRITE "${STAMP}" "${made_from} -> ${dst_size} ${dst_time}")
