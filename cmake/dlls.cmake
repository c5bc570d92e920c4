# Code generation and linking of the two DLLs, for either edition: win32 (i686, stdcall) or
# win64 (x86_64, the Microsoft x64 convention), chosen by the toolchain file.
option(KELMORA_BASELINE "Straightforward -O2 build without the FP guard, for the benchmark only" OFF)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KELMORA_EDITION win64)
  # x64 code is SSE2 and 16-byte stack alignment already. No export moves RSP or saves a
  # register, and Windows unwinds through such a leaf function without a table, so gcc writes
  # no .pdata/.xdata (its tables would also keep every core function alive, unused). The tests
  # check that no function changes RSP without unwind data: turn the tables on if one must.
  set(kelmora_arch_codegen -fno-asynchronous-unwind-tables)
  set(kelmora_entry DllMain)
  set(kelmora_arch_link -Wl,--high-entropy-va -Wl,--undefined=kelmora_relocation_anchor)
else()
  set(KELMORA_EDITION win32)
  set(kelmora_arch_codegen
    # Scalar SSE2 doubles for all arithmetic: no x87 and so no excess precision.
    -msse2 -mfpmath=sse -fno-asynchronous-unwind-tables
    # Win32 promises 4-byte stack alignment; gcc is told 8 so that it keeps a double in an
    # argument slot instead of realigning a frame for it. Nothing here needs alignment from the
    # stack: scalar SSE and x87 loads and stores accept any address (the tests call with both).
    -mpreferred-stack-boundary=2 -mincoming-stack-boundary=3)
  set(kelmora_entry _DllMain@12)
  set(kelmora_arch_link -Wl,--no-seh)
endif()

if(KELMORA_BASELINE)
  # The boundary without the guard (boundary.hpp).
  add_compile_definitions(KELMORA_BASELINE)
  add_compile_options(-msse2 -mfpmath=sse -fno-exceptions -fno-asynchronous-unwind-tables)
else()
  set(kelmora_codegen ${kelmora_arch_codegen}
    -fno-exceptions -fno-rtti -fno-ident -ffunction-sections -fdata-sections)
  add_compile_options(${kelmora_codegen})
  # The core library is inlined into each export across the library boundary; code is
  # generated at link time, so the link gets the same options.
  add_link_options(-O2 -ffp-contract=off ${kelmora_codegen})
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
endif()

# A module-definition file of one DLL, from the export table. For the DLL itself (kind "dll")
# each name is bound to the function it serves: win32 binds to stdcall's name@bytes, win64 names
# are not decorated. For its import libraries (kind "implib") each name is given as a caller's
# compiler refers to it: name@bytes for a win32 __stdcall caller, the plain name on win64.
function(kelmora_module_definition dll kind out)
  set(def "LIBRARY ${dll}.dll\nEXPORTS\n")
  foreach(id IN LISTS KELMORA_EXPORTS)
    if(NOT id MATCHES "^${dll}[.](.*)$")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    set(target ${KELMORA_EXPORT_${id}_SERVES})
    if(kind STREQUAL implib)
      set(target ${name})
    endif()
    if(KELMORA_EDITION STREQUAL win32)
      set(target ${target}@${KELMORA_EXPORT_${id}_BYTES})
    endif()
    if(kind STREQUAL implib OR target STREQUAL name)
      string(APPEND def "  ${target}\n")
    else()
      string(APPEND def "  ${name} = ${target}\n")
    endif()
  endforeach()
  set(${out} "${def}" PARENT_SCOPE)
endfunction()

# kelmora_add_dll(NAME SOURCES...): one of the two DLLs, with no run-time library, no imports,
# DllMain as the entry point and exactly the exports of the table, through a module-definition
# file written from it.
function(kelmora_add_dll name)
  kelmora_module_definition(${name} dll def)
  set(def_file ${PROJECT_BINARY_DIR}/def/${name}.def)
  file(WRITE ${def_file} "${def}")
  add_library(${name} SHARED ${ARGN} ${def_file})
  set_property(TARGET ${name} PROPERTY KELMORA_DEF_FILE ${def_file})
  target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kelmora_core>")
  set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX ""
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/dist)
  # No symbol table: the loader reads none, and it would only show the core's internal names.
  target_link_options(${name} PRIVATE
    -nostdlib -Wl,-e,${kelmora_entry} ${kelmora_arch_link} -Wl,--strip-all
    -Wl,--gc-sections -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-insert-timestamp)
endfunction()
