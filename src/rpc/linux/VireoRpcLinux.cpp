#include "VireoRpcLinux.h"

#include "VireoRpcMatch.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <string>

namespace
{

constexpr uint16_t anyID = 0xFFFF;
constexpr uint16_t fallbackLanguage = 0x0409;  // US English, when the device lists none
constexpr int maxDescriptorBytes = 255;

// Where the kernel shows what it read of a device's interfaces: one directory
// per interface, named after bus, port path, configuration and interface
// ("1-4.2:1.0"), readable by anyone.
constexpr const char* sysfsUsbDevices = "/sys/bus/usb/devices/";
constexpr int maxPortDepth = 7;  // USB allows at most seven tiers

// The interface's name as the kernel read it from the device when it was
// configured (UTF-8), known without opening the device: so also for a device
// the user may not open. Empty when sysfs does not have it (an interface
// without a name, a root hub, or no sysfs at all).
std::string readSysfsInterfaceName (libusb_device* device, uint8_t configurationValue, int interfaceNumber)
{
    uint8_t ports[maxPortDepth] = {};
    const int depth = libusb_get_port_numbers (device, ports, maxPortDepth);
    if (depth <= 0)
        return {};

    std::string path = sysfsUsbDevices + std::to_string (libusb_get_bus_number (device)) + "-";
    for (int i = 0; i < depth; ++i)
        path += (i == 0 ? "" : ".") + std::to_string (ports[i]);
    path += ":" + std::to_string (configurationValue) + "." + std::to_string (interfaceNumber) + "/interface";

    std::ifstream attribute (path, std::ios::binary);
    std::string name;
    if (! std::getline (attribute, name))
        return {};
    return name;
}

// The interfaces of the device's active configuration that fit the RPC rule
// by their descriptors: one bulk IN and one bulk OUT endpoint, and a name to
// be read. Whether one really is the RPC interface is decided by that name:
// read from the device once it is open, and known before from sysfs.
std::vector<VireoRpcLinux::InterfaceLayout> findCandidateInterfaces (libusb_device* device)
{
    std::vector<VireoRpcLinux::InterfaceLayout> candidates;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor (device, &config) != LIBUSB_SUCCESS || config == nullptr)
        return candidates;

    for (int i = 0; i < config->bNumInterfaces; ++i)
    {
        const libusb_interface& interface = config->interface[i];
        if (interface.num_altsetting < 1)
            continue;

        const libusb_interface_descriptor& setting = interface.altsetting[0];
        // The name is checked once it is read; here every other part of the rule.
        if (setting.iInterface == 0
            || ! isRpcInterfaceDescriptor (setting.bInterfaceClass, setting.bInterfaceSubClass,
                                           setting.bInterfaceProtocol, setting.bNumEndpoints))
            continue;

        VireoRpcLinux::InterfaceLayout layout;
        for (int e = 0; e < setting.bNumEndpoints; ++e)
        {
            const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
            if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN)
                layout.inEndpoint = endpoint.bEndpointAddress;
            else
                layout.outEndpoint = endpoint.bEndpointAddress;
        }
        if (layout.inEndpoint == 0 || layout.outEndpoint == 0)
            continue;  // two endpoints, but not one bulk IN and one bulk OUT

        layout.interfaceNumber = setting.bInterfaceNumber;
        layout.stringIndex = setting.iInterface;
        layout.sysfsName = readSysfsInterfaceName (device, config->bConfigurationValue, setting.bInterfaceNumber);
        candidates.push_back (layout);
    }

    libusb_free_config_descriptor (config);
    return candidates;
}

// The language the device's strings are read in: the first one the device
// lists in string 0.
uint16_t readLanguage (libusb_device_handle* handle)
{
    unsigned char buffer[maxDescriptorBytes] = {};
    const int length = libusb_get_string_descriptor (handle, 0, 0, buffer, sizeof (buffer));
    if (length >= 4 && buffer[1] == LIBUSB_DT_STRING)
        return static_cast<uint16_t> (buffer[2] | (buffer[3] << 8));
    return fallbackLanguage;
}

// A string descriptor as an 8-bit text: each character is the low byte of its
// UTF-16 unit, so Latin-1 characters arrive unchanged. Index 0, a failed read
// or an empty string give null. A zero character ends the text.
std::unique_ptr<char[]> readString (libusb_device_handle* handle, uint16_t language, uint8_t index)
{
    if (index == 0)
        return nullptr;

    unsigned char buffer[maxDescriptorBytes] = {};
    const int received = libusb_get_string_descriptor (handle, index, language, buffer, sizeof (buffer));
    if (received < 2 || buffer[1] != LIBUSB_DT_STRING)
        return nullptr;

    // Trust bLength only as far as bytes really arrived.
    const int length = std::min (static_cast<int> (buffer[0]), received);
    const int characters = length > 2 ? (length - 2) / 2 : 0;
    auto text = std::make_unique<char[]> (static_cast<size_t> (characters) + 1);
    for (int i = 0; i < characters; ++i)
        text[i] = static_cast<char> (buffer[2 + 2 * i]);
    text[characters] = 0;

    if (text[0] == 0)
        return nullptr;
    return text;
}

} // namespace

