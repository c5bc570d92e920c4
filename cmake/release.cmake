# What a user gets besides the DLLs: import libraries a stdcall caller links with, a version
# resource in each DLL, and the release archive.

# Import library for callers that declare the exports __stdcall (they reference name@bytes):
# decorated names from the export table, bound to the undecorated names the DLL exports.
function(kelmora_add_import_library dll)
  # The .def is written while configuring, so a change to the table must configure again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/core/exports.tsv)
  file(STRINGS ${PROJECT_SOURCE_DIR}/core/exports.tsv rows REGEX "^${dll}\t")
  set(def "LIBRARY ${dll}.dll\nEXPORTS\n")
  foreach(row IN LISTS rows)
    string(REPLACE "\t" ";" f "${row}")
    list(GET f 1 name)
    list(GET f 3 bytes)
    string(APPEND def "  ${name}@${bytes}\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/implib/${dll}.def "${def}")
  set(lib ${PROJECT_BINARY_DIR}/dist/lib${dll}.dll.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${KELMORA_DLLTOOL} --kill-at -d ${PROJECT_BINARY_DIR}/implib/${dll}.def -l ${lib}
    DEPENDS ${PROJECT_SOURCE_DIR}/core/exports.tsv VERBATIM)
  add_custom_target(${dll}_implib ALL DEPENDS ${lib})
endfunction()

# Version resource: file and product version, names, and the original file name.
function(kelmora_add_version_resource dll description)
  set(KELMORA_FILE_NAME ${dll}.dll)
  set(KELMORA_DESCRIPTION ${description})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${PROJECT_BINARY_DIR}/${dll}_version.rc @ONLY)
  target_sources(${dll} PRIVATE ${PROJECT_BINARY_DIR}/${dll}_version.rc)
endfunction()

# dist/kelmora-VERSION-win32.zip: both DLLs, the header, the .def files, the import libraries
# and the README, in one folder of that name.
function(kelmora_add_release)
  set(name kelmora-${PROJECT_VERSION}-win32)
  set(stage ${PROJECT_BINARY_DIR}/release/${name})
  set(zip ${PROJECT_BINARY_DIR}/dist/${name}.zip)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/release)
  set(files
    $<TARGET_FILE:kelmora> $<TARGET_FILE:kelmora_exit>
    ${PROJECT_BINARY_DIR}/dist/libkelmora.dll.a ${PROJECT_BINARY_DIR}/dist/libkelmora_exit.dll.a
    ${PROJECT_SOURCE_DIR}/include/kelmora.h
    ${PROJECT_SOURCE_DIR}/indicator/kelmora.def ${PROJECT_SOURCE_DIR}/exit/kelmora_exit.def
    ${PROJECT_SOURCE_DIR}/README.md)
  add_custom_command(OUTPUT ${zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy ${files} ${stage}
    COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip --mtime=2000-01-01 ${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/release
    DEPENDS kelmora kelmora_exit kelmora_implib kelmora_exit_implib ${files}
    VERBATIM)
  add_custom_target(release ALL DEPENDS ${zip})
endfunction()
