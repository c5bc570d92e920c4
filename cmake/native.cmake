# The native edition: libkelmora.so and libkelmora_exit.so, built with the host's compiler for
# x86-64 System V ELF platforms (written for Linux and the BSDs; tested on x86-64 Linux only).
# The same core and export wrappers as the DLLs, in the platform's C convention
# (boundary_sysv.hpp). Each library shows exactly the table's names: a version script written
# from the table keeps them and makes everything else local (DllMain too, which gc-sections then
# drops), and an alias is a second name for its function's address.

get_target_property(kelmora_core_sources kelmora_core SOURCES)
list(TRANSFORM kelmora_core_sources PREPEND ${PROJECT_SOURCE_DIR}/core/)
# -fcf-protection=full: an endbr64 at each function's entry and the IBT and SHSTK property notes;
# the linker keeps a note only if every object linked in carries it (nothing is linked but these).
set(kelmora_native_codegen -fPIC -fvisibility=hidden -fvisibility-inlines-hidden -fno-exceptions
    -fno-rtti -fno-ident -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables
    -fcf-protection=full)

# As for the DLLs: the core is inlined into each export at link time, with the same options.
add_library(kelmora_native_core OBJECT ${kelmora_core_sources})
target_include_directories(kelmora_native_core PUBLIC ${PROJECT_SOURCE_DIR}/core/include)
target_compile_options(kelmora_native_core PUBLIC ${kelmora_native_codegen})
set_target_properties(kelmora_native_core PROPERTIES INTERPROCEDURAL_OPTIMIZATION ON)

# kelmora_add_native_library(NAME): lib<NAME>.so in dist/, from the table's wrappers of that library,
# with no run-time library.
function(kelmora_add_native_library name)
  set(wrappers ${PROJECT_BINARY_DIR}/native/${name}_exports.cpp)
  kelmora_export_wrappers(${name} ${wrappers})
  set(script "{\n  global:\n")
  set(aliases "")
  foreach(id IN LISTS KELMORA_EXPORTS)
    if(id MATCHES "^${name}[.](.*)$")
      string(APPEND script "    ${CMAKE_MATCH_1};\n")
      if(NOT CMAKE_MATCH_1 STREQUAL KELMORA_EXPORT_${id}_SERVES)
        list(APPEND aliases -Wl,--defsym=${CMAKE_MATCH_1}=${KELMORA_EXPORT_${id}_SERVES})
      endif()
    endif()
  endforeach()
  string(APPEND script "  local: *;\n};\n")
  set(script_file ${PROJECT_BINARY_DIR}/native/${name}.map)
  file(CONFIGURE OUTPUT ${script_file} CONTENT "${script}")
  add_library(${name} SHARED ${wrappers})
  target_link_libraries(${name} PRIVATE kelmora_native_core)
  set_target_properties(${name} PROPERTIES INTERPROCEDURAL_OPTIMIZATION ON
                        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/dist LINK_DEPENDS ${script_file})
  target_link_options(${name} PRIVATE -O2 -ffp-contract=off ${kelmora_native_codegen}
    -nostdlib -Wl,--version-script=${script_file} ${aliases} -Wl,--no-undefined -Wl,--gc-sections
    -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,--hash-style=gnu -Wl,-s)
endfunction()

kelmora_add_native_library(kelmora)
kelmora_add_native_library(kelmora_exit)

# Beside the libraries in dist/native/: kelmora.h (the same header as for Windows) and the CMake
# package.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(release ${PROJECT_SOURCE_DIR}/tools/release)
set(package ${PROJECT_BINARY_DIR}/native/package)
add_custom_command(OUTPUT ${package}/kelmora.h
  COMMAND ${KELMORA_PYTHON} ${release}/generate.py header ${package}/kelmora.h ${PROJECT_VERSION}
  DEPENDS ${release}/generate.py ${PROJECT_SOURCE_DIR}/core/exports.tsv
          ${PROJECT_SOURCE_DIR}/tools/kelmora_tables/tables.py
  VERBATIM)
set(POINTER_SIZE 8)
set(EDITION native)
configure_file(${release}/kelmoraConfigVersion.cmake.in ${package}/kelmoraConfigVersion.cmake @ONLY)
configure_file(${release}/native/kelmoraConfig.cmake ${package}/kelmoraConfig.cmake COPYONLY)
add_custom_target(native_header ALL DEPENDS ${package}/kelmora.h)