//==============================================================================
VireoRpcLinux::Session::~Session()
{
    libusb_exit (context);
}

void VireoRpcLinux::Session::add (UsbDevice_Linux* device)
{
    const std::lock_guard<std::mutex> lock (mutex);
    devices.insert (device);
}

void VireoRpcLinux::Session::remove (UsbDevice_Linux* device)
{
    const std::lock_guard<std::mutex> lock (mutex);
    devices.erase (device);
}

void VireoRpcLinux::Session::cancelTransfers()
{
    // A device leaving its destructor first removes itself under this lock, so
    // every device reached here is alive.
    const std::lock_guard<std::mutex> lock (mutex);
    for (auto* device : devices)
        device->cancelTransfers();
}

//==============================================================================
VireoRpcLinux* VireoRpcLinux::create()
{
    libusb_context* context = nullptr;
    if (libusb_init (&context) != LIBUSB_SUCCESS)
        return nullptr;
    return new VireoRpcLinux (std::make_shared<Session> (context));
}

VireoRpcLinux::VireoRpcLinux (std::shared_ptr<Session> s) : session (std::move (s))
{
}

VireoRpcLinux::~VireoRpcLinux()
{
    // Devices share the libusb context and may outlive the root; what they
    // still have under way must not keep anyone waiting for ever.
    session->cancelTransfers();
}

double VireoRpcLinux::getTimeStamp() const
{
    using Seconds = std::chrono::duration<double>;
    return std::chrono::duration_cast<Seconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

void VireoRpcLinux::cancelTransfers()
{
    session->cancelTransfers();
}

VireoRpc::Enumerator* VireoRpcLinux::EnumerateCompatibleDevices (uint16_t vendorID, uint16_t productID)
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list (session->get(), &list);
    if (count < 0)
        return nullptr;

    auto* enumerator = new Enumerator_Linux (session);
    unsigned denied = 0;

    for (ssize_t i = 0; i < count; ++i)
    {
        libusb_device* device = list[i];
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor (device, &descriptor) != LIBUSB_SUCCESS)
            continue;
        if ((vendorID != anyID && descriptor.idVendor != vendorID)
            || (productID != anyID && descriptor.idProduct != productID))
            continue;

        auto candidates = findCandidateInterfaces (device);
        // An interface that sysfs names otherwise is not ours (a serial
        // adapter is vendor-specific too): such a device is not even opened.
        candidates.erase (std::remove_if (candidates.begin(), candidates.end(),
                                          [] (const InterfaceLayout& candidate)
                                          {
                                              return ! candidate.sysfsName.empty()
                                                  && ! isRpcInterfaceName (candidate.sysfsName.c_str());
                                          }),
                          candidates.end());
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

        const uint16_t language = readLanguage (handle);
        for (const auto& candidate : candidates)
        {
            const auto name = readString (handle, language, candidate.stringIndex);
            if (isRpcInterfaceName (name.get()))
            {
                enumerator->matches.push_back ({ libusb_ref_device (device), candidate });
                break;
            }
        }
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
    if (! isValid())
        return nullptr;
    const auto& match = matches[position];
    return UsbDevice_Linux::open (session, match.device, match.layout);
}

bool VireoRpcLinux::Enumerator_Linux::next()
{
    if (isValid())
        ++position;
    return isValid();
}

//==============================================================================
VireoRpcLinux::UsbDevice_Linux* VireoRpcLinux::UsbDevice_Linux::open (std::shared_ptr<Session> session,
                                                                      libusb_device* device,
                                                                      const InterfaceLayout& layout)
{
    libusb_device_handle* handle = nullptr;
    if (libusb_open (device, &handle) != LIBUSB_SUCCESS)
        return nullptr;

    // A kernel driver bound to the interface is detached for as long as we
    // hold it; where the platform cannot do that the claim decides.
    libusb_set_auto_detach_kernel_driver (handle, 1);
    if (libusb_claim_interface (handle, layout.interfaceNumber) != LIBUSB_SUCCESS)
    {
        libusb_close (handle);
        return nullptr;
    }

    auto* result = new UsbDevice_Linux (std::move (session), handle, layout);

    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor (device, &descriptor) == LIBUSB_SUCCESS)
    {
        result->vendorID = descriptor.idVendor;
        result->productID = descriptor.idProduct;
        result->deviceReleaseNumber = descriptor.bcdDevice;

        const uint16_t language = readLanguage (handle);
        result->manufacturerName = readString (handle, language, descriptor.iManufacturer);
        result->productName = readString (handle, language, descriptor.iProduct);
        result->serialNumber = readString (handle, language, descriptor.iSerialNumber);
    }
    return result;
}

