// The macOS backend on the emulated IOKit: which interface of a device it
// opens, string descriptors that arrive short, the registry's order, devices
// it has to pass over, a search that finds nothing, a device the system left
// unconfigured, its shared state and clock, and that it gives back every IOKit
// object it obtained. Then what the emulated IOKit itself does where the
// system is less forgiving than a stand-in might be.

#include "MacUsbBus.h"
#include "VireoRpcMac.h"

#include <mach/mach_time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{

template <typename Counted>
using Held = VireoRpcHeld<Counted>;

namespace Bus = emu::mac::Bus;
using emu::mac::DeviceOptions;
using emu::mac::InterfaceShape;
using emu::mac::PipeShape;

const std::vector<PipeShape> bulkPair = { { kUSBIn, kUSBBulk }, { kUSBOut, kUSBBulk } };

emu::DeviceDescription makeDescription (const std::string& serial = "VS-1")
{
    emu::DeviceDescription description;
    description.usb.vendorID = 0x1D50;
    description.usb.productID = 0x6174;
    description.usb.manufacturer = "Vireo Instruments";
    description.usb.product = "Vireo Sample Device";
    description.usb.serial = serial;
    description.usb.interfaceName = "Vireo Update (RPC)";
    description.ranges = { { 0x0000, 0x0001, 0x0001, "Firmware" } };
    return description;
}

class MacBackend : public ::testing::Test
{
protected:
    void TearDown() override
    {
        Bus::unplugAll();
        // Every registry object, plug-in and interface the backend obtained
        // has been given back once its roots, enumerators and devices are gone.
        EXPECT_EQ (Bus::liveObjects(), 0u);
    }

    // The serial numbers of the devices one enumeration opens, in order.
    static std::vector<std::string> enumerate (uint16_t vendorID = 0xFFFF, uint16_t productID = 0xFFFF)
    {
        VireoRpcMac root;
        std::vector<std::string> serials;
        Held<VireoRpc::Enumerator> enumerator (root.EnumerateCompatibleDevices (vendorID, productID));
        EXPECT_NE (enumerator, nullptr);
        for (; enumerator != nullptr && enumerator->isValid(); enumerator->next())
        {
            Held<VireoRpc::UsbDevice> device (enumerator->getDevice());
            if (device == nullptr)
                continue; // no RPC interface, or one that cannot be opened
            serials.push_back (device->getSerialNumber() != nullptr ? device->getSerialNumber() : "(null)");
        }
        return serials;
    }

    static Held<VireoRpc::UsbDevice> openOnly (VireoRpc& root)
    {
        Held<VireoRpc::Enumerator> enumerator (root.EnumerateCompatibleDevices (0xFFFF, 0xFFFF));
        return Held<VireoRpc::UsbDevice> (enumerator != nullptr ? enumerator->getDevice() : nullptr);
    }
};

// The first USB device service in the registry, as a program on the platform
// finds it; released by the caller. IO_OBJECT_NULL when there is none.
io_service_t firstDeviceService()
{
    io_iterator_t services = IO_OBJECT_NULL;
    if (IOServiceGetMatchingServices (MACH_PORT_NULL, IOServiceMatching ("IOUSBDevice"), &services) != kIOReturnSuccess
        || services == IO_OBJECT_NULL)
        return IO_OBJECT_NULL;
    const io_service_t service = IOIteratorNext (services);
    IOObjectRelease (services);
    return service;
}

// The plug-in of the first USB device service; destroyed by the caller.
IOCFPlugInInterface** firstDevicePlugIn()
{
    const io_service_t service = firstDeviceService();
    if (service == IO_OBJECT_NULL)
        return nullptr;
    IOCFPlugInInterface** plugIn = nullptr;
    SInt32 score = 0;
    if (IOCreatePlugInInterfaceForService (service, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plugIn,
                                           &score)
        != kIOReturnSuccess)
        plugIn = nullptr;
    IOObjectRelease (service);
    return plugIn;
}

IOUSBDeviceInterface500** deviceInterfaceOf (IOCFPlugInInterface** plugIn)
{
    IOUSBDeviceInterface500** device = nullptr;
    if ((*plugIn)->QueryInterface (plugIn, CFUUIDGetUUIDBytes (kIOUSBDeviceInterfaceID500),
                                   reinterpret_cast<LPVOID*> (&device))
        != S_OK)
        return nullptr;
    return device;
}

