# The export wrappers of one library, generated from the export table: each function the library
# serves becomes one definition, in table order (an alias row only adds a name to the
# module-definition file):
#
#   KELMORA_EXPORT <result> <name>(<the row's arguments>) { return <the core call>; }
#
# with the arguments that the core expression does not name left unnamed. The call follows from
# the row:
# - a function that rounds runs as guarded(Scratch{slot}, function, operands...);
# - one that does not round, of arguments alone with a double result, as unguarded(Scratch{slot},
#   function, operands...): its result goes back as a guarded one does;
# - anything else is returned directly: a core constant (the expression is one name), an int
#   decided on bits, or a function given a core constant or nothing, whose result is a constant
#   (the constant it is given is the boundary's copy in memory, in_memory::NAME).
# The slot is an argument the core expression does not name: the last double one that no row's
# expression names (sum_yy) where the row has one, else its last double one. The calling
# convention is the boundary's (KELMORA_EXPORT, kelmora/boundary.hpp), never the table's.
function(kelmora_export_wrappers library out)
  set(code "// The exports of ${library}, generated from core/exports.tsv by cmake/wrappers.cmake.\n")
  string(APPEND code "#include \"kelmora/arithmetic.hpp\"\n#include \"kelmora/boundary.hpp\"\n#include \"kelmora/in_memory.hpp\"\n")
  # The names that some row's expression reads.
  set(read "")
  foreach(id IN LISTS KELMORA_EXPORTS)
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" words "${KELMORA_EXPORT_${id}_CORE}")
    list(APPEND read ${words})
  endforeach()
  foreach(id IN LISTS KELMORA_EXPORTS)
    if(NOT id MATCHES "^${library}[.](.*)$" OR NOT CMAKE_MATCH_1 STREQUAL KELMORA_EXPORT_${id}_SERVES)
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    set(core "${KELMORA_EXPORT_${id}_CORE}")
    set(arguments ${KELMORA_EXPORT_${id}_ARGUMENTS})
    set(names ${arguments})
    list(TRANSFORM names REPLACE "^[a-z]+ " "")
    set(used "")
    set(operands "")
    set(constants OFF)
    if(core MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      set(body "kelmora::${core}")
    elseif(core MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[(](.*)[)]$")
      set(function kelmora::${CMAKE_MATCH_1})
      string(REPLACE ", " ";" used "${CMAKE_MATCH_2}")
      foreach(operand IN LISTS used)
        if(operand IN_LIST names)
          list(APPEND operands ${operand})
        else()
          set(constants ON)
        endif()
      endforeach()
      if(constants OR NOT operands OR (NOT KELMORA_EXPORT_${id}_ROUNDS AND KELMORA_EXPORT_${id}_RESULT STREQUAL int))
        list(TRANSFORM used REPLACE "^(k[A-Za-z0-9_]*)$" "kelmora::boundary::in_memory::\\1"
             OUTPUT_VARIABLE body)
        list(JOIN body ", " body)
        set(body "${function}(${body})")
      else()
        set(slot "")
        set(slot_never_read "")
        foreach(n IN LISTS names)
          if(NOT n IN_LIST used AND "double ${n}" IN_LIST arguments)
            set(slot ${n})
            if(NOT n IN_LIST read)
              set(slot_never_read ${n})
            endif()
          endif()
        endforeach()
        if(slot_never_read)
          set(slot ${slot_never_read})
        endif()
        if(NOT slot)
          message(FATAL_ERROR "core/exports.tsv: ${id} has no double argument left for the boundary's scratch slot")
        endif()
        list(APPEND used ${slot})
        set(guard unguarded)
        if(KELMORA_EXPORT_${id}_ROUNDS)
          set(guard guarded)
        endif()
        list(JOIN operands ", " operands)
        set(body "kelmora::boundary::${guard}(kelmora::boundary::Scratch{${slot}}, ${function}, ${operands})")
      endif()
    else()
      message(FATAL_ERROR "core/exports.tsv: ${id}: the core column is neither a constant nor a call: ${core}")
    endif()
    set(parameters "")
    foreach(arg IN LISTS arguments)
      string(REGEX MATCH "^([a-z]+) (.*)$" _ "${arg}")
      if(CMAKE_MATCH_2 IN_LIST used)
        list(APPEND parameters "${arg}")
      else()
        list(APPEND parameters "${CMAKE_MATCH_1} /*${CMAKE_MATCH_2}*/")
      endif()
    endforeach()
    list(JOIN parameters ", " parameters)
    string(APPEND code "\nKELMORA_EXPORT ${KELMORA_EXPORT_${id}_RESULT} ${name}(${parameters}) {\n  return ${body};\n}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT "${code}")
endfunction()
