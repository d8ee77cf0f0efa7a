# Turns a text file into one C++ raw string literal, so the program carries the file as a constant.
# Usage: cmake -DIN=<text file> -DOUT=<.inc file> -P embed_text.cmake
file(READ "${IN}" text)
string(FIND "${text}" ")zztext\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string delimiter")
endif()
file(WRITE "${OUT}.new" "R\"zztext(${text})zztext\"\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