// The device interface of the first USB device in the registry, as a program
// on the platform gets it; released by the caller.
IOUSBDeviceInterface500** firstDeviceInterface()
{
    IOCFPlugInInterface** plugIn = firstDevicePlugIn();
    if (plugIn == nullptr)
        return nullptr;
    auto** device = deviceInterfaceOf (plugIn);
    IODestroyPlugInInterface (plugIn);
    return device;
}

// The interfaces an interface iterator of the device lists.
size_t countInterfaces (IOUSBDeviceInterface500** device)
{
    IOUSBFindInterfaceRequest request { kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
                                        kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare };
    io_iterator_t interfaces = IO_OBJECT_NULL;
    EXPECT_EQ ((*device)->CreateInterfaceIterator (device, &request, &interfaces), kIOReturnSuccess);
    if (interfaces == IO_OBJECT_NULL)
        return 0;
    size_t count = 0;
    while (const io_service_t service = IOIteratorNext (interfaces))
    {
        ++count;
        IOObjectRelease (service);
    }
    IOObjectRelease (interfaces);
    return count;
}

std::string textOrNull (const std::unique_ptr<char[]>& text)
{
    return text != nullptr ? text.get() : "(null)";
}

} // namespace

TEST_F (MacBackend, TheRpcInterfaceIsFoundBehindAnotherVendorInterface)
{
    DeviceOptions options;
    // Vendor class, two bulk pipes, but not named as the RPC interface.
    options.interfacesBefore = { { 0xFF, 0x44, 0x00, "Vireo MIDI", bulkPair } };
    auto plugged = Bus::plug (makeDescription(), options);

    VireoRpcMac root;
    auto device = openOnly (root);
    ASSERT_NE (device, nullptr);
    EXPECT_TRUE (plugged->isInterfaceOpen());
    // Requests reach the model behind the second interface.
    EXPECT_TRUE (device->UsbTransact (0x0F00, nullptr, 0, nullptr, 0, 0));
    EXPECT_EQ (device->getReplyStatus(), 0);
    plugged->withModel ([] (emu::DeviceModel& model) { EXPECT_EQ (model.getTranscript().size(), 1u); });

    device.reset();
    EXPECT_FALSE (plugged->isInterfaceOpen());
}

TEST_F (MacBackend, InterfacesThatAreNotTheRpcOneArePassedOver)
{
    struct Case
    {
        const char* serial;
        InterfaceShape interface;
    };
    // Each device's own interface is not an RPC one (class 0xFE); its only
    // candidate is the interface listed ahead of it.
    const Case cases[] = {
        { "word-blank-rpc", { 0xFF, 0x44, 0x00, "Vireo Update (RPC)", bulkPair } },
        { "exactly-rpc", { 0xFF, 0x44, 0x00, "(RPC)", bulkPair } },
        { "further-suffix", { 0xFF, 0x44, 0x00, "Vireo Update (RPC) (2)", bulkPair } },
        { "three-endpoints", { 0xFF, 0x44, 0x00, "Vireo Update (RPC)", { bulkPair[0], bulkPair[1], bulkPair[0] } } },
        { "class-fe", { 0xFE, 0x44, 0x00, "Vireo Update (RPC)", bulkPair } },
        { "interrupt-pipes",
          { 0xFF, 0x44, 0x00, "Vireo Update (RPC)", { { kUSBIn, kUSBInterrupt }, { kUSBOut, kUSBInterrupt } } } },
        { "two-in-pipes", { 0xFF, 0x44, 0x00, "Vireo Update (RPC)", { bulkPair[0], bulkPair[0] } } },
        { "no-name", { 0xFF, 0x44, 0x00, "", bulkPair } },
    };
    for (const auto& c : cases)
    {
        auto description = makeDescription (c.serial);
        description.usb.interfaceClass = 0xFE;
        DeviceOptions options;
        options.interfacesBefore = { c.interface };
        Bus::plug (description, options);
    }

    // Opened devices carry their traffic to a model only through the model's own
    // interface; here only that an interface was accepted matters.
    EXPECT_EQ (enumerate(), (std::vector<std::string> { "word-blank-rpc", "exactly-rpc" }));
}

