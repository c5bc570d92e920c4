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
  set(kelmora_arch_lld /machine:x64 /entry:DllMain /highentropyva /cetcompat /subsystem:console,5.2)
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
  set(kelmora_arch_lld /machine:x86 /entry:DllMain@12 /noseh /subsystem:console,4.0)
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

# kelmora_add_dll(NAME SOURCES...): one of the two DLLs, with no run-time library, no imports,
# DllMain as the entry point and exactly the exports of the table: its export wrappers
# (exports.cpp) and its module-definition file are generated from the table. The .def binds each
# name to the function it serves: win32 to stdcall's name@bytes, win64 names undecorated.
function(kelmora_add_dll name)
  set(def_file ${PROJECT_BINARY_DIR}/def/${name}.def)
  kelmora_generate(${def_file} def ${name} dll ${KELMORA_EDITION})
  kelmora_generate(${CMAKE_CURRENT_BINARY_DIR}/exports.cpp wrappers ${name})
  add_library(${name} SHARED ${ARGN} ${CMAKE_CURRENT_BINARY_DIR}/exports.cpp ${def_file})
  set_property(TARGET ${name} PROPERTY KELMORA_DEF_FILE ${def_file})
  # From the archive only the members an export needs: the exit rules stay out of kelmora.dll.
  target_link_libraries(${name} PRIVATE kelmora_core)
  set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX ""
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/dist)
  # No symbol table: the loader reads none, and it would only show the core's internal names.
  target_link_options(${name} PRIVATE
    -nostdlib -Wl,-e,${kelmora_entry} ${kelmora_arch_link} -Wl,--strip-all
    -Wl,--gc-sections -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-insert-timestamp)
  if(NOT KELMORA_BASELINE)
    kelmora_harden(${name} ${def_file})
    set(CMAKE_CXX_CREATE_SHARED_LIBRARY "${CMAKE_CXX_CREATE_SHARED_LIBRARY}" PARENT_SCOPE)
  endif()
endfunction()

# The shipped image is made by lld-link, which writes what GNU ld cannot: a control-flow guard
# table of the exports and DllMain (through core/src/load_config.S's load configuration),
# CETCOMPAT on x64, and only read-only sections. gcc and GNU ld still make the code, exactly as
# for an image of their own: the link-time step is kept (-save-temps, in one partition), and its
# assembly is what lld-link links, with the plain objects (the load configuration, the version
# resource) listed in a response file. The C++ objects hold only the compiler's intermediate
# form, which lld-link drops. The volatile constants' section comes out writable: objcopy marks
# every .rdata input read-only. lld-link 14 starts the export table at ordinal 0, an empty slot:
# pe_ordinal_base.py starts it at 1. lld-link writes no checksum: pe_checksum.py does. The rule is
# the directory's (each DLL has one of its own), so it names the DLL's .def file and response file.
find_program(KELMORA_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
function(kelmora_harden name def_file)
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/core/src/load_config.S)
  target_link_options(${name} PRIVATE -flto-partition=one)
  set(rsp ${PROJECT_BINARY_DIR}/lld/${name}.rsp)
  file(GENERATE OUTPUT ${rsp}
       CONTENT "\"$<JOIN:$<FILTER:$<TARGET_OBJECTS:${name}>,EXCLUDE,[.]cpp[.]obj$>,\"\n\">\"\n")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${rsp}
               ${PROJECT_SOURCE_DIR}/tools/release/pe_ordinal_base.py
               ${PROJECT_SOURCE_DIR}/tools/release/pe_checksum.py)
  set(code <OBJECT_DIR>/code.obj)
  string(JOIN " " lld ${KELMORA_LLD_LINK} -lldmingw /nologo /dll /nodefaultlib ${kelmora_arch_lld}
         /guard:cf /dynamicbase /nxcompat /timestamp:0 /opt:ref /section:.rsrc,R)
  string(REPLACE "-o <TARGET> -Wl,--out-implib,<TARGET_IMPLIB>"
         "-save-temps=obj -dumpdir <OBJECT_DIR>/ -o <OBJECT_DIR>/gnu-ld.dll" gnu_ld ${CMAKE_CXX_CREATE_SHARED_LIBRARY})
  set(CMAKE_CXX_CREATE_SHARED_LIBRARY "${gnu_ld}"
    "<CMAKE_CXX_COMPILER> -c <OBJECT_DIR>/ltrans0.ltrans.s -o ${code}"
    "${CMAKE_OBJCOPY} --set-section-flags '.rdata*=contents,alloc,load,readonly,data' ${code}"
    "${lld} \"/def:${def_file}\" /implib:<TARGET_IMPLIB> /out:<TARGET> ${code} \"@${rsp}\""
    "${Python3_EXECUTABLE} -S \"${PROJECT_SOURCE_DIR}/tools/release/pe_ordinal_base.py\" <TARGET>"
    "${Python3_EXECUTABLE} -S \"${PROJECT_SOURCE_DIR}/tools/release/pe_checksum.py\" <TARGET>"
    PARENT_SCOPE)
endfunction()
