// The maker's wordmark: a 267 x 64 8-bit RGBA PNG, white lettering on transparent, built into
// the executable from assets/wordmark.png (tools/wordmark/render.py draws it).
#pragma once

#include <cstdint>
#include <span>

namespace velkor {

// The PNG file's bytes; static storage, any thread.
std::span<const uint8_t> wordmarkPng();

}  // namespace velkor
