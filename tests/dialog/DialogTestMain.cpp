// The dialog tests run JUCE without a display: components are built, laid out
// and painted into images, threads post messages that the test pumps.

#include "JuceTestEnvironment.h"

int main (int argc, char** argv)
{
    DialogTesting::JuceEnvironment::prepareHeadless();
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new DialogTesting::JuceEnvironment());
    return RUN_ALL_TESTS();
}