TEST_F (MacBackend, WithoutFiltersEveryRpcDeviceComesInRegistryOrder)
{
    auto other = makeDescription ("not-rpc");
    other.usb.interfaceName = "Vireo Update";
    for (const auto& description : { makeDescription ("C"), other, makeDescription ("A"), makeDescription ("B") })
        Bus::plug (description);

    EXPECT_EQ (enumerate(), (std::vector<std::string> { "C", "A", "B" }));
}

TEST_F (MacBackend, DevicesThatCannotBeOpenedArePassedOver)
{
    DeviceOptions heldElsewhere;
    heldElsewhere.interfaceHeldElsewhere = true;
    auto held = Bus::plug (makeDescription ("held"), heldElsewhere);
    DeviceOptions noUserClient;
    noUserClient.noUserClient = true;
    Bus::plug (makeDescription ("no-user-client"), noUserClient);
    Bus::plug (makeDescription ("free"));

    EXPECT_EQ (enumerate(), std::vector<std::string> { "free" });
    EXPECT_FALSE (held->isInterfaceOpen());
}

TEST_F (MacBackend, AnOpenedInterfaceIsNotOpenedTwice)
{
    Bus::plug (makeDescription ("only"));
    VireoRpcMac root;
    auto first = openOnly (root);
    ASSERT_NE (first, nullptr);
    // The program holds the interface: a second opening finds nothing free.
    EXPECT_EQ (openOnly (root), nullptr);
    first.reset();
    EXPECT_NE (openOnly (root), nullptr);
}

TEST_F (MacBackend, StringsArriveShortOrNotAtAll)
{
    auto description = makeDescription ("VS-1");
    description.usb.manufacturer.clear(); // string index 0
    description.usb.product = "Vireo Sample";
    DeviceOptions options;
    options.cutStrings[emu::mac::ProductString] = 7; // length, type and units at bytes 2, 4, 6
    options.cutStrings[emu::mac::SerialString] = 2;  // length and type only: empty
    Bus::plug (description, options);

    VireoRpcMac root;
    auto device = openOnly (root);
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getManufacturerName(), nullptr);
    ASSERT_NE (device->getProductName(), nullptr);
    EXPECT_STREQ (device->getProductName(), "Vir");
    EXPECT_EQ (device->getSerialNumber(), nullptr);
}

TEST_F (MacBackend, AnInterfaceNameCutShortIsNoRpcName)
{
    DeviceOptions options;
    options.cutStrings[emu::mac::FirstInterfaceString] = 30; // "Vireo Update (" of "Vireo Update (RPC)"
    Bus::plug (makeDescription(), options);
    EXPECT_TRUE (enumerate().empty());
}

TEST_F (MacBackend, GetAllocatedStringTakesTheLowBytesOfWhatArrived)
{
    auto description = makeDescription();
    description.usb.product = std::string ("Caf\xE9", 4) + std::string (1, '\0') + "hidden";
    description.usb.serial = std::string (126, 'x');
    DeviceOptions options;
    options.cutStrings[emu::mac::ManufacturerString] = 7;
    Bus::plug (description, options);

    auto** device = firstDeviceInterface();
    ASSERT_NE (device, nullptr);
    const UInt16 language = VireoRpcMac::getStringLanguage (device);
    EXPECT_EQ (language, 0x0409);
    EXPECT_EQ (VireoRpcMac::getAllocatedString (device, language, 0), nullptr);
    EXPECT_EQ (textOrNull (VireoRpcMac::getAllocatedString (device, language, emu::mac::ManufacturerString)), "Vir");
    // A zero character ends the text.
    EXPECT_EQ (textOrNull (VireoRpcMac::getAllocatedString (device, language, emu::mac::ProductString)), "Caf\xE9");
    EXPECT_EQ (textOrNull (VireoRpcMac::getAllocatedString (device, language, emu::mac::SerialString)),
               std::string (126, 'x'));
    // An index the device does not have: the request fails.
    EXPECT_EQ (VireoRpcMac::getAllocatedString (device, language, 77), nullptr);
    (*device)->Release (device);
}

TEST_F (MacBackend, ASearchThatFindsNothingGivesAnEmptyEnumerator)
{
    // Nothing plugged: the registry search succeeds without an iterator.
    VireoRpcMac root;
    Held<VireoRpc::Enumerator> enumerator (root.EnumerateCompatibleDevices (0xFFFF, 0xFFFF));
    ASSERT_NE (enumerator, nullptr);
    EXPECT_FALSE (enumerator->isValid());
    EXPECT_EQ (enumerator->getDevice(), nullptr);
    EXPECT_FALSE (enumerator->next());

    // A device plugged afterwards is found by the next search.
    Bus::plug (makeDescription ("later"));
    EXPECT_EQ (enumerate(), std::vector<std::string> { "later" });
}

