/*
 * Serves emulated USB devices to usbdevfs clients through a umockdev testbed. Each ioctl enters at
 * handleIoctl, which holds the unit's mutex while it hands the request on. A submitted URB is
 * answered by the device model at once or parked, then moves through finish into the completed
 * queue, where it stays until its client reaps it. The device node is a FIFO whose writability
 * tells a polling client that there is something to reap. A timer thread serves reads whose reply
 * the model holds back, and the testbed part keeps slots, each with a model that outlives the
 * devices plugged in for it.
 */
#include "UsbTestbed.h"

#include "LittleEndian.h"

// <sys/ioctl.h> has to come before the usbdevfs definitions.
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <umockdev.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu
{

namespace
{

constexpr uint8_t directionIn = 0x80;
constexpr uint8_t requestGetDescriptor = 6;
constexpr size_t setupBytes = 8;
constexpr int highSpeed = 3; // USB_SPEED_HIGH

std::string threeDigits (unsigned value)
{
    char text[8];
    std::snprintf (text, sizeof (text), "%03u", value);
    return text;
}

std::string toHex (const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (auto b : bytes)
    {
        hex += digits[b >> 4];
        hex += digits[b & 0x0F];
    }
    return hex;
}

std::string twoHexDigits (unsigned value)
{
    char text[8];
    std::snprintf (text, sizeof (text), "%02x", value & 0xFFu);
    return text;
}

// Codes below 0x80 stay one byte and the others become two. For example 0xE9 gives 0xC0 | 3 = 0xC3
// and 0x80 | 0x29 = 0xA9.
std::vector<uint8_t> latin1ToUtf8 (const std::string& text)
{
    std::vector<uint8_t> utf8;
    for (const char c : text)
    {
        const auto code = static_cast<uint8_t> (c);
        if (code < 0x80)
        {
            utf8.push_back (code);
            continue;
        }
        utf8.push_back (static_cast<uint8_t> (0xC0 | (code >> 6)));
        utf8.push_back (static_cast<uint8_t> (0x80 | (code & 0x3F)));
    }
    return utf8;
}

std::string fourHexDigits (unsigned value)
{
    char text[8];
    std::snprintf (text, sizeof (text), "%04x", value & 0xFFFFu);
    return text;
}

// A text attribute of the device in sysfs (none for an empty text).
std::string textAttribute (const char* name, const std::string& text)
{
    return text.empty() ? std::string() : "H: " + std::string (name) + "=" + toHex (latin1ToUtf8 (text + "\n")) + "\n";
}

void writeInt (UMockdevIoctlData* data, size_t offset, int value)
{
    umockdev_ioctl_data_update (data, offset, reinterpret_cast<guint8*> (&value), sizeof (value));
}

usbdevfs_urb* urbOf (UMockdevIoctlData* data)
{
    return reinterpret_cast<usbdevfs_urb*> (data->data);
}

// The unsigned int the ioctl's argument points at; false, the ioctl failed
// with EFAULT, when it cannot be read.
bool readUnsignedArgument (UMockdevIoctlClient* client, UMockdevIoctlData* argument, unsigned int& value)
{
    UMockdevIoctlData* pointed = umockdev_ioctl_data_resolve (argument, 0, sizeof (unsigned int), nullptr);
    if (pointed == nullptr)
    {
        // The client is answered here, so a caller that gets false must return without completing
        // the ioctl a second time.
        umockdev_ioctl_client_complete (client, -1, EFAULT);
        return false;
    }
    std::memcpy (&value, pointed->data, sizeof (value));
    umockdev_ioctl_data_unref (pointed);
    return true;
}

} // namespace

//==============================================================================
EmulatedUsbDevice::EmulatedUsbDevice (UMockdevTestbed* tb, std::shared_ptr<Unit> pluggedUnit, unsigned bus,
                                      unsigned addr)
    : testbed (tb),
      descriptors (pluggedUnit->model.getDescription().usb),
      busNumber (bus),
      address (addr),
      // The device sits on port 1 of its bus's root hub, so that its sysfs
      // name carries bus and port ("1-1") as a real one does.
      sysPath ("/sys/devices/usb" + std::to_string (bus) + "/" + std::to_string (bus) + "-1"),
      interfacePath (sysPath + "/" + std::to_string (bus) + "-1:1.0"),
      devnode ("/dev/bus/usb/" + threeDigits (bus) + "/" + threeDigits (addr)),
      unit (std::move (pluggedUnit)),
      mutex (unit->mutex),
      model (unit->model)
{
}

// The timer thread has to end before the queues and the handler it works beside are torn down. The
// mutex is not held across the join, because keepTime needs it to wake up and see the flag.
EmulatedUsbDevice::~EmulatedUsbDevice()
{
    if (clock.joinable())
    {
        {
            // Set under the lock, so that the change cannot fall between keepTime's test of the
            // flag and its wait, where the wake-up would be lost.
            const std::lock_guard<std::mutex> lock (mutex);
            stopping = true;
        }
        clockWake.notify_all();
        clock.join();
    }
    const std::lock_guard<std::mutex> lock (mutex);
    // An URB sits in exactly one of these queues and owns its references there, so one pass over
    // the four gives back each of them once.
    for (auto* queue : { &parkedReads, &parkedWrites, &parkedControls, &completed })
        for (auto& urb : *queue)
            release (urb);
    for (auto& claim : claims)
        g_object_unref (claim.second);
    if (fifo >= 0)
        ::close (fifo);
    if (handler != nullptr)
        g_object_unref (handler);
}

// Makes the device visible in three steps: register the ioctl handler, add the sysfs records, then
// swap the node for a FIFO. On failure it returns false with the reason in error and leaves the
// earlier steps in place, for the destructors to clean up.
bool EmulatedUsbDevice::attach (std::string& error)
{
    handler = umockdev_ioctl_base_new();
    g_signal_connect (handler, "handle-ioctl", G_CALLBACK (onIoctl), this);

    // The handler has to be in place before the device appears: a client may
    // open the node as soon as it is announced.
    GError* failure = nullptr;
    if (! umockdev_testbed_attach_ioctl (testbed, devnode.c_str(), handler, &failure))
    {
        error = "cannot attach the usbdevfs handler: " + std::string (failure != nullptr ? failure->message : "?");
        g_clear_error (&failure);
        return false;
    }

    // The device's attributes as the kernel shows them, its texts as the
    // kernel read them (UTF-8); udev's usb_id reads them.
    const auto& usb = model.getDescription().usb;
    const std::string bus = std::to_string (busNumber);
    const std::string dev = std::to_string (address);
    // The record wants paths without their mount point: "/sys/devices/usb1/1-1" is cut to
    // "/devices/usb1/1-1", and "/dev/bus/usb/001/002" to "bus/usb/001/002". In the attribute lines
    // the escaped newline belongs to the value, while the real one ends the line. The H: lines
    // carry their value in hex, which suits binary descriptors and texts of any content.
    const std::string record = "P: " + sysPath.substr (4) + "\n"
                               "N: " + devnode.substr (5) + "\n"
                               "E: SUBSYSTEM=usb\n"
                               "E: DEVTYPE=usb_device\n"
                               "E: DEVNAME=" + devnode + "\n"
                               "E: BUSNUM=" + threeDigits (busNumber) + "\n"
                               "E: DEVNUM=" + threeDigits (address) + "\n"
                               "A: busnum=" + bus + "\\n\n"
                               "A: devnum=" + dev + "\\n\n"
                               "A: bConfigurationValue=1\\n\n"
                               "A: bNumConfigurations=1\\n\n"
                               "A: bNumInterfaces= 1\\n\n"
                               "A: bDeviceClass=00\\n\n"
                               "A: idVendor=" + fourHexDigits (usb.vendorID) + "\\n\n"
                               "A: idProduct=" + fourHexDigits (usb.productID) + "\\n\n"
                               "A: bcdDevice=" + fourHexDigits (usb.releaseNumber) + "\\n\n"
                               "A: speed=480\\n\n"
                               + textAttribute ("manufacturer", usb.manufacturer) + textAttribute ("product", usb.product)
                               + textAttribute ("serial", usb.serial)
                               + "H: descriptors=" + toHex (descriptors.sysfsDescriptors()) + "\n"
                               "\n" + interfaceRecord();
    {
        // Set before the device is announced, since a client that opens it right away would
        // otherwise get ENODEV from handleIoctl. The lock is dropped again before the call into
        // umockdev.
        const std::lock_guard<std::mutex> lock (mutex);
        plugged = true;
        interfaceListed = true;
    }
    if (! umockdev_testbed_add_from_string (testbed, record.c_str(), &failure))
    {
        error = "cannot add the device: " + std::string (failure != nullptr ? failure->message : "?");
        g_clear_error (&failure);
        return false;
    }

    // Replace the plain file umockdev made by a FIFO (see quiet()).
    gchar* root = umockdev_testbed_get_root_dir (testbed);
    nodePath = std::string (root) + devnode;
    g_free (root);
    ::unlink (nodePath.c_str());
    // mkfifo's mode is reduced by the process's umask (0666 becomes 0644 under 022), so chmod sets
    // it again in full.
    if (::mkfifo (nodePath.c_str(), 0666) != 0 || ::chmod (nodePath.c_str(), 0666) != 0)
    {
        error = "cannot create the device node " + nodePath;
        return false;
    }
    // Opening for reading and writing keeps both ends of the FIFO present, so the open needs no
    // peer. O_NONBLOCK lets the loops in signalCompletion and quiet end when the FIFO is empty or
    // full, instead of hanging with the mutex held.
    fifo = ::open (nodePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0)
    {
        error = "cannot open the device node " + nodePath;
        return false;
    }
    const std::lock_guard<std::mutex> lock (mutex);
    quiet();
    return true;
}

// The interface as the kernel shows it below its device once the device is
// configured: its numbers, and the name the kernel read from the device (as
// UTF-8, the model's texts being 8-bit), which anyone may read without opening
// the device.
std::string EmulatedUsbDevice::interfaceRecord() const
{
    const auto& usb = model.getDescription().usb;
    std::string record = "P: " + interfacePath.substr (4) + "\n"
                         "E: SUBSYSTEM=usb\n"
                         "E: DEVTYPE=usb_interface\n"
                         "A: bInterfaceNumber=00\\n\n"
                         "A: bAlternateSetting= 0\\n\n"
                         "A: bInterfaceClass=" + twoHexDigits (usb.interfaceClass) + "\\n\n"
                         "A: bInterfaceSubClass=" + twoHexDigits (usb.interfaceSubClass) + "\\n\n"
                         "A: bInterfaceProtocol=" + twoHexDigits (usb.interfaceProtocol) + "\\n\n"
                         "A: bNumEndpoints=" + twoHexDigits (usb.endpointCount) + "\\n\n"
                         + textAttribute ("interface", usb.interfaceName);
    return record;
}

// Returns true only for the call that removes the entry. The flag is flipped under the lock and
// umockdev is called outside it, so unplug can call this again after an earlier withdrawal without
// removing the entry twice.
bool EmulatedUsbDevice::withdrawInterfaceEntry()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (! interfaceListed)
            return false;
        interfaceListed = false;
    }
    umockdev_testbed_remove_device (testbed, interfacePath.c_str());
    return true;
}

