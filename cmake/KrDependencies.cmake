# System libraries (Debian packages) and Arrow/Parquet from the pyarrow wheel.
find_package(Threads REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(TBB REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(pugixml REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KR_LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(KR_ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(KR_DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(KR_YAML REQUIRED IMPORTED_TARGET yaml-0.1)
# Autocorrelations of the sampling diagnostics.
pkg_check_modules(KR_FFTW REQUIRED IMPORTED_TARGET fftw3)
pkg_check_modules(KR_CAIRO REQUIRED IMPORTED_TARGET cairo cairo-ft cairo-pdf cairo-png)
pkg_check_modules(KR_FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(KR_HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz harfbuzz-subset)
find_path(KR_BOOST_MATH_INCLUDE boost/math/distributions/normal.hpp REQUIRED)

add_library(kr_deps_common INTERFACE)
target_include_directories(kr_deps_common SYSTEM INTERFACE ${KR_BOOST_MATH_INCLUDE})
# Boost.Math reports every error by a value the caller can check, whatever policy a call site
# names: the defaults are what Boost uses where it passes a plain policy<> internally (its root
# finders do), and the release flags keep assertions on, so Boost's own asserts are off.
target_compile_definitions(kr_deps_common INTERFACE
  BOOST_MATH_DOMAIN_ERROR_POLICY=errno_on_error BOOST_MATH_POLE_ERROR_POLICY=errno_on_error
  BOOST_MATH_OVERFLOW_ERROR_POLICY=errno_on_error BOOST_MATH_EVALUATION_ERROR_POLICY=errno_on_error
  BOOST_MATH_ROUNDING_ERROR_POLICY=errno_on_error BOOST_DISABLE_ASSERTS)
target_link_libraries(kr_deps_common INTERFACE Eigen3::Eigen Threads::Threads)

# Stiff ODEs: SUNDIALS CVODE (Adams and BDF) with the serial vector, the dense matrix and
# linear solver, and the fixed-point nonlinear solver.
find_path(KR_SUNDIALS_INCLUDE cvode/cvode.h REQUIRED)
set(KR_SUNDIALS_LIBS)
foreach(_lib cvode nvecserial sunmatrixdense sunlinsoldense sunnonlinsolfixedpoint)
  find_library(KR_SUNDIALS_${_lib} sundials_${_lib} REQUIRED)
  list(APPEND KR_SUNDIALS_LIBS ${KR_SUNDIALS_${_lib}})
endforeach()
add_library(kr_deps_sundials INTERFACE)
target_include_directories(kr_deps_sundials SYSTEM INTERFACE ${KR_SUNDIALS_INCLUDE})
target_link_libraries(kr_deps_sundials INTERFACE ${KR_SUNDIALS_LIBS})

add_library(kr_deps_compression INTERFACE)
target_link_libraries(kr_deps_compression INTERFACE ZLIB::ZLIB LibLZMA::LibLZMA PkgConfig::KR_LZ4 PkgConfig::KR_ZSTD
  PkgConfig::KR_DEFLATE)

add_library(kr_deps_formats INTERFACE)
target_link_libraries(kr_deps_formats INTERFACE nlohmann_json::nlohmann_json pugixml::pugixml
  PkgConfig::KR_YAML OpenSSL::Crypto)

# Plot output: cairo draws PNG and PDF, FreeType reads the embedded faces, HarfBuzz
# shapes the texts drawn and cuts the faces embedded in SVG down to the glyphs used.
add_library(kr_deps_render INTERFACE)
target_link_libraries(kr_deps_render INTERFACE PkgConfig::KR_CAIRO PkgConfig::KR_FREETYPE PkgConfig::KR_HARFBUZZ
  PkgConfig::KR_YAML pugixml::pugixml OpenSSL::Crypto ZLIB::ZLIB PkgConfig::KR_DEFLATE)

# Arrow C++ and Parquet come from the pyarrow wheel: its headers, its versioned
# shared libraries, and a run path to the pyarrow folder.
find_package(Python 3.9 REQUIRED COMPONENTS Interpreter Development.Module)
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import pyarrow, glob, os; d = pyarrow.get_library_dirs()[0]; print(pyarrow.get_include()); print(d); print(sorted(glob.glob(os.path.join(d, 'libarrow.so.*')))[0]); print(sorted(glob.glob(os.path.join(d, 'libparquet.so.*')))[0])"
  OUTPUT_VARIABLE _pa_out RESULT_VARIABLE _pa_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is required to build korvalis (Arrow C++ and Parquet come from its wheel)")
endif()
string(REPLACE "\n" ";" _pa_lines "${_pa_out}")
list(GET _pa_lines 0 KR_ARROW_INCLUDE)
list(GET _pa_lines 1 KR_ARROW_LIBDIR)
list(GET _pa_lines 2 KR_ARROW_LIB)
list(GET _pa_lines 3 KR_PARQUET_LIB)
message(STATUS "Arrow from pyarrow: ${KR_ARROW_LIB}")
add_library(kr_arrow INTERFACE)
target_include_directories(kr_arrow SYSTEM INTERFACE "${KR_ARROW_INCLUDE}")
target_link_libraries(kr_arrow INTERFACE "${KR_PARQUET_LIB}" "${KR_ARROW_LIB}")
set(CMAKE_BUILD_RPATH "${KR_ARROW_LIBDIR}")
