# The export table, core/exports.tsv, read once for every CMake file of the build. Afterwards
# KELMORA_EXPORTS lists its rows as LIBRARY.NAME, in table order, and for each row
# KELMORA_EXPORT_<LIBRARY>.<NAME>_<COLUMN> holds a column: ARGUMENTS (a list of "type name"),
# RESULT, SERVES, KIND, ROUNDS (yes or no) and CORE (an alias row's CORE is its function's), and
# BYTES what its arguments take on a win32 stack (a double 8, an int 4): what a stdcall callee removes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/core/exports.tsv)
file(STRINGS ${PROJECT_SOURCE_DIR}/core/exports.tsv kelmora_rows REGEX "^[^#]")
set(KELMORA_EXPORTS "")
foreach(kelmora_row IN LISTS kelmora_rows)
  # Only the columns before the last (free text) are split.
  string(REGEX MATCH "^([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)\t(yes|no)\t([^\t]*)\t"
         kelmora_m "${kelmora_row}")
  if(NOT kelmora_m)
    message(FATAL_ERROR "core/exports.tsv: not a row of 9 columns: ${kelmora_row}")
  endif()
  set(kelmora_id ${CMAKE_MATCH_1}.${CMAKE_MATCH_2})
  list(APPEND KELMORA_EXPORTS ${kelmora_id})
  string(REPLACE ", " ";" KELMORA_EXPORT_${kelmora_id}_ARGUMENTS "${CMAKE_MATCH_3}")
  set(KELMORA_EXPORT_${kelmora_id}_RESULT ${CMAKE_MATCH_4})
  set(KELMORA_EXPORT_${kelmora_id}_SERVES ${CMAKE_MATCH_5})
  set(KELMORA_EXPORT_${kelmora_id}_KIND "${CMAKE_MATCH_6}")
  set(KELMORA_EXPORT_${kelmora_id}_ROUNDS ${CMAKE_MATCH_7})
  set(KELMORA_EXPORT_${kelmora_id}_CORE "${CMAKE_MATCH_8}")
  if(CMAKE_MATCH_8 STREQUAL "-")
    set(KELMORA_EXPORT_${kelmora_id}_CORE "${KELMORA_EXPORT_${CMAKE_MATCH_1}.${CMAKE_MATCH_5}_CORE}")
  endif()
  string(REGEX MATCHALL "double " kelmora_m "${CMAKE_MATCH_3}")
  list(LENGTH kelmora_m kelmora_doubles)
  string(REGEX MATCHALL "int " kelmora_m "${CMAKE_MATCH_3}")
  list(LENGTH kelmora_m kelmora_ints)
  math(EXPR KELMORA_EXPORT_${kelmora_id}_BYTES "8 * ${kelmora_doubles} + 4 * ${kelmora_ints}")
endforeach()
unset(kelmora_rows)
unset(kelmora_row)
unset(kelmora_m)
unset(kelmora_id)
unset(kelmora_doubles)
unset(kelmora_ints)
