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
    // before the tests start.
    static void prepareHeadless()
    {
        unsetenv ("DISPLAY");
        juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

} // namespace DialogTesting
