# cmake -DIN=file -DOUT=file.cpp -DNAME=function -P embed.cmake
# Writes a C++ source whose function velkor::NAME() returns the bytes of IN.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.
#include \"velkor/window/wordmark.h\"

namespace velkor {
namespace {
alignas(8) constexpr uint8_t kBytes[${size}] = {
${bytes}};
}  // namespace
std::span<const uint8_t> ${NAME}() { return kBytes; }
}  // namespace velkor
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
