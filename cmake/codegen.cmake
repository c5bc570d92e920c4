# The build's one code generator, codegen/kelmora_codegen: every file made from the export table
# comes from it, written at build time, and is written again when the table, the generator or a
# file the mode names changes.
#
#   kelmora_generate(OUT MODE [ARGUMENTS...] [DEPENDS FILES...])
#
# adds OUT to the directory's one generating rule (python3 -m kelmora_codegen MODE OUT ARGUMENTS...
# + MODE OUT ...), which is added once the directory's CMakeLists.txt has been read: one process
# writes all of them, where one each cost a Python start each. A target that compiles or links
# OUT lists it among its sources, or depends on it, in the same directory. KELMORA_PYTHON
# (cmake/python.cmake) runs it with the package roots on PYTHONPATH.
file(GLOB_RECURSE KELMORA_CODEGEN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/codegen/*.py
     ${PROJECT_SOURCE_DIR}/model/*.py)
function(kelmora_generate out mode)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" DEPENDS)
  get_directory_property(outputs KELMORA_CODEGEN_OUTPUTS)
  if(NOT outputs)
    cmake_language(DEFER CALL kelmora_add_generating_rule)
  endif()
  set_property(DIRECTORY APPEND PROPERTY KELMORA_CODEGEN_OUTPUTS ${out})
  set_property(DIRECTORY APPEND PROPERTY KELMORA_CODEGEN_JOBS + ${mode} ${out} ${arg_UNPARSED_ARGUMENTS})
  set_property(DIRECTORY APPEND PROPERTY KELMORA_CODEGEN_DEPENDS ${arg_DEPENDS})
endfunction()

function(kelmora_add_generating_rule)
  get_directory_property(outputs KELMORA_CODEGEN_OUTPUTS)
  get_directory_property(jobs KELMORA_CODEGEN_JOBS)
  get_directory_property(depends KELMORA_CODEGEN_DEPENDS)
  list(POP_FRONT jobs)  # the + before the first
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${KELMORA_PYTHON} -m kelmora_codegen ${jobs}
    DEPENDS ${KELMORA_CODEGEN_SOURCES} ${PROJECT_SOURCE_DIR}/core/exports.tsv ${depends}
    VERBATIM)
endfunction()
