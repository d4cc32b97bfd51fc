// The range check: every file needs a range of its target type that starts at its
// address and is long enough; the files are then put into range order.

#include "DialogTestSupport.h"

using namespace DialogTesting;

namespace
{
// The check has run by the time createDialog() returns, so a test hands check() its files and
// ranges and then reads the alert text, the Start button or zip.files.
class DialogRangeCheck : public DialogTest
{
protected:
    // An archive of stored files {name, comment, size, target, address}.
    struct File
    {
        std::string name;
        std::string comment;
        size_t size;
        uint16_t target;
        uint32_t address;
    };

    // A range is {start, end, target, name}, with start and end in units of 65536 words and the
    // end exclusive. The archive and the device must be in place before createDialog(), because
    // the tests read the outcome right after it.
    void check (const std::vector<File>& files, const std::vector<emu::RangeDescription>& ranges)
    {
        ArchiveBuilder builder (0x210);
        for (const auto& f : files)
        {
            auto entry = ArchiveEntrySpec::storedFile (f.name, Bytes (f.size, 0x5A)).withTarget (f.target, f.address);
            if (! f.comment.empty())
                entry.withComment (f.comment);
            builder.add (entry);
        }
        openArchive (builder);
        plug (makeDevice (32, ranges));
        createDialog();
    }

    // Joins the text of the recorded boxes into one list, so the number of boxes is lost; a test
    // that cares about it has to ask AlertRecorder itself.
    juce::StringArray incompatibleLines() const
    {
        juce::StringArray lines;
        for (const auto& box : AlertRecorder::boxes())
        {
            EXPECT_EQ (box.title, "Incompatible Device");
            EXPECT_EQ (box.icon, Alerts::Icon::warning);
            lines.addLines (box.text);
        }
        return lines;
    }

    juce::StringArray fileOrder() const
    {
        juce::StringArray names;
        for (uint32_t i = 0; i < zip.count; ++i)
            names.add (zip.files[i].name);
        return names;
    }
};
} // namespace

TEST_F (DialogRangeCheck, AddressOneWordOffHasNoRange)
{
    // The range starts at 0x00020000 and the file one word later, inside it: lying within a range
    // is not enough.
    check ({ { "sounds.bnk", "Sound bank", 64, 0x10, 0x00020001 } }, { { 0x0002, 0x0003, 0x10, "Sound" } });
    EXPECT_EQ (incompatibleLines(), juce::StringArray ("No valid Range for Sound bank (0010/00020001)"));
    EXPECT_FALSE (startButton().isEnabled());
}

TEST_F (DialogRangeCheck, TargetMustMatchToo)
{
    // 0x0040 gives the start 0x00400000, exactly the file's address, so target 6 against 4 is the
    // one mismatch.
    check ({ { "demo.dmo", "", 64, 0x06, 0x00400000 } }, { { 0x0040, 0x0048, 0x04, "Styles" } });
    EXPECT_EQ (incompatibleLines(), juce::StringArray ("No valid Range for demo.dmo (0006/00400000)"));
}

struct FitCase
{
    size_t size;
    bool fits;
};

// A case by its size, in the test's name and wherever GoogleTest prints it (it
// would print the struct's bytes, padding included).
std::string fitCaseName (const FitCase& c)
{
    return std::to_string (c.size) + (c.fits ? "BytesFit" : "BytesDoNotFit");
}

void PrintTo (const FitCase& c, std::ostream* out)
{
    *out << fitCaseName (c);
}

class DialogRangeFit : public DialogRangeCheck, public ::testing::WithParamInterface<FitCase>
{
};

// A range of exactly 65536 words; an odd file needs its last word too.
TEST_P (DialogRangeFit, FileMustFitWithItsPaddedLastWord)
{
    // 65536 words are 131072 bytes. A file of 131071 bytes is padded to 131072 and just fits;
    // 131073 become 131074, one word too many.
    check ({ { "bank.bin", "Bank", GetParam().size, 0x10, 0x00010000 } }, { { 0x0001, 0x0002, 0x10, "One" } });
    EXPECT_EQ (startButton().isEnabled(), GetParam().fits);
    EXPECT_EQ (incompatibleLines(),
               GetParam().fits ? juce::StringArray() : juce::StringArray ("Bank too large for target"));
}

