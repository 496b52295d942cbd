# Writes INPUT as a raw string literal behind `std::string_view NAMESPACE::FUNCTION()`.
file(READ ${INPUT} content)
string(FIND "${content}" ")quellix\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
file(WRITE ${OUTPUT} "#include <string_view>\nnamespace ${NAMESPACE} {\nstd::string_view ${FUNCTION}() {\n    static constexpr char text[] = R\"quellix(${content})quellix\";\n    return {text, sizeof(text) - 1};\n}\n}  // namespace ${NAMESPACE}\n")