bool EmulatedUsbDevice::isPlugged() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return plugged;
}

// Ends the transfers under the lock, then announces the removal without it. A second call finds
// plugged already false and does nothing.
void EmulatedUsbDevice::unplug()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (! plugged)
            return;
        plugged = false;
        model.unplug();
        // What was in flight ends as on a real disconnect.
        for (auto* parked : { &parkedWrites, &parkedReads, &parkedControls })
            while (! parked->empty())
            {
                // Copied before the pop, because finish puts this URB into the completed queue
                // along with the references it owns.
                Urb urb = parked->front();
                parked->pop_front();
                finish (urb, -ENODEV, nullptr, 0);
            }
        // Needed even when nothing was in flight: a client that polls the node wakes up, and its
        // reap then gets ENODEV. Once plugged is false, reap no longer calls quiet, so the node
        // stays writable.
        signalCompletion();
    }
    // libusb notices a removal by its uevent; removing the sysfs entry alone
    // would leave it believing the device is still there.
    umockdev_testbed_uevent (testbed, sysPath.c_str(), "remove");
    withdrawInterfaceEntry();
    umockdev_testbed_remove_device (testbed, sysPath.c_str());
}

//==============================================================================
int EmulatedUsbDevice::onIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    return static_cast<EmulatedUsbDevice*> (self)->handleIoctl (client) ? TRUE : FALSE;
}

