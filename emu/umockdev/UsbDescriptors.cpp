/*
 * Builds the byte sequences a USB host reads from a device model's identity. The constructor
 * assembles the device and configuration descriptors once, while string descriptors are made on
 * request from a table of texts. The string indexes written into the first two are positions in
 * that table, so the constructor and string() have to keep the same numbering.
 */
#include "UsbDescriptors.h"

#include "LittleEndian.h"

namespace emu
{

namespace
{

constexpr uint8_t deviceDescriptorType = 1;
constexpr uint8_t configurationDescriptorType = 2;
constexpr uint8_t stringDescriptorType = 3;
constexpr uint8_t interfaceDescriptorType = 4;
constexpr uint8_t endpointDescriptorType = 5;
constexpr uint8_t bulkTransfer = 2;

using LittleEndian::appendU16;

void putEndpoint (std::vector<uint8_t>& out, uint8_t address)
{
    out.insert (out.end(), { 7, endpointDescriptorType, address, bulkTransfer });
    appendU16 (out, UsbDescriptors::maxPacketSize);
    out.push_back (0); // bInterval
}

// Index 0 tells the host that there is no such string, so it does not ask for one that string()
// would answer with nothing.
uint8_t indexIfPresent (const std::string& text, uint8_t index)
{
    return text.empty() ? 0 : index;
}

} // namespace

UsbDescriptors::UsbDescriptors (const UsbIdentity& identityToSend)
    : identity (identityToSend),
      texts { "", identity.manufacturer, identity.product, identity.serial, identity.interfaceName }
{
    device = { 18, deviceDescriptorType };
    appendU16 (device, 0x0200);                    // bcdUSB
    device.insert (device.end(), { 0, 0, 0, 64 }); // class from the interface; ep0 packet size
    appendU16 (device, identity.vendorID);
    appendU16 (device, identity.productID);
    appendU16 (device, identity.releaseNumber);
    device.push_back (indexIfPresent (identity.manufacturer, ManufacturerString));
    device.push_back (indexIfPresent (identity.product, ProductString));
    device.push_back (indexIfPresent (identity.serial, SerialString));
    device.push_back (1); // bNumConfigurations

    // Endpoints: the bulk IN and bulk OUT pair first, then (for a device that
    // breaks the layout on purpose) further bulk IN endpoints.
    std::vector<uint8_t> endpoints;
    for (unsigned e = 0; e < identity.endpointCount; ++e)
        putEndpoint (endpoints, e == 0 ? inEndpoint : e == 1 ? outEndpoint : static_cast<uint8_t> (0x80 + e));

    const auto endpointCount = static_cast<uint8_t> (identity.endpointCount);
    // The total covers the whole configuration, which is why the endpoints are built first: the
    // usual two give 9 + 9 + 2 * 7 = 32.
    const uint16_t totalLength = static_cast<uint16_t> (9 + 9 + endpoints.size());
    configuration = { 9, configurationDescriptorType };
    appendU16 (configuration, totalLength);
    configuration.insert (configuration.end(), { 1, 1, 0, 0x80, 50 }); // one interface, value 1, bus powered, 100 mA
    configuration.insert (configuration.end(),
                          { 9, interfaceDescriptorType, 0, 0, endpointCount, identity.interfaceClass,
                            identity.interfaceSubClass, identity.interfaceProtocol,
                            indexIfPresent (identity.interfaceName, InterfaceString) });
    configuration.insert (configuration.end(), endpoints.begin(), endpoints.end());
}

std::vector<uint8_t> UsbDescriptors::string (uint8_t index, uint16_t language) const
{
    std::vector<uint8_t> out;
    if (index == 0)
        return languageDescriptor (identity);
    if (index >= texts.size() || texts[index].empty() || ! answersStringsIn (identity, language))
        return out;

    // The model's texts are 8-bit (ISO 8859-1): each character is its own
    // UTF-16 unit.
    const std::string& text = texts[index];
    // 126 characters give a bLength of 2 + 2 * 126 = 254. With 127 the sum would be 256, which
    // wraps to 0 in the single byte. Longer texts are cut.
    const size_t fitting = std::min<size_t> (text.size(), 126); // bLength is one byte
    out = { static_cast<uint8_t> (2 + 2 * fitting), stringDescriptorType };
    // The cast to uint8_t keeps a character above 0x7F from being sign-extended where char is
    // signed: 0xE9 has to become 0x00E9, not 0xFFE9.
    for (size_t i = 0; i < fitting; ++i)
        appendU16 (out, static_cast<uint8_t> (text[i]));
    return out;
}

std::vector<uint8_t> UsbDescriptors::sysfsDescriptors() const
{
    auto all = device;
    all.insert (all.end(), configuration.begin(), configuration.end());
    return all;
}

} // namespace emu
