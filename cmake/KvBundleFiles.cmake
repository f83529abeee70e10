# Copies the program files of the setup bundle (FILES, a list) into the folder DEST, each
# ELF file with the search path "$ORIGIN" alone: what setup ships loads its libraries only
# from its own folder, never from the build tree or a folder beside the installed one.
# A file is copied again when the built one is newer.
#   cmake -DDEST=<folder> -DFILES=<file;...> -P KvBundleFiles.cmake
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  set(copy "${DEST}/${name}")
  if(EXISTS "${copy}" AND NOT "${file}" IS_NEWER_THAN "${copy}")
    continue()
  endif()
  file(COPY_FILE "${file}" "${copy}")
  file(READ_ELF "${copy}" RUNPATH runpath RPATH rpath CAPTURE_ERROR error)
  if(NOT error AND (runpath OR rpath))
    file(RPATH_SET FILE "${copy}" NEW_RPATH "$ORIGIN")
  endif()
endforeach()
