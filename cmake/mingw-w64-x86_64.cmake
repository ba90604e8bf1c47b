# Windows x86-64 with Debian's MinGW-w64 (the POSIX-threads flavour, for std::thread).
# ZARN_WINDOWS_DEPS is the prefix scripts/setup-windows.sh built the libraries into.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(ZARN_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZARN_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZARN_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZARN_MINGW}-windres)

if(NOT ZARN_WINDOWS_DEPS AND DEFINED ENV{ZARN_WINDOWS_DEPS})
  set(ZARN_WINDOWS_DEPS $ENV{ZARN_WINDOWS_DEPS})
endif()
if(NOT ZARN_WINDOWS_DEPS)
  message(FATAL_ERROR "ZARN_WINDOWS_DEPS is not set: run scripts/setup-windows.sh and pass the prefix it prints")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZARN_WINDOWS_DEPS)

# Only the prefix and the toolchain's own folder are searched, never the machine's libraries.
set(CMAKE_FIND_ROOT_PATH ${ZARN_WINDOWS_DEPS} /usr/${ZARN_MINGW})
set(CMAKE_PREFIX_PATH ${ZARN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${ZARN_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_LIBRARY /usr/${ZARN_MINGW}/lib/libz.a)
set(ZLIB_INCLUDE_DIR /usr/${ZARN_MINGW}/include)

# Static programs: no MinGW runtime DLLs to ship or to find under Wine. Windows 10 APIs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DNOMINMAX -DWIN32_LEAN_AND_MEAN -DCURL_STATICLIB -DLIBARCHIVE_STATIC -DLIBSSH_STATIC")
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# Tests run (and are listed) under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-exec.sh)
