#pragma once

// Where the macOS program finds what it carries: the update archive and the
// branding zip lie in the application bundle's Contents/Resources; the archive
// may instead lie beside the bundle as a loose file. Plain path rules on a
// given bundle location, so that they are the same on every platform and can
// be tried out anywhere.

#include <juce_core/juce_core.h>

namespace MacBundle
{

// <bundle>/Contents/Resources/Archive
juce::File embeddedArchive (const juce::File& bundle);
// Beside the bundle: the bundle's name without its extension, then ".vz".
juce::File looseArchive (const juce::File& bundle);
// <bundle>/Contents/Resources/VireoUpdater.rsc
juce::File brandingZip (const juce::File& bundle);

// The archive file to open: the embedded one when it exists as a file (it then
// wins, even if it turns out to be damaged), else the loose one when it exists
// as a file. False when neither does. searched is the loose file's path, for
// telling the user what was looked for.
bool findArchive (const juce::File& bundle, juce::File& archive, juce::File& searched);

// True when file lies in a copy that App Translocation made: macOS runs a
// downloaded, quarantined app from a randomised read-only path
// (.../AppTranslocation/<UUID>/d/<name>.app) that holds the bundle alone, so
// a loose archive beside the original bundle is not beside this one.
bool isTranslocated (const juce::File& file);

} // namespace MacBundle
