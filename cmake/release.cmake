# What a user gets besides the DLLs: import libraries a caller links with, a version resource in
# each DLL, and the edition's release archive. Every file is the same bytes from any build folder
# at any time: no paths, temporary names or clocks go into them.

# Import library: the table's names as the caller's compiler refers to them, bound to the
# undecorated names the DLL exports. win32 callers declare the exports __stdcall and so refer to
# name@bytes (--kill-at drops the decoration from the imported name); win64 names are plain.
# dlltool runs in the output folder on relative names (the library's name becomes symbol names)
# with a fixed prefix for its members, and writes a deterministic archive.
function(kelmora_add_import_library dll)
  kelmora_module_definition(${dll} implib def)
  file(WRITE ${PROJECT_BINARY_DIR}/implib/${dll}.def "${def}")
  set(lib lib${dll}.dll.a)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/dist/${lib}
    COMMAND ${KELMORA_DLLTOOL} --kill-at --deterministic-libraries --temp-prefix ${dll}
            -d ../implib/${dll}.def -l ${lib}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/dist
    DEPENDS ${PROJECT_SOURCE_DIR}/core/exports.tsv VERBATIM)
  add_custom_target(${dll}_implib ALL DEPENDS ${PROJECT_BINARY_DIR}/dist/${lib})
endfunction()

# Version resource: file and product version, names, and the original file name.
function(kelmora_add_version_resource dll description)
  set(KELMORA_FILE_NAME ${dll}.dll)
  set(KELMORA_DESCRIPTION ${description})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${PROJECT_BINARY_DIR}/${dll}_version.rc @ONLY)
  target_sources(${dll} PRIVATE ${PROJECT_BINARY_DIR}/${dll}_version.rc)
endfunction()

# dist/kelmora-VERSION-EDITION.zip: both DLLs, the header, the .def files they were linked
# with, the import libraries and the README, in one folder of that name.
function(kelmora_add_release)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(name kelmora-${PROJECT_VERSION}-${KELMORA_EDITION})
  set(zip ${PROJECT_BINARY_DIR}/dist/${name}.zip)
  set(files
    $<TARGET_FILE:kelmora> $<TARGET_FILE:kelmora_exit>
    ${PROJECT_BINARY_DIR}/dist/libkelmora.dll.a ${PROJECT_BINARY_DIR}/dist/libkelmora_exit.dll.a
    ${PROJECT_SOURCE_DIR}/include/kelmora.h
    $<TARGET_PROPERTY:kelmora,KELMORA_DEF_FILE> $<TARGET_PROPERTY:kelmora_exit,KELMORA_DEF_FILE>
    ${PROJECT_SOURCE_DIR}/README.md)
  add_custom_command(OUTPUT ${zip}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/zip_release.py ${zip} ${name} ${files}
    DEPENDS kelmora kelmora_exit kelmora_implib kelmora_exit_implib ${files}
            ${PROJECT_SOURCE_DIR}/cmake/zip_release.py
    VERBATIM)
  add_custom_target(release ALL DEPENDS ${zip})
endfunction()
