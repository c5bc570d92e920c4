# The build's one code generator, codegen/kelmora_codegen: every file made from the export table
# comes from it, written at build time, and is written again when the table, the generator or a
# file the mode names changes.
#
#   kelmora_generate(OUT MODE [ARGUMENTS...] [DEPENDS FILES...])
#
# adds the rule that writes OUT (python3 -m kelmora_codegen MODE OUT ARGUMENTS...). A target
# that compiles or links OUT lists it among its sources, or depends on it, in the same directory.
# KELMORA_PYTHON (cmake/python.cmake) runs it with the package roots on PYTHONPATH.
file(GLOB_RECURSE KELMORA_CODEGEN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/codegen/*.py)
function(kelmora_generate out mode)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" DEPENDS)
  add_custom_command(OUTPUT ${out}
    COMMAND ${KELMORA_PYTHON} -m kelmora_codegen ${mode} ${out} ${arg_UNPARSED_ARGUMENTS}
    DEPENDS ${KELMORA_CODEGEN_SOURCES} ${PROJECT_SOURCE_DIR}/core/exports.tsv ${arg_DEPENDS}
    VERBATIM)
endfunction()