// The mutex is held for the whole request, so the handlers called from here rely on it and must
// not lock it themselves. Each path has to complete the ioctl exactly once.
bool EmulatedUsbDevice::handleIoctl (UMockdevIoctlClient* client)
{
    const gulong request = umockdev_ioctl_client_get_request (client);
    UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg (client);

    const std::lock_guard<std::mutex> lock (mutex);
    // Done first, so that an interface claimed by a handle closed since then does not make this
    // request fail with EBUSY.
    dropVanishedClients();

    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY)
    {
        reap (client, argument); // what completed before an unplug can still be reaped
        return true;
    }
    if (! plugged)
    {
        umockdev_ioctl_client_complete (client, -1, ENODEV);
        return true;
    }

    switch (request)
    {
        case USBDEVFS_GET_CAPABILITIES:
        {
            // One URB per transfer whatever its size: the model sees each
            // transfer whole, as the request frames require.
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve (argument, 0, sizeof (uint32_t), nullptr);
            if (caps != nullptr)
            {
                writeInt (caps, 0, USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_CONTINUATION);
                umockdev_ioctl_data_unref (caps);
            }
            // By now caps serves only as a flag for whether the argument could be resolved. Its
            // reference is gone, so it must not be read here.
            umockdev_ioctl_client_complete (client, caps != nullptr ? 0 : -1, caps != nullptr ? 0 : EFAULT);
            return true;
        }
        case USBDEVFS_SUBMITURB: submit (client, argument); return true;
        case USBDEVFS_DISCARDURB: discard (client, argument); return true;
        case USBDEVFS_CLEAR_HALT: clearHalt (client, argument); return true;
        case USBDEVFS_CLAIMINTERFACE: claimInterface (client, argument, true); return true;
        case USBDEVFS_RELEASEINTERFACE: claimInterface (client, argument, false); return true;
        // These succeed without reaching the model or the queues: a URB that is parked stays
        // parked.
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET: umockdev_ioctl_client_complete (client, 0, 0); return true;
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            umockdev_ioctl_client_complete (client, -1, ENODATA); // no kernel driver is bound
            return true;
        // The speed is handed over as the ioctl's return value and not through the argument, so
        // the success result here is 3, not 0.
        case USBDEVFS_GET_SPEED: umockdev_ioctl_client_complete (client, highSpeed, 0); return true;
        default: umockdev_ioctl_client_complete (client, -1, ENOTTY); return true;
    }
}

