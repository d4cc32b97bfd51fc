/*
 * Makes text printable on one line by replacing control characters one for one.
 */
#include "ToolText.h"

bool ToolText::isControl (juce::juce_wchar c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

juce::String ToolText::oneLine (const juce::String& text)
{
    juce::String result;
    // Enough for the result, as "?" takes no more bytes than the character it replaces.
    result.preallocateBytes (text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        result += juce::String::charToString (isControl (c) ? (juce::juce_wchar) '?' : c);
    }
    return result;
}
