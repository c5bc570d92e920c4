# KELMORA_PYTHON: the command that runs a tool's Python script or module (-m) in the build, with
# PYTHONPATH set to the package roots that pyproject.toml lists (scripts/pythonpath.py).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/pythonpath.py
                OUTPUT_VARIABLE kelmora_python_roots COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/pyproject.toml
             ${PROJECT_SOURCE_DIR}/scripts/pythonpath.py)
# A build runs it a few dozen times: through env, which starts in a fraction of the time
# `cmake -E env` takes, and with -S, since the build's scripts use the standard library alone and
# nothing of site-packages, whose set-up is much of the interpreter's start (docs/developer.md).
find_program(KELMORA_ENV env REQUIRED)
set(KELMORA_PYTHON ${KELMORA_ENV} PYTHONPATH=${kelmora_python_roots} ${Python3_EXECUTABLE} -S)
