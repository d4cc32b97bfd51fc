# The oldest macOS the macOS program runs on. A fixed deployment target keeps
# the availability and deprecation warnings the same on every Mac that builds
# the bundle (without one, the version of the SDK at hand is taken), and it is
# what scripts/check-mac-api compiles the backend for (x86_64; arm64 Macs
# start at macOS 11). project() reads it, so this is included before it; a
# -DCMAKE_OSX_DEPLOYMENT_TARGET on the command line wins. Other platforms
# ignore it.
set(CMAKE_OSX_DEPLOYMENT_TARGET "10.13" CACHE STRING "Oldest macOS the macOS program runs on")
