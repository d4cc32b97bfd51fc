// How long the message thread is kept from its work while a 32 MB file is being
// programmed into an in-process device: a 1 ms timer on the message thread
// records the largest gap between its callbacks from the start click to the end
// of the update, how much of that gap the message thread itself was running,
// and the largest gap the same timer sees with nothing to do. Also how long the
// dialog takes to build with one device.
//
// usage: program_bench            prints the figures

#include "ArchiveBuilder.h"
#include "InProcessPlatform.h"
#include "ProgramDialog.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace
{
// Milliseconds of processor time the calling thread has used.
double threadCpuMs()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The largest gap between two calls, and how much of it the message thread
// spent running (its own work) rather than waiting for a processor or for the
// timer: a gap the thread did not run through is the machine's, not the program's.
class GapTimer final : public juce::Timer
{
public:
    void timerCallback() override
    {
        const double now = juce::Time::getMillisecondCounterHiRes();
        const double cpu = threadCpuMs();
        if (last > 0)
        {
            if (now - last > largestGap)
            {
                largestGap = now - last;
                ranInLargestGap = cpu - lastCpu;
            }
            longestRun = juce::jmax (longestRun, cpu - lastCpu);
        }
        last = now;
        lastCpu = cpu;
    }

    void reset() { largestGap = ranInLargestGap = longestRun = 0; }

    double last = 0, lastCpu = 0, largestGap = 0, ranInLargestGap = 0;
    double longestRun = 0; // the most the thread ran between two calls
};

// The same timer on the same message loop with nothing else to do, for as long
// as the update took: the gaps the machine makes by itself.
double idleGap (double durationMs)
{
    GapTimer timer;
    timer.startTimer (1);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    timer.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil ((int) durationMs);
    timer.stopTimer();
    return timer.largestGap;
}

juce::Component* findChild (juce::Component& parent, const juce::String& name)
{
    for (auto* c : parent.getChildren())
        if (c->getName() == name)
            return c;
    return nullptr;
}

void measure (const char* label, bool compressed)
{
    const size_t size = 32u << 20;
    const auto content = ArchiveBytes::compressibleBytes (size, 11);
    ArchiveBuilder builder (0x210);
    auto entry = compressed ? ArchiveEntrySpec::compressedFile ("big.bnk", content)
                            : ArchiveEntrySpec::storedFile ("big.bnk", content);
    builder.add (entry.withTarget (0x10, 0x01000000));
    ArchiveFile file (builder.build());
    NoxZip zip;
    if (! zip.open (file.getFile(), file.getOffset(), file.getSize()))
    {
        std::printf ("cannot open the archive\n");
        return;
    }

    emu::DeviceDescription description;
    description.usb.product = "Bench Device";
    description.usb.interfaceName = "Vireo Update (RPC)";
    description.fragmentWordSize = 2048;
    description.ranges = { { 0x0100, 0x0200, 0x0010, "SoundBank" } };
    auto model = std::make_shared<emu::DeviceModel> (description);
    emu::InProcessRegistry::setDevices ({ model });

    const double built = juce::Time::getMillisecondCounterHiRes();
    ProgramDialog dialog (zip);
    const double buildMs = juce::Time::getMillisecondCounterHiRes() - built;
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    // A window paints itself once it is shown, before anyone can press Start:
    // the first text drawn makes JUCE scan the font folders (8-11 ms, once per
    // process). Unpainted, that scan fell on the comment shown at the end of the
    // update and was counted as a stall of the update.
    dialog.createComponentSnapshot (dialog.getLocalBounds());

    auto* start = dynamic_cast<juce::Button*> (findChild (dialog, "Start Program"));
    GapTimer timer;
    timer.startTimer (1);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    timer.reset();

    const double began = juce::Time::getMillisecondCounterHiRes();
    dialog.buttonClicked (start);
    const double clickMs = juce::Time::getMillisecondCounterHiRes() - began;
    while (start->isVisible() && start->getButtonText() != "Retry Programming")
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    const double totalMs = juce::Time::getMillisecondCounterHiRes() - began;
    timer.stopTimer();

    const bool ok = zip.files[0].state.load() == Succeeded;
    std::printf ("%s: %s in %.0f ms (%.1f MB/s); dialog built with one device in %.1f ms\n", label,
                 ok ? "programmed" : "FAILED", totalMs, size / 1048576.0 / (totalMs / 1000.0), buildMs);
    std::printf (
        "  start click held the message thread %.1f ms; largest gap between 1 ms timer calls "
        "while programming: %.1f ms\n",
        clickMs, timer.largestGap);
    std::printf (
        "  the message thread ran %.1f ms of that gap, and at most %.1f ms between any two calls; "
        "largest gap with nothing to do over the same time: %.1f ms\n",
        timer.ranInLargestGap, timer.longestRun, idleGap (totalMs));
    emu::InProcessRegistry::clear();
}
} // namespace

int main()
{
    // No display: JUCE would otherwise open ":0.0", and an X server another
    // program runs there would end this one when it exits.
    setenv ("DISPLAY", "none", 1);
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    juce::ScopedJuceInitialiser_GUI juce;
    measure ("32 MB stored", false);
    measure ("32 MB compressed", true);
    return 0;
}