TEST_F (MacBackend, ADeviceTheSystemLeftUnconfiguredIsConfiguredAndUsed)
{
    DeviceOptions options;
    options.startsUnconfigured = true;
    options.interfacesBefore = { { 0xFF, 0x44, 0x00, "Vireo MIDI", bulkPair } };
    auto plugged = Bus::plug (makeDescription ("unconfigured"), options);
    ASSERT_EQ (plugged->getConfiguration(), 0);

    VireoRpcMac root;
    auto device = openOnly (root);
    ASSERT_NE (device, nullptr);
    EXPECT_STREQ (device->getSerialNumber(), "unconfigured");
    // Its one configuration is set, and the device itself is not kept open.
    EXPECT_EQ (plugged->getConfiguration(), 1);
    EXPECT_FALSE (plugged->isDeviceOpen());
    EXPECT_TRUE (plugged->isInterfaceOpen());

    EXPECT_TRUE (device->UsbTransact (0x0F00, nullptr, 0, nullptr, 0, 0));
    EXPECT_EQ (device->getReplyStatus(), 0);
    plugged->withModel ([] (emu::DeviceModel& model) { EXPECT_EQ (model.getTranscript().size(), 1u); });
}

TEST_F (MacBackend, AnUnconfiguredDeviceThatIsNotOursIsLeftAlone)
{
    struct Case
    {
        const char* what;
        uint8_t interfaceClass;
        const char* interfaceName;
        bool heldElsewhere;
        uint16_t vendorFilter;
    };
    // Each device is unconfigured and has one interface: the model's own.
    const Case cases[] = {
        { "an interface of another class", 0xFE, "Vireo Update (RPC)", false, 0xFFFF },
        { "an interface not named as an RPC one", 0xFF, "Vireo Update", false, 0xFFFF },
        { "an interface without a name", 0xFF, "", false, 0xFFFF },
        { "another vendor than the one searched for", 0xFF, "Vireo Update (RPC)", false, 0x0001 },
        { "a device another program holds", 0xFF, "Vireo Update (RPC)", true, 0xFFFF },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto description = makeDescription();
        description.usb.interfaceClass = c.interfaceClass;
        description.usb.interfaceName = c.interfaceName;
        DeviceOptions options;
        options.startsUnconfigured = true;
        options.deviceHeldElsewhere = c.heldElsewhere;
        auto plugged = Bus::plug (description, options);

        EXPECT_TRUE (enumerate (c.vendorFilter).empty());
        EXPECT_EQ (plugged->getConfiguration(), 0);
        EXPECT_FALSE (plugged->isDeviceOpen());
        Bus::unplugAll();
    }
}

TEST_F (MacBackend, NoRegistrySearchGivesNoEnumerator)
{
    Bus::plug (makeDescription());
    Bus::setRegistryAvailable (false);
    VireoRpcMac root;
    EXPECT_EQ (root.EnumerateCompatibleDevices (0xFFFF, 0xFFFF), nullptr);
    Bus::setRegistryAvailable (true);
    Held<VireoRpc::Enumerator> enumerator (root.EnumerateCompatibleDevices (0xFFFF, 0xFFFF));
    EXPECT_NE (enumerator, nullptr);
}

TEST_F (MacBackend, SharedStateLivesFromTheFirstRootToTheLast)
{
    ASSERT_EQ (MacIf::RefCount, 0);
    ASSERT_EQ (MacIf::theIf, nullptr);
    {
        Held<VireoRpcMac> first (new VireoRpcMac());
        const char* token = MacIf::theIf;
        ASSERT_NE (token, nullptr);
        EXPECT_STREQ (MacIf::szDeviceClass, "IOUSBDevice");
        EXPECT_EQ (first->getReferenceCount(), 1);
        {
            Held<VireoRpcMac> second (new VireoRpcMac());
            EXPECT_EQ (MacIf::RefCount, 2);
            EXPECT_EQ (MacIf::theIf, token);
        }
        EXPECT_EQ (MacIf::RefCount, 1);
        EXPECT_EQ (MacIf::theIf, token);
    }
    EXPECT_EQ (MacIf::RefCount, 0);
    EXPECT_EQ (MacIf::theIf, nullptr);
    EXPECT_STREQ (MacIf::szDeviceClass, "IOUSBDevice");
}

