# The oldest macOS the macOS program runs on. A fixed deployment target keeps
# the availability and deprecation warnings the same on every Mac that builds
# the bundle (without one, the version of the SDK at hand is taken), and it is
# what scripts/check-mac-api compiles the backend for (x86_64; arm64 Macs
# start at macOS 11). project() reads it, so this is included before it; a
# -DCMAKE_OSX_DEPLOYMENT_TARGET on the command line wins. Other platforms
# ignore it.
set(CMAKE_OSX_DEPLOYMENT_TARGET "10.13" CACHE STRING "Oldest macOS the macOS program runs on")

# One bundle for both kinds of Mac: arm64 (Apple silicon) and x86_64 (Intel),
# whichever the building Mac is. Every library the macOS program links is
# compiled here (JUCE from its source) or comes with the SDK, which holds both.
# -DCMAKE_OSX_ARCHITECTURES=arm64 builds one alone, for a quicker trial build.
set(CMAKE_OSX_ARCHITECTURES "arm64;x86_64" CACHE STRING "Architectures of the macOS program")