// Accepts a URB and answers the ioctl before the transfer is worked on. The outcome of the
// transfer, a stall included, reaches the client only through a later reap.
void EmulatedUsbDevice::submit (UMockdevIoctlClient* client, UMockdevIoctlData* argument)
{
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve (argument, 0, sizeof (usbdevfs_urb), nullptr);
    if (urbData == nullptr)
    {
        umockdev_ioctl_client_complete (client, -1, EFAULT);
        return;
    }
    const usbdevfs_urb header = *urbOf (urbData);
    const bool control = header.type == USBDEVFS_URB_TYPE_CONTROL;
    // Only bulk and control transfers are served. A control buffer needs at least 8 bytes, because
    // answerControl reads the setup packet from its start and subtracts those 8 from its length.
    if ((! control && header.type != USBDEVFS_URB_TYPE_BULK) || header.buffer_length < 0
        || (control && header.buffer_length < static_cast<int> (setupBytes)))
    {
        umockdev_ioctl_data_unref (urbData);
        umockdev_ioctl_client_complete (client, -1, EINVAL);
        return;
    }

    UMockdevIoctlData* buffer = nullptr;
    // A transfer of length zero has nothing to resolve and keeps a null buffer, which finish,
    // release and serveParkedReads allow for.
    if (header.buffer_length > 0)
        buffer = umockdev_ioctl_data_resolve (urbData, offsetof (usbdevfs_urb, buffer),
                                              static_cast<gsize> (header.buffer_length), nullptr);
    // From here the Urb owns a reference to the client as well as urbData and buffer. They are
    // given back by release, so the paths below must put the URB into a queue or pass it to
    // finish.
    Urb urb { static_cast<UMockdevIoctlClient*> (g_object_ref (client)), urbData, buffer, header.endpoint };
    umockdev_ioctl_client_complete (client, 0, 0);

    if (control)
    {
        answerControl (urb);
    }
    else if ((urb.endpoint & directionIn) != 0)
    {
        // A read always goes through the queue, even if a reply is ready, so that reads are served
        // in the order they were submitted.
        parkedReads.push_back (urb);
        serveParkedReads();
        watchHeldReply();
    }
    else if (! parkedWrites.empty())
    {
        // A write that comes after a parked one waits behind it without being shown to the model,
        // so it cannot overtake it.
        parkedWrites.push_back (urb);
    }
    else
    {
        const size_t length = static_cast<size_t> (header.buffer_length);
        size_t taken = 0;
        // The model reports in taken how many bytes it accepted. The count goes into actual_length
        // even when the transfer ends as a stall.
        const auto result = model.receiveOut (buffer != nullptr ? buffer->data : nullptr, length, taken);
        if (result == DeviceModel::OutResult::Pending)
        {
            // The device stopped answering: the transfer stays under way until
            // the host discards it or the device goes.
            parkedWrites.push_back (urb);
            return;
        }
        const bool received = result == DeviceModel::OutResult::Accepted;
        finish (urb, received ? 0 : -EPIPE, nullptr, taken);
        // A request may have made a reply ready, or one held back.
        serveParkedReads();
        watchHeldReply();
    }
}

