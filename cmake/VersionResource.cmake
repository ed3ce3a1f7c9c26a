# Every DLL and EXE carries the project's version as a Windows version resource, so
# Explorer's properties and the installer's checks can tell which release a file is.
set(PAL_PUBLISHER Morlanite)

# pal_version_resource(TARGET "what the file is"): the description is shown as the file's
# description, with the architecture after it.
function(pal_version_resource target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL EXECUTABLE)
    set(PAL_RC_FILETYPE VFT_APP)
  else()
    set(PAL_RC_FILETYPE VFT_DLL)
  endif()
  set(PAL_RC_TARGET ${target})
  set(PAL_RC_DESCRIPTION "${description} (${PAL_ARCH})")
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc.in)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${configured} @ONLY)
  # The file name is known only at generation time.
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc INPUT ${configured})
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc)
endfunction()
