#pragma once

// JUCE for the dialog's test programs, without a display: components are built,
// laid out and painted into images, threads post messages that the tests pump.

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace DialogTesting
{

class JuceEnvironment final : public ::testing::Environment
{
public:
    void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce.reset(); }

    // No window ever reaches a screen; without a display nothing tries to. Call
    // before the tests start. JUCE opens ":0.0" when DISPLAY is empty or unset, so
    // an X server that another program runs there (a screenshot test's Xvfb) would
    // be joined, and its exit would end this test program. A name without a colon
    // is no display at all: opening it fails at once.
    static void prepareHeadless()
    {
        setenv ("DISPLAY", "none", 1);
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

} // namespace DialogTesting