// CLEAR_FEATURE(ENDPOINT_HALT) of the endpoint the argument names: the
// device's endpoint takes transfers again.
void EmulatedUsbDevice::clearHalt (UMockdevIoctlClient* client, UMockdevIoctlData* argument)
{
    unsigned int endpointAddress = 0;
    if (! readUnsignedArgument (client, argument, endpointAddress))
        return;
    if (endpointAddress != UsbDescriptors::inEndpoint && endpointAddress != UsbDescriptors::outEndpoint)
    {
        umockdev_ioctl_client_complete (client, -1, ENOENT);
        return;
    }
    // Bit 7 of the address is the direction: 0x81 & 0x80 is non-zero and clears the IN side, while
    // 0x01 clears the OUT side.
    model.clearHalt ((endpointAddress & directionIn) != 0);
    umockdev_ioctl_client_complete (client, 0, 0);
}

// Keeps at most one holder for each interface number, with a reference to the client so that the
// pointer in claims stays valid after its connection closes.
void EmulatedUsbDevice::claimInterface (UMockdevIoctlClient* client, UMockdevIoctlData* argument, bool claim)
{
    unsigned int interface = 0;
    if (! readUnsignedArgument (client, argument, interface))
        return;

    const auto held = claims.find (interface);
    const bool heldHere = held != claims.end() && held->second == client;
    if (claim)
    {
        if (held != claims.end() && ! heldHere)
        {
            umockdev_ioctl_client_complete (client, -1, EBUSY);
            return;
        }
        // A repeated claim by the holder succeeds without taking another reference, so a single
        // release is enough to free the interface.
        if (! heldHere)
            claims[interface] = static_cast<UMockdevIoctlClient*> (g_object_ref (client));
    }
    else
    {
        // Releasing an interface this handle has not claimed is an error.
        if (! heldHere)
        {
            umockdev_ioctl_client_complete (client, -1, EINVAL);
            return;
        }
        g_object_unref (held->second);
        claims.erase (held);
    }
    umockdev_ioctl_client_complete (client, 0, 0);
}

// Answers GET_DESCRIPTOR from the prepared descriptors and stalls other requests. The setup packet
// holds the descriptor index in byte 2, its type in byte 3, the language in bytes 4 and 5 and the
// wanted length in bytes 6 and 7.
void EmulatedUsbDevice::answerControl (Urb& urb)
{
    const uint8_t* setup = urb.buffer->data;
    const uint8_t requestType = setup[0];
    const uint8_t request = setup[1];
    const uint8_t descriptorIndex = setup[2];
    const uint8_t descriptorType = setup[3];
    const size_t wanted = LittleEndian::readU16 (setup + 6); // wLength
    // The answer is limited by what the host asked for and by the space after the setup packet. A
    // host that asks for 9 bytes of a 32-byte configuration gets just the first 9, which include
    // the total length it needs to ask again.
    const size_t room = std::min (wanted, static_cast<size_t> (urb.buffer->data_len) - setupBytes);

    if (requestType != directionIn || request != requestGetDescriptor)
    {
        finish (urb, -EPIPE, nullptr, 0); // the device stalls what it does not know
        return;
    }

    if (descriptorType == 3 && model.getDescription().usb.silentStrings)
    {
        parkedControls.push_back (urb); // until the host discards it
        return;
    }

    std::vector<uint8_t> answer;
    if (descriptorType == 1)
        answer = descriptors.device;
    else if (descriptorType == 2)
        answer = descriptors.configuration;
    else if (descriptorType == 3)
        answer = descriptors.string (descriptorIndex, LittleEndian::readU16 (setup + 4)); // wIndex: the language

    // Empty stands for an unknown descriptor type, a string the device lacks or a language it does
    // not answer in. All of these end as a stall.
    if (answer.empty())
    {
        finish (urb, -EPIPE, nullptr, 0);
        return;
    }
    // The data stage follows the setup packet in the URB's buffer.
    finish (urb, 0, answer.data(), std::min (answer.size(), room), setupBytes);
}

