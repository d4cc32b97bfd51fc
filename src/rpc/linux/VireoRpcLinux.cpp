#include "VireoRpcLinux.h"

#include <libusb.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

namespace
{

// What each string request may take: the time libusb gives its own string
// reads.
constexpr unsigned stringTimeoutMs = 1000;

// The candidate interfaces of the device's active configuration (see
// findCandidateInterfaces); none when it has no configuration set.
std::vector<VireoRpcLinux::InterfaceLayout> findActiveCandidates (libusb_device* device)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor (device, &config) != LIBUSB_SUCCESS || config == nullptr)
        return {};
    auto candidates = VireoRpcLinux::findCandidateInterfaces (device, *config);
    libusb_free_config_descriptor (config);
    return candidates;
}

// Where a device sits: its bus and address, "BBB:DDD".
std::string locationOf (libusb_device* device)
{
    char where[16];
    std::snprintf (where, sizeof (where), "%03u:%03u", (unsigned) libusb_get_bus_number (device),
                   (unsigned) libusb_get_device_address (device));
    return where;
}

} // namespace

//==============================================================================
VireoRpcLinux::Context::~Context()
{
    libusb_exit (context);
}

//==============================================================================
VireoRpcLinux* VireoRpcLinux::create()
{
    libusb_context* context = nullptr;
    if (libusb_init (&context) != LIBUSB_SUCCESS)
        return nullptr;
    return new VireoRpcLinux (std::make_shared<Context> (context));
}

VireoRpcLinux::VireoRpcLinux (std::shared_ptr<Context> c) : context (std::move (c))
{
}

VireoRpc::Enumerator* VireoRpcLinux::EnumerateCompatibleDevices (uint16_t vendorID, uint16_t productID)
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list (context->get(), &list);
    if (count < 0)
        return nullptr;

    auto* enumerator = new Enumerator_Linux (context, getSession());
    unsigned denied = 0;
    for (ssize_t i = 0; i < count; ++i)
    {
        libusb_device* device = list[i];
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor (device, &descriptor) != LIBUSB_SUCCESS)
            continue;
        if (! passesFilter (vendorID, productID, descriptor.idVendor, descriptor.idProduct))
            continue;

        auto candidates = findActiveCandidates (device);
        // An interface that sysfs names otherwise is not ours: such a device
        // is not even opened.
        candidates.erase (std::remove_if (candidates.begin(), candidates.end(), isNamedOtherwise), candidates.end());
        if (candidates.empty())
            continue;

        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open (device, &handle);
        if (opened == LIBUSB_ERROR_ACCESS)
        {
            // Ours by its name, but the user lacks the permission to use it:
            // the dialog says so. A device whose name is unknown is not
            // claimed to be ours.
            if (std::any_of (candidates.begin(), candidates.end(),
                             [] (const InterfaceLayout& candidate) { return ! candidate.sysfsName.empty(); }))
                ++denied;
            continue;
        }
        if (opened != LIBUSB_SUCCESS)
            continue;

        if (const auto* named = StringReader_Linux (handle, stringTimeoutMs).findNamed (candidates))
            enumerator->matches.push_back ({ libusb_ref_device (device), *named, locationOf (device) });
        libusb_close (handle);
    }

    libusb_free_device_list (list, 1);
    devicesDeniedAccess = denied;
    return enumerator;
}

//==============================================================================
VireoRpcLinux::Enumerator_Linux::~Enumerator_Linux()
{
    for (auto& match : matches)
        libusb_unref_device (match.device);
}

VireoRpc::UsbDevice* VireoRpcLinux::Enumerator_Linux::getDevice()
{
    busy = false;
    if (! isValid())
        return nullptr;
    const auto& match = matches[position];
    return UsbDevice_Linux::open (context, session, match.device, match.layout, busy);
}

const char* VireoRpcLinux::Enumerator_Linux::getLocation() const
{
    return isValid() ? matches[position].location.c_str() : "";
}

bool VireoRpcLinux::Enumerator_Linux::next()
{
    busy = false;
    if (isValid())
        ++position;
    return isValid();
}