VireoRpcLinux::UsbDevice_Linux::UsbDevice_Linux (std::shared_ptr<Session> s, libusb_device_handle* h,
                                                 const InterfaceLayout& l)
    : session (std::move (s)), handle (h), layout (l)
{
    session->add (this);
}

VireoRpcLinux::UsbDevice_Linux::~UsbDevice_Linux()
{
    session->remove (this);
    cancelTransfers();
    {
        // A transfer cancelled in another thread still has to come back
        // before its handle may go.
        std::unique_lock<std::mutex> lock (mutex);
        idle.wait (lock, [this] { return ! busy; });
    }
    libusb_release_interface (handle, layout.interfaceNumber);
    libusb_close (handle);
}

// What one call to transfer() has under way: the transfers libusb handed back
// and not yet looked at, and a flag for libusb_handle_events_completed(). A
// transfer may be handed back in whichever thread is handling the context's
// events, so both are guarded by the device's mutex.
struct VireoRpcLinux::UsbDevice_Linux::Batch
{
    std::mutex& mutex;
    std::vector<libusb_transfer*> finished;
    int changed = 0;

    static void LIBUSB_CALL onTransferDone (libusb_transfer* transfer)
    {
        auto* batch = static_cast<Batch*> (transfer->user_data);
        const std::lock_guard<std::mutex> lock (batch->mutex);
        batch->finished.push_back (transfer);
        batch->changed = 1;
    }
};

uint8_t VireoRpcLinux::UsbDevice_Linux::getBusNumber() const
{
    return libusb_get_bus_number (libusb_get_device (handle));
}

uint8_t VireoRpcLinux::UsbDevice_Linux::getDeviceAddress() const
{
    return libusb_get_device_address (libusb_get_device (handle));
}

void VireoRpcLinux::UsbDevice_Linux::cancelTransfers()
{
    const std::lock_guard<std::mutex> lock (mutex);
    cancelled = true;
    cancelUnderWay();
}

void VireoRpcLinux::UsbDevice_Linux::cancelUnderWay()
{
    // A transfer that has just finished answers NOT_FOUND: harmless.
    for (auto* transfer : pending)
        libusb_cancel_transfer (transfer);
}

bool VireoRpcLinux::UsbDevice_Linux::pipeWrite (const uint8_t* bytes, uint32_t length)
{
    Plan plan;
    plan.head = bytes;
    plan.headBytes = length;
    uint32_t received = 0;
    return transfer (plan, received);
}

bool VireoRpcLinux::UsbDevice_Linux::pipeRead (uint8_t* buffer, uint32_t maxLength, uint32_t& received)
{
    Plan plan;
    plan.read = buffer;
    plan.readBytes = maxLength;
    return transfer (plan, received);
}

bool VireoRpcLinux::UsbDevice_Linux::pipeWriteQueued (const uint8_t* request, uint32_t requestBytes,
                                                      const uint8_t* data, uint32_t blockBytes, uint32_t blockCount,
                                                      uint8_t* reply, uint32_t replyMax, uint32_t& received)
{
    Plan plan;
    plan.head = request;
    plan.headBytes = requestBytes;
    plan.blocks = data;
    plan.blockBytes = blockBytes;
    plan.blockCount = blockCount;
    plan.read = reply;
    plan.readBytes = replyMax;
    return transfer (plan, received);
}