// Offers the model the oldest parked read until it has nothing to send or no read is left. On
// Pending the URB stays at the front untouched, so a later call resumes with the same one.
void EmulatedUsbDevice::serveParkedReads()
{
    while (! parkedReads.empty())
    {
        Urb& urb = parkedReads.front();
        std::vector<uint8_t> reply (static_cast<size_t> (urb.buffer != nullptr ? urb.buffer->data_len : 0));
        size_t length = 0;
        const auto result = model.sendIn (reply.data(), reply.size(), length);
        if (result == DeviceModel::InResult::Pending)
            return;

        // The reference into the queue dies with pop_front, so the URB is copied out first.
        Urb done = urb;
        parkedReads.pop_front();
        if (result == DeviceModel::InResult::Data)
            finish (done, 0, reply.data(), std::min (length, reply.size()));
        else
            finish (done, -EPIPE, nullptr, 0);
    }
}

// Makes sure something wakes up when a held reply falls due, as no ioctl may arrive by then. The
// thread is started only the first time a read is waiting for a held reply. Callers hold the
// mutex.
void EmulatedUsbDevice::watchHeldReply()
{
    if (parkedReads.empty() || ! model.isReplyHeld())
        return;
    if (! clock.joinable())
        clock = std::thread ([this] { keepTime(); });
    clockWake.notify_all();
}

// Body of the timer thread. It owns the mutex except while it waits, and it reads the state afresh
// after each wake-up, so an early or spurious one does no harm.
void EmulatedUsbDevice::keepTime()
{
    std::unique_lock<std::mutex> lock (mutex);
    while (! stopping)
    {
        if (plugged && model.isReplyHeld())
        {
            // The wait ends at the due time or on a notification. Either way the loop tests again
            // whether the reply is still held before it serves any read.
            clockWake.wait_until (lock, model.getReplyDue());
            continue;
        }
        if (plugged)
            serveParkedReads(); // what fell due
        // Without a held reply there is no deadline, so the thread sleeps until watchHeldReply or
        // the destructor notifies it.
        clockWake.wait (lock);
    }
}

// Records the outcome in the client's URB and queues it for reaping. The caller must have taken
// the URB out of its parked queue, as ownership passes to completed. The offset moves only the
// data: an 18-byte descriptor is written from byte 8 on, while actual_length is 18. With null
// data, length is just reported.
void EmulatedUsbDevice::finish (Urb urb, int status, const uint8_t* data, size_t length, size_t offset)
{
    if (data != nullptr && length > 0 && urb.buffer != nullptr)
        umockdev_ioctl_data_update (urb.buffer, offset, const_cast<guint8*> (data), static_cast<gint> (length));
    writeInt (urb.urb, offsetof (usbdevfs_urb, status), status);
    writeInt (urb.urb, offsetof (usbdevfs_urb, actual_length), static_cast<int> (length));
    completed.push_back (urb);
    signalCompletion();
}

// Hands over one URB per call, the oldest completed one that belongs to this client. URBs of other
// clients are passed over and stay queued.
void EmulatedUsbDevice::reap (UMockdevIoctlClient* client, UMockdevIoctlData* argument)
{
    for (auto it = completed.begin(); it != completed.end(); ++it)
    {
        if (it->client != client)
            continue;

        // If the slot cannot be resolved, the URB stays in the queue and can still be reaped by a
        // later call.
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve (argument, 0, sizeof (void*), nullptr);
        if (slot == nullptr)
        {
            umockdev_ioctl_client_complete (client, -1, EFAULT);
            return;
        }
        umockdev_ioctl_data_set_ptr (slot, 0, it->urb);
        umockdev_ioctl_data_unref (slot);
        umockdev_ioctl_client_complete (client, 0, 0);
        release (*it);
        completed.erase (it);
        // The node may stop being writable only when no completed URB is left for anyone, since
        // all clients poll the same FIFO.
        if (completed.empty() && plugged)
            quiet();
        return;
    }

    // The queue can also have been emptied by dropVanishedClients, which leaves the FIFO drained.
    // Filling it here keeps a client from being woken again and again for nothing.
    if (completed.empty() && plugged)
        quiet();
    umockdev_ioctl_client_complete (client, -1, plugged ? EAGAIN : ENODEV);
}

