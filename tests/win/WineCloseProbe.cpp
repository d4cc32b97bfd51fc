// How long closing a JUCE window takes, without anything of the updater but
// JUCE: a box as AlertWindow shows it (the box and the four windows of its drop
// shadow) and a window with the system's frame, as the main window. Prints the
// milliseconds each close took.
//
// Under Wine on an X server without a window manager (as the Wine scenarios
// run), Wine's X11 driver waits, when it hides a window it lets a window
// manager manage, until that window manager marks the window withdrawn: 2 s a
// window, as no one ever does. With the driver's "Managed" setting on (Wine's
// default) the box takes about 10 s and the window 2 s; with it off (the
// setting tests/win/wine_e2e.py gives the program), some milliseconds each.
// WINEDEBUG=fixme+event shows Wine's "wait_for_withdrawn_state ... wait timed
// out" for every window that waited.
//
//     cmake --build build-windows/x86_64 --target wine_close_probe
//     DISPLAY=:N WINEPREFIX=... /usr/lib/wine/wine64 build-windows/x86_64/tests/win/wine_close_probe.exe
//
// The setting off for this program alone, in that prefix (wine64 regedit FILE):
//
//     [HKEY_CURRENT_USER\Software\Wine\AppDefaults\wine_close_probe.exe\X11 Driver]
//     "Managed"="N"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <memory>

namespace
{
// Shows the window, lets the message loop map it, then measures its close.
double millisecondsToClose (std::unique_ptr<juce::Component> window)
{
    window->setVisible (true);
    window->toFront (true);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1000);
    const auto began = juce::Time::getMillisecondCounterHiRes();
    window.reset();
    return juce::Time::getMillisecondCounterHiRes() - began;
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI gui;

    auto box = std::make_unique<juce::AlertWindow> ("Probe box", "A box as the updater shows one.",
                                                    juce::MessageBoxIconType::InfoIcon);
    box->addButton ("OK", 1);
    std::printf ("a box with its drop shadow: closed in %.0f ms\n", millisecondsToClose (std::move (box)));

    auto window = std::make_unique<juce::DocumentWindow> ("Probe window", juce::Colours::darkgrey,
                                                          juce::DocumentWindow::allButtons, false);
    window->setUsingNativeTitleBar (true);
    window->centreWithSize (600, 400);
    window->addToDesktop();
    std::printf ("a window with the system's frame: closed in %.0f ms\n", millisecondsToClose (std::move (window)));
    return 0;
}
