// Byte strings of the tests: one concatenation helper for building frames,
// payloads and streams out of their parts, and the bytes of a text. The
// frame builders themselves (fake::frame, fake::sealed_frame) are in
// fake_platform.h.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace fake {

using Bytes = std::vector<uint8_t>;

// The parts one after another.
inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The bytes of a text, without its terminating zero.
inline Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

}  // namespace fake