INSTANTIATE_TEST_SUITE_P (DialogSizes, DialogRangeFit,
                          ::testing::Values (FitCase { 131072, true }, FitCase { 131073, false },
                                             FitCase { 131071, true }),
                          [] (const auto& testInfo) { return fitCaseName (testInfo.param); });

TEST_F (DialogRangeCheck, RangeThatEndsBeforeItStartsHoldsNothing)
{
    // Address and target match, so the file gets past the search for a range and fails on length.
    // End minus start is -1 here, which taken as unsigned would be a huge length and let the file
    // in.
    check ({ { "a.bin", "A", 2, 0x10, 0x00050000 } }, { { 0x0005, 0x0004, 0x10, "Backwards" } });
    EXPECT_EQ (incompatibleLines(), juce::StringArray ("A too large for target"));
    EXPECT_FALSE (startButton().isEnabled());
}

TEST_F (DialogRangeCheck, FilesAreSortedIntoRangeOrderStably)
{
    // Ranges, in archive order: 2, 0, 1, 0.
    check ({ { "first", "", 8, 3, 0x00030000 },
             { "second", "", 8, 1, 0x00010000 },
             { "third", "", 8, 2, 0x00020000 },
             { "fourth", "", 8, 1, 0x00010000 } },
           { { 0x0001, 0x0002, 1, "R0" }, { 0x0002, 0x0003, 2, "R1" }, { 0x0003, 0x0004, 3, "R2" } });
    EXPECT_TRUE (incompatibleLines().isEmpty());
    // "second" and "fourth" share range 0 and keep their archive order; "third" follows with range
    // 1 and "first" with range 2.
    EXPECT_EQ (fileOrder(), juce::StringArray ("second", "fourth", "third", "first"));
    EXPECT_TRUE (startButton().isEnabled());
}

TEST_F (DialogRangeCheck, FirstOfTwoEqualRangesWins)
{
    // Both twins match the file's target and start and have room for its 8 bytes, so the index
    // alone tells which was taken.
    check ({ { "a", "", 8, 7, 0x00070000 } }, { { 0x0007, 0x0008, 7, "Twin A" }, { 0x0007, 0x0009, 7, "Twin B" } });
    EXPECT_EQ (zip.files[0].rangeIndex, 0);
    EXPECT_TRUE (startButton().isEnabled());
}

TEST_F (DialogRangeCheck, EveryProblemFileInOneAlertInArchiveOrder)
{
    // "c" and "a" have no range, and "big" needs 200000 bytes where R0 holds 131072; "ok" passes
    // and must not be named.
    check ({ { "c", "C", 8, 9, 0x00090000 },
             { "ok", "", 8, 1, 0x00010000 },
             { "big", "Big", 200000, 1, 0x00010000 },
             { "a", "", 8, 5, 0 } },
           { { 0x0001, 0x0002, 1, "R0" } });
    // The joined lines would look the same with three boxes, hence the separate count.
    EXPECT_EQ (AlertRecorder::boxes().size(), 1u);
    EXPECT_EQ (incompatibleLines(),
               juce::StringArray ("No valid Range for C (0009/00090000)", "Big too large for target",
                                  "No valid Range for a (0005/00000000)"));
    EXPECT_EQ (fileOrder(), juce::StringArray ("c", "ok", "big", "a")) << "not sorted when incompatible";
    EXPECT_FALSE (startButton().isEnabled());
}

TEST_F (DialogRangeCheck, DeviceWithoutRangesPlacesNothing)
{
    check ({ { "a", "", 8, 1, 0x00010000 }, { "b", "", 8, 2, 0x00020000 } }, {});
    EXPECT_EQ (incompatibleLines().size(), 2);
    EXPECT_FALSE (startButton().isEnabled());
}
