# Code generation and linking of the two DLLs.
option(KELMORA_BASELINE "Straightforward -O2 build without the FP guard, for the benchmark only" OFF)

if(KELMORA_BASELINE)
  add_compile_definitions(KELMORA_BASELINE)
  add_compile_options(-msse2 -mfpmath=sse -fno-exceptions -fno-asynchronous-unwind-tables)
else()
  set(kelmora_codegen
    # Scalar SSE2 doubles for all arithmetic: no x87 and so no excess precision.
    -msse2 -mfpmath=sse
    -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-ident
    -ffunction-sections -fdata-sections
    # Win32 promises 4-byte stack alignment; gcc is told 8 so that it keeps a double in an
    # argument slot instead of realigning a frame for it. Nothing here needs alignment from the
    # stack: scalar SSE and x87 loads and stores accept any address (the tests call with both).
    -mpreferred-stack-boundary=2 -mincoming-stack-boundary=3)
  add_compile_options(${kelmora_codegen})
  # The core library is inlined into each export across the library boundary; code is
  # generated at link time, so the link gets the same options.
  add_link_options(-O2 -ffp-contract=off ${kelmora_codegen})
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
endif()

# kelmora_add_dll(NAME DEF_FILE SOURCES...): one of the two DLLs, with no run-time library,
# no imports, DllMain as the entry point and exactly the exports its module-definition file lists.
function(kelmora_add_dll name def_file)
  add_library(${name} SHARED ${ARGN} ${def_file})
  target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kelmora_core>")
  set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX ""
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/dist)
  target_link_options(${name} PRIVATE
    -nostdlib -Wl,-e,_DllMain@12
    -Wl,--gc-sections -Wl,--no-seh -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-insert-timestamp)
endfunction()
