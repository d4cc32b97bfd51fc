#pragma once

// What the macOS dialog tests can ask of the emulated IOKit beyond the dialog
// fixture's device registry (MacDialogBus.cpp).

namespace emu::macdialog
{

// Devices the registry plugs from now on start unconfigured, as macOS leaves
// a vendor-specific device that no driver claims (false: configured, the
// default). Thread-safe.
void setDevicesStartUnconfigured (bool unconfigured);

} // namespace emu::macdialog
