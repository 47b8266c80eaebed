#pragma once
#include <string>
#include <string_view>

namespace connection {

// Removes terminal escape sequences: CSI (ESC "[" ... final byte 0x40-0x7E), OSC (ESC "]"
// ... BEL or ESC "\") and two-byte ESC sequences. An unterminated CSI or OSC drops the rest;
// a lone ESC at the very end is kept, as are all other control bytes.
std::string stripAnsi(std::string_view text);

}  // namespace connection
