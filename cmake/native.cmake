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

# kelmora_add_native_library(NAME): lib<NAME>.so in dist/, from the table's wrappers of that
# library, with no run-time library. The version script and the aliases (an ld response file of
# --defsym options) are generated from the table too.
function(kelmora_add_native_library name)
  set(generated ${PROJECT_BINARY_DIR}/native/${name})
  kelmora_generate(${generated}_exports.cpp wrappers ${name})
  kelmora_generate(${generated}.map version-script ${name})
  kelmora_generate(${generated}.aliases aliases ${name})
  # The link reads both files: listed as sources, they are made first and relink when changed.
  add_library(${name} SHARED ${generated}_exports.cpp ${generated}.map ${generated}.aliases)
  target_link_libraries(${name} PRIVATE kelmora_native_core)
  set_target_properties(${name} PROPERTIES INTERPROCEDURAL_OPTIMIZATION ON
                        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/dist
                        LINK_DEPENDS "${generated}.map;${generated}.aliases")
  target_link_options(${name} PRIVATE -O2 -ffp-contract=off ${kelmora_native_codegen}
    -nostdlib -Wl,--version-script=${generated}.map -Wl,@${generated}.aliases -Wl,--no-undefined
    -Wl,--gc-sections -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,--hash-style=gnu -Wl,-s)
endfunction()

kelmora_add_native_library(kelmora)
kelmora_add_native_library(kelmora_exit)

# Beside the libraries in dist/native/: kelmora.h (the same header as for Windows) and the CMake
# package.
set(release ${PROJECT_SOURCE_DIR}/tools/release)
set(package ${PROJECT_BINARY_DIR}/native/package)
kelmora_generate(${package}/kelmora.h header ${PROJECT_VERSION})
set(POINTER_SIZE 8)
set(EDITION native)
configure_file(${release}/kelmoraConfigVersion.cmake.in ${package}/kelmoraConfigVersion.cmake @ONLY)
configure_file(${release}/native/kelmoraConfig.cmake ${package}/kelmoraConfig.cmake COPYONLY)
add_custom_target(native_header ALL DEPENDS ${package}/kelmora.h)