void EmulatedUsbDevice::discard (UMockdevIoctlClient* client, UMockdevIoctlData* argument)
{
    // The argument is the URB's address in the client, not a pointer to resolve.
    const gulong urbAddress = *reinterpret_cast<const gulong*> (argument->data);
    // Completed URBs are not searched: one that has already finished gets EINVAL here and is
    // reaped with its real result.
    for (auto* parked : { &parkedReads, &parkedWrites, &parkedControls })
        for (auto it = parked->begin(); it != parked->end(); ++it)
        {
            if (it->client == client && it->urb->client_addr == urbAddress)
            {
                Urb urb = *it;
                parked->erase (it);
                // A discarded URB is not dropped. It goes to the completed queue with -ENOENT, and
                // the client still has to reap it.
                finish (urb, -ENOENT, nullptr, 0);
                umockdev_ioctl_client_complete (client, 0, 0);
                return;
            }
        }
    umockdev_ioctl_client_complete (client, -1, EINVAL);
}

void EmulatedUsbDevice::dropVanishedClients()
{
    // A closed handle holds no interface.
    for (auto it = claims.begin(); it != claims.end();)
    {
        if (umockdev_ioctl_client_get_connected (it->second))
        {
            ++it;
            continue;
        }
        g_object_unref (it->second);
        // erase returns the next element, so the iterator is advanced by hand only for entries
        // that are kept.
        it = claims.erase (it);
    }

    // A closed connection cannot take its URBs back; forget them.
    for (auto* queue : { &parkedReads, &parkedWrites, &parkedControls, &completed })
    {
        for (auto it = queue->begin(); it != queue->end();)
        {
            if (umockdev_ioctl_client_get_connected (it->client))
            {
                ++it;
                continue;
            }
            release (*it);
            it = queue->erase (it);
        }
    }
}

unsigned EmulatedUsbDevice::countOpenHandles() const
{
    // Every descriptor of this process that refers to the node, but the
    // emulator's own; a closed one is gone from the list at once.
    unsigned handles = 0;
    DIR* fds = ::opendir ("/proc/self/fd");
    if (fds == nullptr)
        return 0;
    while (const dirent* entry = ::readdir (fds))
    {
        const int fd = std::atoi (entry->d_name);
        // Skips "." and "..", the emulator's own end of the FIFO, and the descriptor that this
        // listing itself has open.
        if (entry->d_name[0] == '.' || fd == fifo || fd == ::dirfd (fds))
            continue;
        char target[PATH_MAX] = {};
        const std::string link = std::string ("/proc/self/fd/") + entry->d_name;
        // readlink does not terminate its result, so the comparison uses the returned length.
        const auto length = ::readlink (link.c_str(), target, sizeof (target) - 1);
        if (length > 0 && std::string (target, static_cast<size_t> (length)) == nodePath)
            ++handles;
    }
    ::closedir (fds);
    return handles;
}

// Counts parked URBs and also completed ones not reaped yet. Those of closed connections are left
// out, even if no later ioctl has made dropVanishedClients remove them.
size_t EmulatedUsbDevice::countUrbsInFlight() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    size_t urbs = 0;
    for (const auto* queue : { &parkedReads, &parkedWrites, &parkedControls, &completed })
        for (const auto& urb : *queue)
            urbs += umockdev_ioctl_client_get_connected (urb.client) ? 1 : 0;
    return urbs;
}

// Gives back what submit took. It must run once for each URB, just before its queue entry is
// erased or the queue itself goes.
void EmulatedUsbDevice::release (Urb& urb)
{
    if (urb.buffer != nullptr)
        umockdev_ioctl_data_unref (urb.buffer);
    umockdev_ioctl_data_unref (urb.urb);
    g_object_unref (urb.client);
}

// Empties the FIFO, which makes the node writable and so wakes clients that poll it for output.
// The read fails once nothing is left, which ends the loop. Before attach has opened the FIFO this
// does nothing.
void EmulatedUsbDevice::signalCompletion()
{
    char sink[65536];
    while (fifo >= 0 && ::read (fifo, sink, sizeof (sink)) > 0)
    {
    }
}

// Fills the FIFO until a write would block, so that the node no longer polls as writable. On Linux
// a write of 4096 bytes to a pipe goes in whole or not at all.
void EmulatedUsbDevice::quiet()
{
    static const char filler[4096] = {};
    while (fifo >= 0 && ::write (fifo, filler, sizeof (filler)) > 0)
    {
    }
}

//==============================================================================
bool UsbTestbed::isUnderPreload()
{
    const char* preload = std::getenv ("LD_PRELOAD");
    return preload != nullptr && std::strstr (preload, "libumockdev-preload") != nullptr;
}

