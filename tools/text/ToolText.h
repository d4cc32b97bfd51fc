#pragma once

// Text from a device or an archive as the tools print it: names and comments
// may carry any character, and a control character reaching a terminal as it
// is can move the cursor, change colours or ring the bell.

#include <juce_core/juce_core.h>

namespace ToolText
{
// C0 controls, DEL and the C1 controls.
bool isControl (juce::juce_wchar c);

// The text as one line a terminal shows as it is: every control character
// (line breaks too) becomes "?".
juce::String oneLine (const juce::String& text);
} // namespace ToolText
