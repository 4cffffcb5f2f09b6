# Included after every project() by the MinGW toolchain file. Windows programs link with
# -static, so find_library must take static archives only, never a DLL's import library:
# an .exe that needs a DLL Wine cannot find exits with code 53 and no message.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