// On failure testbed stays null and error holds the reason. Methods that need the testbed test for
// null, so the object can still be used and destroyed.
UsbTestbed::UsbTestbed()
{
    if (! isUnderPreload())
    {
        error = "not running under umockdev's preload (start through umockdev-wrapper)";
        return;
    }
    testbed = umockdev_testbed_new();
    if (testbed == nullptr)
        error = "cannot create the umockdev testbed";
}

UsbTestbed::~UsbTestbed()
{
    if (testbed == nullptr)
        return;
    // The handlers carry a bare pointer to their device, so they are detached while the devices
    // still exist. The devices themselves go last.
    for (auto& device : devices)
        umockdev_testbed_detach_ioctl (testbed, device->getDevnode().c_str(), nullptr);
    g_object_unref (testbed);
    devices.clear();
}

std::string UsbTestbed::getRootDir() const
{
    if (testbed == nullptr)
        return {};
    gchar* root = umockdev_testbed_get_root_dir (testbed);
    std::string result (root);
    g_free (root);
    return result;
}

// Creates a new device for the slot's existing unit, under an address not used before, so that a
// replugged device appears at a new node.
EmulatedUsbDevice* UsbTestbed::plugInto (Slot& slot)
{
    std::unique_ptr<EmulatedUsbDevice> device (new EmulatedUsbDevice (testbed, slot.unit, slot.busNumber,
                                                                      nextAddress++));
    const bool attached = device->attach (error);
    // Kept even when half attached: the handler may already be registered.
    devices.push_back (std::move (device));
    if (! attached)
        return nullptr;
    // Set only on success. The pointer stays valid after an unplug, because devices keeps its
    // entries until the testbed is destroyed.
    slot.latest = devices.back().get();
    return slot.latest;
}

int UsbTestbed::add (const DeviceDescription& description)
{
    if (testbed == nullptr)
        return -1;
    // The first slot is number 0 and gets bus 1, the next one bus 2, so each emulated device sits
    // on a bus of its own.
    slots.push_back ({ std::make_shared<EmulatedUsbDevice::Unit> (description),
                       static_cast<unsigned> (slots.size() + 1) });
    if (plugInto (slots.back()) == nullptr)
    {
        // The half-attached device stays in devices and shares ownership of the unit, so dropping
        // the slot does not take the model away from it.
        slots.pop_back();
        return -1;
    }
    return static_cast<int> (slots.size()) - 1;
}

bool UsbTestbed::unplug (int slot)
{
    auto* current = device (slot);
    if (current == nullptr)
        return false;
    current->unplug();
    return true;
}

// Plugs the same model in again as a new device. It fails for an unknown slot and for one whose
// device is still plugged.
bool UsbTestbed::plug (int slot)
{
    if (slot < 0 || slot >= getNumSlots() || device (slot) != nullptr)
        return false;
    auto& plugged = slots[static_cast<size_t> (slot)];
    {
        // The device that was unplugged no longer touches the model.
        const std::lock_guard<std::mutex> lock (plugged.unit->mutex);
        plugged.unit->model.replug();
    }
    return plugInto (plugged) != nullptr;
}

// Returns the slot's most recent device even after it was unplugged, whereas device() gives null
// for one that is no longer plugged.
EmulatedUsbDevice* UsbTestbed::lastDevice (int slot) const
{
    if (slot < 0 || slot >= getNumSlots())
        return nullptr;
    return slots[static_cast<size_t> (slot)].latest;
}

// Goes through every device ever created, those unplugged long ago included, so a handle or
// transfer left over from before a replug shows up too. An empty result means that nothing was
// found.
std::string UsbTestbed::describeLeftovers() const
{
    std::string leftovers;
    for (const auto& device : devices)
    {
        const std::string name = "device " + device->getDevnode();
        if (device->isPlugged())
            leftovers += name + " is still plugged\n";
        if (const auto handles = device->countOpenHandles(); handles != 0)
            leftovers += name + " has " + std::to_string (handles) + " handle(s) open\n";
        if (const auto urbs = device->countUrbsInFlight(); urbs != 0)
            leftovers += name + " has " + std::to_string (urbs) + " transfer(s) in flight\n";
    }
    return leftovers;
}

EmulatedUsbDevice* UsbTestbed::device (int slot) const
{
    auto* latest = lastDevice (slot);
    return latest != nullptr && latest->isPlugged() ? latest : nullptr;
}

} // namespace emu