TEST_F (MacBackend, TimeStampsAreSecondsWhateverTheTickLength)
{
    mach_timebase_info_data_t timeBase {};
    mach_timebase_info (&timeBase);
    ASSERT_NE (timeBase.numer, timeBase.denom) << "the emulated ticks should not be nanoseconds";

    VireoRpcMac root;
    const auto steadyBefore = std::chrono::steady_clock::now();
    const double before = root.getTimeStamp();
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    const double after = root.getTimeStamp();
    const std::chrono::duration<double> steady = std::chrono::steady_clock::now() - steadyBefore;

    // The same interval on both clocks, to well within the tick conversion's error.
    EXPECT_NEAR (after - before, steady.count(), 0.005);
}

TEST_F (MacBackend, AfterACancelNothingMoreReachesTheDevice)
{
    auto plugged = Bus::plug (makeDescription());
    VireoRpcMac root;
    auto device = openOnly (root);
    ASSERT_NE (device, nullptr);

    root.cancelTransfers();
    EXPECT_FALSE (device->UsbTransact (0x0F00, nullptr, 0, nullptr, 0, 0));
    EXPECT_FALSE (device->isValid());
    plugged->withModel ([] (emu::DeviceModel& model) { EXPECT_TRUE (model.getTranscript().empty()); });
    // The interface stays open until the device is given up.
    EXPECT_TRUE (plugged->isInterfaceOpen());
    device.reset();
    EXPECT_FALSE (plugged->isInterfaceOpen());
}

TEST_F (MacBackend, ShortReadsReportedAsUnderrunsAreCompletedReads)
{
    // Every reply is shorter than the read that takes it, and the system
    // reports each such read as an underrun with the bytes that came; a reply
    // longer than the first read ends in a short second one.
    for (const unsigned extraReplyWords : { 0u, 600u })
    {
        SCOPED_TRACE (extraReplyWords == 0 ? "replies within one read" : "replies over two reads");
        auto description = makeDescription();
        description.extraReplyWords = extraReplyWords;
        DeviceOptions options;
        options.shortReadsUnderrun = true;
        auto plugged = Bus::plug (description, options);
        {
            VireoRpcMac root;
            auto device = openOnly (root);
            ASSERT_NE (device, nullptr);
            Held<VireoRpc::VireoProgrammer> programmer (root.discoverProgrammer (device.get()));
            ASSERT_NE (programmer, nullptr);
            const auto* range = programmer->getRange (0);
            const unsigned words = range->getFragmentWordSize();
            std::vector<uint8_t> image (4 * 2 * words);
            for (size_t i = 0; i < image.size(); ++i)
                image[i] = (uint8_t) (i * 7 + 1);
            ASSERT_TRUE (range->programBegin (range->start));
            ASSERT_TRUE (range->programBlock (image.data(), words, 4));
            ASSERT_TRUE (range->programEnd());
            EXPECT_EQ (device->getReplyStatus(), emu::DeviceModel::Ok);
            EXPECT_TRUE (device->isValid());
            plugged->withModel ([&image] (emu::DeviceModel& model) {
                const auto& memory = model.getRangeMemory (0);
                ASSERT_GE (memory.size(), image.size());
                EXPECT_TRUE (std::equal (image.begin(), image.end(), memory.begin()));
            });
        }
        Bus::unplugAll();
    }
}

//==============================================================================
// The emulated IOKit itself, where the system is stricter than a stand-in
// might be.

class EmulatedIOKit : public ::testing::Test
{
protected:
    void TearDown() override
    {
        Bus::unplugAll();
        EXPECT_EQ (Bus::liveObjects(), 0u);
    }
};

TEST_F (EmulatedIOKit, DestroyingAPlugInClosesTheDeviceOpenedThroughIt)
{
    auto plugged = Bus::plug (makeDescription());
    IOCFPlugInInterface** plugIn = firstDevicePlugIn();
    ASSERT_NE (plugIn, nullptr);
    auto** device = deviceInterfaceOf (plugIn);
    ASSERT_NE (device, nullptr);

    ASSERT_EQ ((*device)->USBDeviceOpen (device), kIOReturnSuccess);
    EXPECT_TRUE (plugged->isDeviceOpen());
    // The plug-in and the device interface are one object: its Stop closes the
    // device, while the device interface's reference keeps the object.
    EXPECT_EQ (IODestroyPlugInInterface (plugIn), kIOReturnSuccess);
    EXPECT_FALSE (plugged->isDeviceOpen());
    EXPECT_EQ ((*device)->USBDeviceClose (device), kIOReturnNotOpen);
    (*device)->Release (device);
}

