# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<symbol> -P embed_text.cmake
# Writes a C++ file that holds the input file's text as the array NAME, so a
# program carries the file inside and needs no build step of its own.
file(READ ${INPUT} text)
string(FIND "${text}" ")embedded_text\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's end marker")
endif()
file(WRITE ${OUTPUT}.new "extern const char ${NAME}[];\nconst char ${NAME}[] = R\"embedded_text(${text})embedded_text\";\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
