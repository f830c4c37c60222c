# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=ns -DNAME=kName -P EmbedText.cmake
# Writes a source file defining `const std::string_view ns::kName` that holds
# INPUT's text, so that a data file is built into the binary it configures.
file(READ "${INPUT}" text)
set(delimiter "embedded")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter ')${delimiter}\"'")
endif()
file(WRITE "${OUTPUT}"
"// Generated at build time from ${INPUT}; edit that file, not this one.
#include <string_view>

namespace ${NAMESPACE} {
extern const std::string_view ${NAME};
const std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";
} // namespace ${NAMESPACE}
")
