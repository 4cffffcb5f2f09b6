# The libraries the core links, as imported targets, for the Linux build (Debian's
# packages), for the Windows cross build with MinGW-w64 (the prefix of
# scripts/build-windows-deps, given as CMAKE_PREFIX_PATH) and for an MSVC build (vcpkg's
# packages, see vcpkg.json and CMakePresets.json). Whatever the source, the core links
# kx_tesseract, kx_mupdf and kx_xlsxwriter.
find_package(Threads REQUIRED)
add_library(kx_tesseract INTERFACE)
add_library(kx_mupdf INTERFACE)
add_library(kx_xlsxwriter INTERFACE)
# Snowball's stemmers ship no CMake or pkg-config file on Debian: the header and the
# static archive (so the program needs no stemmer library at run time).
find_path(KX_STEMMER_INCLUDE libstemmer.h REQUIRED)
find_library(KX_STEMMER_LIB NAMES libstemmer.a stemmer REQUIRED)
add_library(kx_stemmer INTERFACE)
target_include_directories(kx_stemmer SYSTEM INTERFACE ${KX_STEMMER_INCLUDE})
target_link_libraries(kx_stemmer INTERFACE ${KX_STEMMER_LIB})

if(MSVC)
  # vcpkg installs CMake packages for all of them; no pkg-config is needed.
  find_package(nlohmann_json CONFIG REQUIRED)
  find_package(fmt CONFIG REQUIRED)
  find_package(CLI11 CONFIG REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(ICU REQUIRED COMPONENTS uc i18n data)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(OpenMP REQUIRED)
  find_package(Tesseract CONFIG REQUIRED)
  find_package(unofficial-libmupdf CONFIG REQUIRED)
  find_package(unofficial-xlsxwriter CONFIG REQUIRED)
  target_link_libraries(kx_tesseract INTERFACE Tesseract::libtesseract)
  target_link_libraries(kx_mupdf INTERFACE unofficial::libmupdf::libmupdf)
  target_link_libraries(kx_xlsxwriter INTERFACE unofficial::xlsxwriter::xlsxwriter)
  return()
endif()

find_package(PkgConfig REQUIRED)

if(WIN32)
  # Only the Windows prefix's .pc files: a host one must never stand in for a missing one.
  list(GET CMAKE_PREFIX_PATH 0 KX_WIN_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${KX_WIN_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(OPENSSL_USE_STATIC_LIBS ON)

  # JSON, fmt and the command-line parser come from Debian's headers, which serve every
  # target; the host's include folder must not be searched as a whole, so only these
  # three are copied beside the build. fmt's compiled part is built once from them.
  set(KX_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
  foreach(dir nlohmann fmt CLI)
    file(COPY /usr/include/${dir} DESTINATION ${KX_HOST_HEADERS})
  endforeach()
  add_library(kx_json INTERFACE)
  target_include_directories(kx_json SYSTEM INTERFACE ${KX_HOST_HEADERS})
  add_library(nlohmann_json::nlohmann_json ALIAS kx_json)
  add_library(kx_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_once.cpp)
  target_include_directories(kx_fmt SYSTEM PUBLIC ${KX_HOST_HEADERS})
  add_library(fmt::fmt ALIAS kx_fmt)
  add_library(kx_cli11 INTERFACE)
  target_include_directories(kx_cli11 SYSTEM INTERFACE ${KX_HOST_HEADERS})
  add_library(CLI11::CLI11 ALIAS kx_cli11)
else()
  find_package(nlohmann_json REQUIRED)
  find_package(fmt REQUIRED)
  find_package(CLI11 REQUIRED)
endif()

find_package(SQLite3 REQUIRED)
if(WIN32)
  find_package(ICU REQUIRED COMPONENTS uc i18n data)
  # Static archives: the linker must be told that i18n needs uc and uc needs the data.
  set_property(TARGET ICU::i18n APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::data)
else()
  find_package(ICU REQUIRED COMPONENTS uc i18n)
endif()
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(OpenMP REQUIRED)
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)
# The page helpers' system-call filter (Linux).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  pkg_check_modules(KX_SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
endif()
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2 harfbuzz)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
target_link_libraries(kx_tesseract INTERFACE PkgConfig::TESSERACT)
target_link_libraries(kx_xlsxwriter INTERFACE PkgConfig::XLSXWRITER)
# The team index on PostgreSQL. The Windows prefix of scripts/build-windows-deps always
# carries libpq (with its TLS and Windows libraries in libpq.pc), so a Windows build
# without it is a broken prefix; on Linux it is built where libpq is found, and without
# it the program keeps its SQLite index and says so when the settings ask for PostgreSQL.
if(WIN32)
  pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
else()
  pkg_check_modules(LIBPQ QUIET IMPORTED_TARGET libpq)
endif()

if(WIN32)
  pkg_check_modules(MUPDF REQUIRED IMPORTED_TARGET mupdf)
  target_link_libraries(kx_mupdf INTERFACE PkgConfig::MUPDF)
else()
  # Debian ships MuPDF as static archives whose .pc file names neither the third-party
  # archive nor the system libraries that one links against.
  find_library(KX_MUPDF_LIB NAMES libmupdf.a REQUIRED)
  find_library(KX_MUPDF_THIRD_LIB NAMES libmupdf-third.a REQUIRED)
  add_library(kx::mupdf STATIC IMPORTED)
  set_target_properties(kx::mupdf PROPERTIES IMPORTED_LOCATION ${KX_MUPDF_LIB})
  add_library(kx::mupdf_third STATIC IMPORTED)
  set_target_properties(kx::mupdf_third PROPERTIES IMPORTED_LOCATION ${KX_MUPDF_THIRD_LIB})
  target_link_libraries(kx_mupdf INTERFACE kx::mupdf kx::mupdf_third
    mujs gumbo openjp2 jbig2dec jpeg z m PkgConfig::FREETYPE)
endif()
