# Writes the bytes of INPUT into OUTPUT as the definition of qm::http::public_roots().
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
# 32 bytes per line keeps the generated source readable in a debugger.
string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include \"net/public_roots.hpp\"

namespace qm::http {
namespace {
const unsigned char kRoots[] = {
${bytes}};
}  // namespace

ByteView public_roots() { return {kRoots, sizeof kRoots}; }

}  // namespace qm::http
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
