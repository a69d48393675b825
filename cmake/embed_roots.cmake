# The public root authorities built into the program: Debian's Mozilla set, one PEM file per root
# as the ca-certificates package installs it under /usr/share/ca-certificates/mozilla. The system
# store (/etc/ssl/certs and its bundle) is never read: update-ca-certificates merges into it the
# roots that the build machine's administrator added (/usr/local/share/ca-certificates, other
# folders named in /etc/ca-certificates.conf), and every installed copy would trust those. What
# the administrator deselected there stays in, for the same reason: the package's roots do not
# depend on the machine that built it.
#
# Included, it defines qm_public_root_files(). Run as a script, it embeds them:
#   cmake -DSYSTEM_ROOT=<root of the file system> -DPEM=<bundle> -DOUTPUT=<source> -P embed_roots.cmake
# writes the certificates, in file name order, to PEM and the same bytes into OUTPUT as the
# definition of qm::http::public_roots().

# Where the Mozilla set lies under the root of a file system.
set(QM_PUBLIC_ROOTS_DIR usr/share/ca-certificates/mozilla)

# The files of the public roots under the file system at `system_root` ("" for "/"), sorted;
# none stops the build.
function(qm_public_root_files system_root out)
  file(GLOB files LIST_DIRECTORIES false "${system_root}/${QM_PUBLIC_ROOTS_DIR}/*.crt")
  if(NOT files)
    message(FATAL_ERROR "no public root authorities in ${system_root}/${QM_PUBLIC_ROOTS_DIR}: "
                        "install Debian's ca-certificates package (scripts/setup does)")
  endif()
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

qm_public_root_files("${SYSTEM_ROOT}" files)
set(bundle "")
foreach(file IN LISTS files)
  file(READ "${file}" pem)
  string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" begin)
  if(begin EQUAL -1)
    message(FATAL_ERROR "${file} holds no PEM certificate")
  endif()
  string(APPEND bundle "${pem}")
  if(NOT bundle MATCHES "\n$")
    string(APPEND bundle "\n")
  endif()
endforeach()
file(WRITE "${PEM}.tmp" "${bundle}")
file(RENAME "${PEM}.tmp" "${PEM}")

file(READ "${PEM}" hex HEX)
# 32 bytes per line keeps the generated source readable in a debugger.
string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
list(LENGTH files count)
file(WRITE "${OUTPUT}.tmp"
"// Generated from the ${count} public root authorities of ${SYSTEM_ROOT}/${QM_PUBLIC_ROOTS_DIR}; do not edit.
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
