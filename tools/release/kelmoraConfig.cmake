# find_package(kelmora CONFIG): the imported targets kelmora::kelmora and kelmora::kelmora_exit,
# each with its DLL, its import library and the folder of kelmora.h (this folder).
if(CMAKE_C_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC" OR MSVC)
  set(_kelmora_implib "@NAME@.lib")
else()
  set(_kelmora_implib "lib@NAME@.dll.a")
endif()
foreach(_kelmora_dll IN ITEMS kelmora kelmora_exit)
  if(NOT TARGET kelmora::${_kelmora_dll})
    add_library(kelmora::${_kelmora_dll} SHARED IMPORTED)
    string(REPLACE "@NAME@" "${_kelmora_dll}" _kelmora_lib "${_kelmora_implib}")
    set_target_properties(kelmora::${_kelmora_dll} PROPERTIES
      IMPORTED_LOCATION "${CMAKE_CURRENT_LIST_DIR}/${_kelmora_dll}.dll"
      IMPORTED_IMPLIB "${CMAKE_CURRENT_LIST_DIR}/${_kelmora_lib}"
      INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}")
  endif()
endforeach()
unset(_kelmora_dll)
unset(_kelmora_lib)
unset(_kelmora_implib)
