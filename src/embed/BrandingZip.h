#pragma once

// The branding zip a program carries: a standard zip whose entries are the
// window title, the welcome text and the success text. Reading it never
// allocates by what the zip declares: at most maxEntryBytes of an entry are
// read, into a buffer of that size.

#include <juce_core/juce_core.h>

#include <vector>

namespace BrandingZip
{

// The most bytes of one entry that are read. The texts are a title and two
// short sentences (the shipped ones take less than a hundred bytes each); an
// entry that declares more, or holds more than it declares, is no text of a
// release and is passed over as an unreadable entry is, so the program keeps
// the texts it would have without it.
constexpr int maxEntryBytes = 64 * 1024;

struct Entry
{
    juce::String name;
    juce::String text; // UTF-8 up to the first NUL byte
};

// The entries of the zip in directory order, each with its text. Entries that
// cannot be opened or read, empty ones and ones larger than maxEntryBytes are
// left out; a stream that is no zip gives none.
std::vector<Entry> readEntries (juce::InputStream& zip);

} // namespace BrandingZip