TEST_F (EmulatedIOKit, ServicesConformToTheirOlderClassNameThroughItsOverride)
{
    Bus::plug (makeDescription());
    const io_service_t service = firstDeviceService();
    ASSERT_NE (service, IO_OBJECT_NULL);
    EXPECT_TRUE (IOObjectConformsTo (service, "IOUSBHostDevice"));
    EXPECT_TRUE (IOObjectConformsTo (service, "IOService"));
    EXPECT_TRUE (IOObjectConformsTo (service, "IOUSBDevice")); // its IOClassNameOverride
    EXPECT_FALSE (IOObjectConformsTo (service, "IOUSBInterface"));
    EXPECT_FALSE (IOObjectConformsTo (service, "IOUSBHostInterface"));
    IOObjectRelease (service);
}

TEST_F (EmulatedIOKit, AnUnconfiguredDeviceHasNoInterfacesUntilAnOpenerSetsItsConfiguration)
{
    DeviceOptions options;
    options.startsUnconfigured = true;
    auto plugged = Bus::plug (makeDescription(), options);
    auto** device = firstDeviceInterface();
    ASSERT_NE (device, nullptr);

    UInt8 value = 0xFF;
    EXPECT_EQ ((*device)->GetConfiguration (device, &value), kIOReturnSuccess);
    EXPECT_EQ (value, 0);
    EXPECT_EQ (countInterfaces (device), 0u);

    // The descriptor is there to read; its value is what SetConfiguration takes.
    IOUSBConfigurationDescriptorPtr configuration = nullptr;
    ASSERT_EQ ((*device)->GetConfigurationDescriptorPtr (device, 0, &configuration), kIOReturnSuccess);
    ASSERT_NE (configuration, nullptr);
    EXPECT_EQ (configuration->bConfigurationValue, 1);
    EXPECT_EQ (configuration->bNumInterfaces, 1);
    EXPECT_EQ ((*device)->GetConfigurationDescriptorPtr (device, 1, &configuration), kIOUSBConfigNotFound);

    EXPECT_EQ ((*device)->SetConfiguration (device, 1), kIOReturnNotOpen);
    EXPECT_EQ (plugged->getConfiguration(), 0);
    ASSERT_EQ ((*device)->USBDeviceOpen (device), kIOReturnSuccess);
    EXPECT_EQ ((*device)->SetConfiguration (device, 2), kIOUSBConfigNotFound);
    EXPECT_EQ ((*device)->SetConfiguration (device, 1), kIOReturnSuccess);
    EXPECT_EQ ((*device)->USBDeviceClose (device), kIOReturnSuccess);

    // The configuration stays when the device is closed.
    EXPECT_EQ (plugged->getConfiguration(), 1);
    EXPECT_EQ (countInterfaces (device), 1u);
    (*device)->Release (device);
}

TEST_F (EmulatedIOKit, ADeviceIsOpenedByOneHolderAtATime)
{
    DeviceOptions heldElsewhere;
    heldElsewhere.deviceHeldElsewhere = true;
    Bus::plug (makeDescription(), heldElsewhere);
    auto** device = firstDeviceInterface();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ ((*device)->USBDeviceOpen (device), kIOReturnExclusiveAccess);
    (*device)->Release (device);
    Bus::unplugAll();

    auto plugged = Bus::plug (makeDescription());
    auto** first = firstDeviceInterface();
    auto** second = firstDeviceInterface();
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    ASSERT_EQ ((*first)->USBDeviceOpen (first), kIOReturnSuccess);
    EXPECT_EQ ((*second)->USBDeviceOpen (second), kIOReturnExclusiveAccess);
    // Given up while open, the device is closed with it.
    (*first)->Release (first);
    EXPECT_FALSE (plugged->isDeviceOpen());
    EXPECT_EQ ((*second)->USBDeviceOpen (second), kIOReturnSuccess);
    (*second)->Release (second);
}
