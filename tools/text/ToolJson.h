#pragma once

// The tools' own JSON writer (vireo-flash's events, vireo-pack's listing).
// Every line it makes is JSON as the standard defines it, whatever the texts hold: a device's names and an
// archive's comments may carry any byte, and a control character inside a
// string is written as \u00XX (a strict reader refuses both the raw character
// and escapes such as \a). Numbers that are not finite are written as null.

#include <juce_core/juce_core.h>

#include <string>

namespace ToolJson
{
// A string as a quoted JSON string, in UTF-8.
std::string quoted (const juce::String& text);

// A value: void as null, booleans, whole numbers, finite doubles, strings,
// arrays and objects; anything else as null.
std::string value (const juce::var& v);

// One event: "event" first, then "device" when there is one, then the fields in
// their order, on one line ({"event": "file", "device": "001:004", ...}).
std::string event (const juce::String& name, const juce::String& device, const juce::NamedValueSet& fields);
} // namespace ToolJson
