# What a user gets besides the DLLs: import libraries a caller links with (mingw and MSVC), a
# version resource in each DLL, and the edition's release archive. Every file is the same bytes from any build folder
# at any time: no paths, temporary names or clocks go into them.

# Import libraries: the table's names as the caller's compiler refers to them, bound to the
# undecorated names the DLL exports. win32 callers declare the exports __stdcall and so refer to
# name@bytes (-k/--kill-at drops the decoration from the imported name); win64 names are plain.
# Both tools run in the output folder on relative names (the library's name becomes symbol
# names) and write deterministic archives; mingw's gets a fixed prefix for its members. The
# MSVC-style .lib comes from llvm-dlltool: lld-link and link.exe accept it under /SAFESEH,
# which binutils' import members do not declare.
find_program(KELMORA_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
function(kelmora_add_import_library dll)
  kelmora_generate(${PROJECT_BINARY_DIR}/implib/${dll}.def def ${dll} implib ${KELMORA_EDITION})
  set(mingw lib${dll}.dll.a)
  if(KELMORA_EDITION STREQUAL win32)
    set(msvc_machine i386 -k)
  else()
    set(msvc_machine i386:x86-64)
  endif()
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/dist/${mingw} ${PROJECT_BINARY_DIR}/dist/${dll}.lib
    COMMAND ${KELMORA_DLLTOOL} --kill-at --deterministic-libraries --temp-prefix ${dll}
            -d ../implib/${dll}.def -l ${mingw}
    COMMAND ${KELMORA_LLVM_DLLTOOL} -m ${msvc_machine} -d ../implib/${dll}.def -l ${dll}.lib
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/dist
    DEPENDS ${PROJECT_BINARY_DIR}/implib/${dll}.def VERBATIM)
  add_custom_target(${dll}_implib ALL DEPENDS ${PROJECT_BINARY_DIR}/dist/${mingw})
endfunction()

# Version resource: file and product version, names, the edition, the licence's copyright line
# and the original file name.
function(kelmora_add_version_resource dll description)
  set(KELMORA_FILE_NAME ${dll}.dll)
  set(KELMORA_DESCRIPTION "${description} (${KELMORA_EDITION})")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE KELMORA_COPYRIGHT REGEX "^Copyright ")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${PROJECT_BINARY_DIR}/${dll}_version.rc @ONLY)
  target_sources(${dll} PRIVATE ${PROJECT_BINARY_DIR}/${dll}_version.rc)
endfunction()

# dist/kelmora-VERSION-EDITION.zip: one folder of that name with both DLLs, their import
# libraries and .def files, the header, the Pascal units and the user's guide (all generated from
# the export table), the changelog, the licence, the CMake package, the guide's examples in
# examples/, the self-check kelmora-check.exe and a SHA256SUMS of all of them.
function(kelmora_add_release)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(name kelmora-${PROJECT_VERSION}-${KELMORA_EDITION})
  set(zip ${PROJECT_BINARY_DIR}/dist/${name}.zip)
  set(release ${PROJECT_SOURCE_DIR}/tools/release)
  set(out ${PROJECT_BINARY_DIR}/release)
  set(examples ${PROJECT_SOURCE_DIR}/examples/road.c ${PROJECT_SOURCE_DIR}/examples/load.c
               ${PROJECT_SOURCE_DIR}/examples/window.c ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt)
  kelmora_generate(${out}/kelmora.h header ${PROJECT_VERSION})
  kelmora_generate(${out}/kelmora.pas pascal kelmora)
  kelmora_generate(${out}/kelmora_exit.pas pascal kelmora_exit)
  kelmora_generate(${out}/GUIDE.md guide ${PROJECT_SOURCE_DIR}/docs/guide.md.in ${KELMORA_EDITION} ${PROJECT_VERSION}
                   DEPENDS ${PROJECT_SOURCE_DIR}/docs/guide.md.in ${examples})
  math(EXPR POINTER_SIZE "${CMAKE_SIZEOF_VOID_P}")
  set(EDITION ${KELMORA_EDITION})
  configure_file(${release}/kelmoraConfigVersion.cmake.in ${out}/kelmoraConfigVersion.cmake @ONLY)
  set(files
    $<TARGET_FILE:kelmora> $<TARGET_FILE:kelmora_exit>
    ${PROJECT_BINARY_DIR}/dist/libkelmora.dll.a ${PROJECT_BINARY_DIR}/dist/libkelmora_exit.dll.a
    ${PROJECT_BINARY_DIR}/dist/kelmora.lib ${PROJECT_BINARY_DIR}/dist/kelmora_exit.lib
    $<TARGET_PROPERTY:kelmora,KELMORA_DEF_FILE> $<TARGET_PROPERTY:kelmora_exit,KELMORA_DEF_FILE>
    ${out}/kelmora.h ${out}/kelmora.pas ${out}/kelmora_exit.pas ${out}/GUIDE.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    ${PROJECT_SOURCE_DIR}/LICENSE ${release}/kelmoraConfig.cmake ${out}/kelmoraConfigVersion.cmake
    $<TARGET_FILE:kelmora-check>)
  add_custom_command(OUTPUT ${zip}
    COMMAND Python3::Interpreter -S ${release}/zip_release.py ${zip} ${name} ${files} --folder examples ${examples}
    DEPENDS kelmora kelmora_exit kelmora-check kelmora_implib kelmora_exit_implib ${files} ${examples}
            ${release}/zip_release.py
    VERBATIM)
  add_custom_target(release ALL DEPENDS ${zip})
endfunction()
