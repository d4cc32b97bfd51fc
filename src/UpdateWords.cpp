/*
 * Turns a Trouble into the sentence a front end shows, with fileTrouble wording the file's own
 * problems and leaving device failures to deviceTrouble behind the file's label.
 */
#include "UpdateWords.h"

namespace UpdateWords
{

juce::String deviceTrouble (const UpdateEngine::Trouble& trouble, const juce::String& advice)
{
    using Kind = UpdateEngine::Trouble::Kind;
    switch (trouble.kind)
    {
        case Kind::gone:
        // The advice follows a full stop, so callers pass a whole sentence.
        case Kind::noAnswer: return "the device stopped answering. " + advice;
        case Kind::refused:
            // Status 5 during "verifying" reads "the device reported error 5 while verifying.";
            // the advice is not used here.
            return "the device reported error " + juce::String (trouble.status) + " while " + trouble.activity + ".";
        default: return {};
    }
}

juce::String fileTrouble (const NoxZip::ArchivedFile& file, const UpdateEngine::Trouble& trouble,
                          const juce::String& advice)
{
    using Kind = UpdateEngine::Trouble::Kind;
    switch (trouble.kind)
    {
        case Kind::none: return {};
        case Kind::blockSize:
            return "The device reports a data block of " + juce::String (trouble.fragmentWords)
                   + " words and can not be programmed with it";
        case Kind::unreadable: return "Can not access source data";
        case Kind::damaged: return "Error decompressing block";
        case Kind::cancelled: return UpdateEngine::fileLabel (file) + ": programming was cancelled.";
        case Kind::refused:
        case Kind::gone:
        // Just these three kinds reach the final return, and deviceTrouble has words for each; a
        // new Kind without its own case would end there as a label followed by nothing.
        case Kind::noAnswer: break;
    }
    return UpdateEngine::fileLabel (file) + ": " + deviceTrouble (trouble, advice);
}

} // namespace UpdateWords
