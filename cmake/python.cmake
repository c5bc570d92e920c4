# KELMORA_PYTHON: the command that runs a tool's Python script or module (-m) in the build, with
# PYTHONPATH set to the package roots that pyproject.toml lists (scripts/pythonpath.py).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/pythonpath.py
                OUTPUT_VARIABLE kelmora_python_roots COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/pyproject.toml
             ${PROJECT_SOURCE_DIR}/scripts/pythonpath.py)
set(KELMORA_PYTHON ${CMAKE_COMMAND} -E env PYTHONPATH=${kelmora_python_roots} ${Python3_EXECUTABLE})
