# KELMORA_PYTHON: the command that runs a tool's Python script or module (-m) in the build, with
# PYTHONPATH set to the package roots that pyproject.toml lists (its pytest pythonpath).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c [[
import sys, tomllib
with open(sys.argv[1] + "/pyproject.toml", "rb") as f:
    roots = tomllib.load(f)["tool"]["pytest"]["ini_options"]["pythonpath"]
print(":".join(f"{sys.argv[1]}/{r}" for r in roots), end="")
]] ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE kelmora_python_roots COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/pyproject.toml)
set(KELMORA_PYTHON ${CMAKE_COMMAND} -E env PYTHONPATH=${kelmora_python_roots} ${Python3_EXECUTABLE})
