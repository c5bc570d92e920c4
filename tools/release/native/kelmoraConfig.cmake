# find_package(kelmora CONFIG) for the native edition (x86-64 System V ELF): the imported targets
# kelmora::kelmora and kelmora::kelmora_exit, each with its shared library and the folder of
# kelmora.h (this folder).
if(WIN32 OR APPLE OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(kelmora_FOUND FALSE)
  set(kelmora_NOT_FOUND_MESSAGE "this is kelmora's native edition for x86-64 ELF platforms")
  return()
endif()
foreach(_kelmora_lib IN ITEMS kelmora kelmora_exit)
  if(NOT TARGET kelmora::${_kelmora_lib})
    add_library(kelmora::${_kelmora_lib} SHARED IMPORTED)
    set_target_properties(kelmora::${_kelmora_lib} PROPERTIES
      IMPORTED_LOCATION "${CMAKE_CURRENT_LIST_DIR}/lib${_kelmora_lib}.so"
      IMPORTED_SONAME "lib${_kelmora_lib}.so"
      INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}")
  endif()
endforeach()
unset(_kelmora_lib)
