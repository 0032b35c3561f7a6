# Third-party dependencies (Debian packages; ONNX Runtime from the Python environment).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(kissfft CONFIG REQUIRED COMPONENTS SHARED float)
find_package(tomlplusplus REQUIRED)
find_package(PkgConfig REQUIRED)

# The Python interpreter of the environment the package is built for. Its onnxruntime package
# supplies the shared library the tests run against, and the onnx package the model schema.
if(NOT CORVANE_PYTHON)
  if(DEFINED ENV{CORVANE_PYTHON})
    set(CORVANE_PYTHON $ENV{CORVANE_PYTHON})
  elseif(Python_EXECUTABLE)
    set(CORVANE_PYTHON ${Python_EXECUTABLE})
  else()
    find_program(CORVANE_PYTHON NAMES python3 python REQUIRED)
  endif()
endif()
set(CORVANE_PYTHON ${CORVANE_PYTHON} CACHE FILEPATH "Python interpreter with onnxruntime and onnx installed")

if(NOT CORVANE_ORT_LIBRARY)
  execute_process(
    COMMAND ${CORVANE_PYTHON} -c "import glob, os, onnxruntime; d = os.path.join(os.path.dirname(onnxruntime.__file__), 'capi'); print(sorted(glob.glob(os.path.join(d, 'libonnxruntime.so*')))[0])"
    OUTPUT_VARIABLE _ort_lib OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _ort_rc ERROR_QUIET)
  if(_ort_rc EQUAL 0 AND EXISTS "${_ort_lib}")
    set(CORVANE_ORT_LIBRARY ${_ort_lib} CACHE FILEPATH "ONNX Runtime shared library used by the C++ tests")
  else()
    message(WARNING "onnxruntime not found for ${CORVANE_PYTHON}; C++ tests that need it will be skipped")
  endif()
endif()