// Bulk transfers on libusb's asynchronous API, so that cancelTransfers() can
// end them from another thread. The writes go out in order on the OUT endpoint
// with up to maxTransfersUnderWay submitted at once, and the read is submitted
// behind the last write. The first failure, a cancel, or the request's
// time-out passing without any transfer completing, cancels everything still
// under way and submits nothing more; the call returns only once libusb has
// handed every submitted transfer back.
bool VireoRpcLinux::UsbDevice_Linux::transfer (const Plan& plan, uint32_t& received)
{
    received = 0;
    const uint32_t largest = std::max ({ plan.headBytes, plan.blockBytes, plan.readBytes });
    if (largest > static_cast<uint32_t> (INT_MAX))
        return false;

    const size_t total = plan.size();
    std::vector<libusb_transfer*> spare;
    auto freeSpare = [&spare] {
        for (auto* transfer : spare)
            libusb_free_transfer (transfer);
    };
    for (size_t i = 0; i < std::min (total, transferLimit); ++i)
    {
        auto* transfer = libusb_alloc_transfer (0);
        if (transfer == nullptr)
        {
            freeSpare();
            return false;
        }
        spare.push_back (transfer);
    }

    {
        // A second thread arriving while transfers are under way breaks the
        // device's one-thread rule; it fails rather than mixing two transactions.
        const std::lock_guard<std::mutex> lock (mutex);
        if (cancelled || busy)
        {
            freeSpare();
            return false;
        }
        busy = true;
    }

    Batch batch { mutex, {}, 0 };
    const bool hasHead = plan.head != nullptr;
    size_t next = 0;       // the next transfer of the plan to submit
    size_t underWay = 0;
    bool failed = false;
    bool readDone = false;
    // A device that stops answering leaves its transfers under way: once none
    // has completed for the request's time-out, they are given up.
    using Clock = std::chrono::steady_clock;
    const auto timeout = std::chrono::milliseconds (getTransferTimeoutMs());
    auto lastProgress = Clock::now();

    for (;;)
    {
        while (! failed && next < total && ! spare.empty())
        {
            libusb_transfer* bulk = spare.back();
            // libusb takes a mutable buffer for both directions; an OUT transfer only reads it.
            if (hasHead && next == 0)
                libusb_fill_bulk_transfer (bulk, handle, layout.outEndpoint, const_cast<uint8_t*> (plan.head),
                                           static_cast<int> (plan.headBytes), Batch::onTransferDone, &batch, 0);
            else if (const size_t block = next - (hasHead ? 1 : 0); block < plan.blockCount)
                libusb_fill_bulk_transfer (bulk, handle, layout.outEndpoint,
                                           const_cast<uint8_t*> (plan.blocks + block * plan.blockBytes),
                                           static_cast<int> (plan.blockBytes), Batch::onTransferDone, &batch, 0);
            else
                libusb_fill_bulk_transfer (bulk, handle, layout.inEndpoint, plan.read,
                                           static_cast<int> (plan.readBytes), Batch::onTransferDone, &batch, 0);

            // Submitting under the lock means a cancel either sees the transfer
            // or comes first and stops it from being submitted at all.
            const std::lock_guard<std::mutex> lock (mutex);
            if (cancelled || libusb_submit_transfer (bulk) != LIBUSB_SUCCESS)
            {
                failed = true;
                cancelUnderWay();
                break;
            }
            spare.pop_back();
            pending.push_back (bulk);
            ++underWay;
            ++next;
        }

        if (underWay == 0)
            break;

        std::vector<libusb_transfer*> finished;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            finished.swap (batch.finished);
            if (finished.empty())
                batch.changed = 0;
        }
        if (finished.empty())
        {
            const auto waited = Clock::now() - lastProgress;
            if (! failed && waited >= timeout)
            {
                // Given up as if unplugged; the cancelled transfers come back at once.
                const std::lock_guard<std::mutex> lock (mutex);
                failed = true;
                cancelUnderWay();
                continue;
            }
            // While the cancelled transfers come back, in short turns.
            const auto left = failed ? std::chrono::microseconds (100000)
                                     : std::chrono::duration_cast<std::chrono::microseconds> (timeout - waited);
            timeval turn { static_cast<time_t> (left.count() / 1000000),
                           static_cast<suseconds_t> (left.count() % 1000000) };
            const int result = libusb_handle_events_timeout_completed (session->get(), &turn, &batch.changed);
            if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED && ! failed)
            {
                // Event handling broke down: give the transfers up and wait
                // for libusb to hand them back.
                const std::lock_guard<std::mutex> lock (mutex);
                failed = true;
                cancelUnderWay();
            }
            continue;
        }
        lastProgress = Clock::now();

        for (auto* bulk : finished)
        {
            --underWay;
            const bool completed = bulk->status == LIBUSB_TRANSFER_COMPLETED;
            if ((bulk->endpoint & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN)
            {
                received = static_cast<uint32_t> (bulk->actual_length);
                readDone = completed;
            }

            const std::lock_guard<std::mutex> lock (mutex);
            // From here on a cancel no longer reaches this transfer.
            pending.erase (std::find (pending.begin(), pending.end(), bulk));
            spare.push_back (bulk);
            if (! completed && ! failed)
            {
                failed = true;
                cancelUnderWay();
            }
        }
    }

    freeSpare();
    {
        const std::lock_guard<std::mutex> lock (mutex);
        busy = false;
    }
    idle.notify_all();
    return ! failed && next == total && (plan.read == nullptr || readDone);
}