//==============================================================================
VireoRpcLinux::UsbDevice_Linux* VireoRpcLinux::UsbDevice_Linux::open (std::shared_ptr<Context> context,
                                                                      std::shared_ptr<Session> session,
                                                                      libusb_device* device,
                                                                      const InterfaceLayout& layout, bool& busy)
{
    busy = false;
    libusb_device_handle* handle = nullptr;
    if (const int opened = libusb_open (device, &handle); opened != LIBUSB_SUCCESS)
    {
        busy = opened == LIBUSB_ERROR_BUSY;
        return nullptr;
    }

    // A kernel driver bound to the interface is detached for as long as we
    // hold it; where the platform cannot do that the claim decides. The
    // kernel gives an interface to one handle at a time: while another one,
    // of this program or another, has it claimed, the claim is refused.
    libusb_set_auto_detach_kernel_driver (handle, 1);
    if (const int claimed = libusb_claim_interface (handle, layout.interfaceNumber); claimed != LIBUSB_SUCCESS)
    {
        busy = claimed == LIBUSB_ERROR_BUSY;
        libusb_close (handle);
        return nullptr;
    }

    auto* result = new UsbDevice_Linux (std::move (context), std::move (session), handle, layout);
    result->location = locationOf (device);

    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor (device, &descriptor) == LIBUSB_SUCCESS)
    {
        result->vendorID = descriptor.idVendor;
        result->productID = descriptor.idProduct;
        result->deviceReleaseNumber = descriptor.bcdDevice;

        StringReader_Linux strings (handle, stringTimeoutMs);
        result->manufacturerName = strings.read (descriptor.iManufacturer);
        result->productName = strings.read (descriptor.iProduct);
        result->serialNumber = strings.read (descriptor.iSerialNumber);
    }
    return result;
}

VireoRpcLinux::UsbDevice_Linux::UsbDevice_Linux (std::shared_ptr<Context> c, std::shared_ptr<Session> s,
                                                 libusb_device_handle* h, const InterfaceLayout& l)
    : UsbDevice_Core (std::move (s)), context (std::move (c)), handle (h), layout (l)
{
}

VireoRpcLinux::UsbDevice_Linux::~UsbDevice_Linux()
{
    // A transfer in another thread has to come back before its handle may go.
    endTransfers();
    forEachTransfer ([] (Transfer& transfer) { libusb_free_transfer (static_cast<libusb_transfer*> (transfer.part)); });
    libusb_release_interface (handle, layout.interfaceNumber);
    libusb_close (handle);
}

void VireoRpcLinux::UsbDevice_Linux::onTransferDone (libusb_transfer* bulk)
{
    auto& transfer = *static_cast<Transfer*> (bulk->user_data);
    auto& device = static_cast<UsbDevice_Linux&> (*transfer.owner);
    const std::lock_guard<std::mutex> lock (device.returned.lock);
    transfer.completed = bulk->status == LIBUSB_TRANSFER_COMPLETED;
    transfer.stalled = bulk->status == LIBUSB_TRANSFER_STALL;
    transfer.actual = static_cast<uint32_t> (bulk->actual_length);
    device.returned.addLocked (transfer);
}

bool VireoRpcLinux::UsbDevice_Linux::startTransfer (Transfer& transfer)
{
    if (transfer.length > static_cast<uint32_t> (INT_MAX))
        return false;
    if (transfer.part == nullptr && (transfer.part = libusb_alloc_transfer (0)) == nullptr)
        return false;

    auto* bulk = static_cast<libusb_transfer*> (transfer.part);
    libusb_fill_bulk_transfer (bulk, handle, transfer.in ? layout.inEndpoint : layout.outEndpoint, transfer.buffer,
                               static_cast<int> (transfer.length), onTransferDone, &transfer, 0);
    return libusb_submit_transfer (bulk) == LIBUSB_SUCCESS;
}

VireoRpcCore::UsbDevice_Core::Transfer* VireoRpcLinux::UsbDevice_Linux::waitForCompletion (int timeoutMs)
{
    if (auto* transfer = returned.take())
        return transfer;

    // Another thread may be handling the context's events and hand this
    // device's completions back there; the call returns once one of them came.
    timeval turn { static_cast<time_t> (timeoutMs / 1000), static_cast<suseconds_t> ((timeoutMs % 1000) * 1000) };
    libusb_handle_events_timeout_completed (context->get(), &turn, &returned.flag);
    return returned.take();
}

void VireoRpcLinux::UsbDevice_Linux::abortTransfers()
{
    const std::lock_guard<std::mutex> lock (returned.lock);
    forEachOutstanding ([] (Transfer& transfer) {
        libusb_cancel_transfer (static_cast<libusb_transfer*> (transfer.part));
    });
}

void VireoRpcLinux::UsbDevice_Linux::clearHalts()
{
    // Each sends the request and resets the host's data toggle; one that fails
    // (the device went meanwhile) leaves nothing else to do.
    libusb_clear_halt (handle, layout.inEndpoint);
    libusb_clear_halt (handle, layout.outEndpoint);
}
