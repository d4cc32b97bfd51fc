#pragma once

// Text read from bytes of a file: UTF-8 up to the first NUL byte, never read
// beyond the bytes given. JUCE's decoder takes the continuation bytes that a
// lead byte announces and stops only at one that is none, also past the end it
// was given, so the text is decoded from a copy that ends with a NUL: a name or
// text that ends inside a character then stops there.

#include <juce_core/juce_core.h>

#include <cstring>
#include <string>

namespace Utf8Bytes
{
inline juce::String textUpToNul (const char* bytes, size_t size)
{
    const std::string text (bytes, strnlen (bytes, size));
    return juce::String::fromUTF8 (text.c_str(), (int) text.size());
}
} // namespace Utf8Bytes
