// The layout probe: what the macOS backend and the project's stand-in for
// IOKit and CoreFoundation (emu/mac/include) have in common with the platform,
// written out as one fact a line: the UUID bytes, the types, the size and
// field offsets of each structure, the slot and signature of each entry of the
// plug-in function tables, the signatures of the functions and the values of
// the constants.
//
// The same source is compiled against the stand-in's headers and against the
// platform's real ones, and the two reports have to be equal. Types are
// written by the probe itself (below), never by the compiler, so a report
// does not depend on the compiler that made it: structures and enums by the
// name the probe gives them, everything else down to the built-in types (a
// typedef is written as what it stands for).
//
// The report is made while compiling: it is the constant vireoMacApiReport,
// whose lines sit between two marker lines in the object file. So the report
// for a Mac can be read from an object compiled for the Mac on any host
// (scripts/check-mac-api); on the host itself the program prints it
// (tests/mac/MacApiLayout-<arch>.txt is what it has to print).

#include <IOKit/IOCFPlugIn.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/usb/IOUSBLib.h>
#include <mach/mach_time.h>

#include <cstddef>
#include <cstdio>
#include <type_traits>

namespace probe
{

// A line of text built at compile time.
struct Text
{
    // The last element is left zero, so a line holds at most 319 characters. A longer line sets
    // overflow, and the static_assert on the finished report then stops the compile.
    static constexpr unsigned capacity = 320;
    char chars[capacity] {};
    unsigned length = 0;
    // Sticky: once set it is not cleared, and appending this text to another one passes it on. A
    // cut line can't reach the report unnoticed this way, even when the cut happened in a nested
    // type name.
    bool overflow = false;

    // Drops the character when the line is full instead of failing on the spot. With length 318
    // the character goes to index 318; with length 319 the test 320 < 320 fails and overflow is
    // set. Returning the text lets calls be chained.
    constexpr Text& put (char c)
    {
        if (length + 1 < capacity)
            chars[length++] = c;
        else
            overflow = true;
        return *this;
    }

    // Needs a zero-terminated string. The characters go through put, so the length limit is
    // enforced in one place.
    constexpr Text& operator<< (const char* text)
    {
        while (*text != 0)
            put (*text++);
        return *this;
    }

    // Used to join type names built separately, such as the argument and result types of a
    // signature.
    constexpr Text& operator<< (const Text& other)
    {
        for (unsigned i = 0; i < other.length; ++i)
            put (other.chars[i]);
        // The loop copies just the characters that fitted into the other text, so its overflow has
        // to be merged by hand. Otherwise a type name that was cut before it got here would look
        // complete.
        overflow = overflow || other.overflow;
        return *this;
    }

    // Writes a number in decimal. A char handed to this operator would convert to a number and be
    // written as its code, so single characters are written with put.
    constexpr Text& operator<< (unsigned long long number)
    {
        // The largest 64-bit value has 20 decimal digits, so 24 places are enough.
        char digits[24] {};
        unsigned count = 0;
        // The digits come out lowest first and are read back in reverse: 320 is stored as 0, 2, 3
        // and written as 320. The test stands at the end so that zero still yields one digit.
        do
        {
            digits[count++] = (char) ('0' + number % 10);
            number /= 10;
        } while (number != 0);
        while (count != 0)
            put (digits[--count]);
        return *this;
    }

    // Writes exactly width digits, with leading zeros, highest digit first; anything above them is
    // dropped. For 0x5A and width 2 the shift runs 8, 4: first (number >> 4) & 0xF gives 5, then
    // number & 0xF gives A. Width may be at most 16, since a larger one would shift by 64 bits or
    // more.
    constexpr Text& hex (unsigned long long number, unsigned width)
    {
        const char* const digits = "0123456789ABCDEF";
        for (unsigned shift = width * 4; shift != 0; shift -= 4)
            put (digits[(number >> (shift - 4)) & 0xF]);
        return *this;
    }

    // Gives 0 for an empty text, so a caller can compare the result without checking the length
    // first.
    constexpr char last() const { return length != 0 ? chars[length - 1] : 0; }
};

//==============================================================================
// How the probe writes a type. A type it has no rule for stops the compile:
// add the rule (and the entry to the report) rather than leaving a type out.

template <typename T>
struct TypeName;

// Makes a full specialisation of TypeName. The primary template is declared but never defined,
// which is what turns a type without a rule into a compile error. Two uses for the same type would
// be a redefinition, so a typedef of a type listed here must not get a rule of its own.
#define PROBE_BUILTIN(type, text)                              \
    template <>                                                \
    struct TypeName<type>                                      \
    {                                                          \
        static constexpr Text get() { return Text() << text; } \
    }

PROBE_BUILTIN (void, "void");
PROBE_BUILTIN (bool, "bool");
// Plain char is a type of its own in C++, distinct from both signed char and unsigned char, so the
// three need separate rules.
PROBE_BUILTIN (char, "char");
PROBE_BUILTIN (signed char, "signed char");
PROBE_BUILTIN (unsigned char, "unsigned char");
PROBE_BUILTIN (short, "short");
PROBE_BUILTIN (unsigned short, "unsigned short");
// int and long keep separate names even where they have the same size. A typedef that is int in
// one set of headers and long in the other therefore shows up as a difference, although sizes and
// offsets agree.
PROBE_BUILTIN (int, "int");
PROBE_BUILTIN (unsigned int, "unsigned int");
PROBE_BUILTIN (long, "long");
PROBE_BUILTIN (unsigned long, "unsigned long");
PROBE_BUILTIN (long long, "long long");
PROBE_BUILTIN (unsigned long long, "unsigned long long");
PROBE_BUILTIN (float, "float");
PROBE_BUILTIN (double, "double");

// Structures by their tag or typedef name; both sets have to give the name to
// the same structure (two names for one type would collide here).
#define PROBE_RECORD(type) PROBE_BUILTIN (type, #type)

// A declaration of the structure is enough here, because get never asks for its size. That allows
// names for opaque structures that are reached through pointers alone.
PROBE_RECORD (__CFAllocator);
PROBE_RECORD (__CFDictionary);
PROBE_RECORD (__CFRunLoop);
PROBE_RECORD (__CFRunLoopSource);
PROBE_RECORD (__CFString);
PROBE_RECORD (__CFUUID);
PROBE_RECORD (CFUUIDBytes);
PROBE_RECORD (IOCFPlugInInterfaceStruct);
PROBE_RECORD (IOUSBConfigurationDescriptor);
PROBE_RECORD (IOUSBDescriptorHeader);
PROBE_RECORD (IOUSBDevRequest);
// A name rule says nothing about the layout. The size and the fields appear in the report when
// describeRecords or one of the other describe functions lists them too.
PROBE_RECORD (IOUSBDevRequestTO);
PROBE_RECORD (IOUSBDeviceStruct500);
PROBE_RECORD (IOUSBFindInterfaceRequest);
PROBE_RECORD (IOUSBInterfaceStruct500);
PROBE_RECORD (IOUSBIsocFrame);
PROBE_RECORD (IOUSBLowLatencyIsocFrame);
PROBE_RECORD (NumVersion);
PROBE_RECORD (UnsignedWide);
// The structure shares its name with a function.
PROBE_BUILTIN (struct mach_timebase_info, "mach_timebase_info");

// Named enums with their underlying type.
template <typename T>
constexpr Text enumName (const char* name)
{
    // The underlying type is written out because it decides the size and signedness of the enum:
    // one over int reads "enum Name : int". The name has to be passed in as text, since the
    // language offers no way to get it from the type here.
    return Text() << "enum " << name << " : " << TypeName<std::underlying_type_t<T>>::get();
}

// An enum is a type of its own and does not match the rule of its underlying integer, so it needs
// a specialisation like this one before it can appear in a signature.
template <>
struct TypeName<CFRunLoopRunResult>
{
    static constexpr Text get() { return enumName<CFRunLoopRunResult> ("CFRunLoopRunResult"); }
};

// The qualifier is written behind the type it applies to, which keeps the two places of const
// apart: a pointer to const char becomes "char const *", a const pointer to char becomes "char *
// const".
template <typename T>
struct TypeName<const T>
{
    static constexpr Text get() { return TypeName<T>::get() << " const"; }
};

// Handles pointers to data, and pointers to pointers by recursion. Pointers to functions match the
// more specialised rule further down.
template <typename T>
struct TypeName<T*>
{
    static constexpr Text get()
    {
        Text text = TypeName<T>::get();
        // Puts a blank before the first star and none between stars: void** first gives "void *"
        // for the inner type, which ends in a star, and so becomes "void **". After "char * const"
        // the last character is a letter, so the blank is written again.
        return text.last() == '*' ? text << "*" : text << " *";
    }
};

// The bound is part of the type, so an array of 128 char reads "char[128]" and a different bound
// changes the line. As a function parameter an array turns into a pointer by the rules of the
// language, and this rule is not reached there.
template <typename T, size_t n>
struct TypeName<T[n]>
{
    static constexpr Text get() { return TypeName<T>::get() << "[" << (unsigned long long) n << "]"; }
};

// Writes the parameter types in brackets, separated by commas: for int and char* the result is
// "(int, char *)". Without parameters the array below still has its leading true, as an array of
// no elements is not allowed, and the result is "()".
template <typename... Arguments>
constexpr Text argumentList()
{
    Text text;
    text << "(";
    // Cleared by the comma expression after the first argument, so the separator is written before
    // the later ones and not before the first. This relies on a braced list being evaluated from
    // left to right.
    bool first = true;
    // One pass over the pack; the array exists only to expand it in order.
    const bool expanded[] = { true, ((first ? text : text << ", ") << TypeName<Arguments>::get(), first = false)... };
    (void) expanded;
    return text << ")";
}

// The function type itself, which is what decltype of a function's name yields. A function with a
// trailing ellipsis does not match and would need a rule of its own.
template <typename Result, typename... Arguments>
struct TypeName<Result (Arguments...)>
{
    static constexpr Text get() { return TypeName<Result>::get() << " " << argumentList<Arguments...>(); }
};

// More specialised than the rule for T*, so it wins for function pointers. The star has to stand
// between result and arguments: a pointer to int(int) reads "int (*)(int)", where the general rule
// would give "int (int) *".
template <typename Result, typename... Arguments>
struct TypeName<Result (*) (Arguments...)>
{
    static constexpr Text get() { return TypeName<Result>::get() << " (*)" << argumentList<Arguments...>(); }
};

//==============================================================================
// The report.

struct Report
{
    // Raise this when new entries make the report too long; the static_assert on the report stops
    // the compile as soon as a line is asked for beyond the limit.
    static constexpr unsigned maxLines = 320;
    Text lines[maxLines] {};
    unsigned count = 0;
    bool overflow = false;

    // Hands out the next empty line by reference, and the caller appends to it in place. When the
    // report is full the last line is handed out again, so that callers need no check of their
    // own; the content is then mixed up, but overflow is set and the report is rejected.
    constexpr Text& line()
    {
        if (count < maxLines)
            return lines[count++];
        overflow = true;
        return lines[maxLines - 1];
    }

    // Combines the report's own flag with those of the lines in use, so that one check after the
    // report is built covers both kinds of limit.
    constexpr bool anyOverflow() const
    {
        bool any = overflow;
        for (unsigned i = 0; i < count; ++i)
            any = any || lines[i].overflow;
        return any;
    }
};

// An aggregate, so the macro below can fill it from a list of bytes in a constant expression. More
// than 16 values, or a constant that does not fit a byte, stops the compile.
struct Uuid
{
    unsigned char bytes[16];
};

// The UUID macros call CFUUIDGetConstantUUIDWithBytes (allocator, byte0, ...
// byte15); here they give the bytes instead, at compile time.
#undef CFUUIDGetConstantUUIDWithBytes
// Has to come after the includes and before the first use of a UUID name: the platform's macros
// are expanded where they are used, and by then they pick up this definition. The allocator
// argument is thrown away unevaluated, so it need not be a constant.
#define CFUUIDGetConstantUUIDWithBytes(allocator, ...) (::probe::Uuid { { __VA_ARGS__ } })

// Writes the 16 bytes in order, each as a blank and two hex digits, so a byte of 10 appears as "
// 0A".
constexpr void uuid (Report& report, const char* name, const Uuid& value)
{
    // The operators return the text they were called on, so this reference still means the line
    // inside the report and the loop extends that same line.
    Text& text = report.line() << "uuid " << name;
    for (unsigned char byte : value.bytes)
        text.put (' ').hex (byte, 2);
}

// The name comes from the caller and the type from the template argument, where a typedef has
// already been resolved. So UInt8 gives "type UInt8 = unsigned char" if that is what the headers
// make it.
template <typename T>
constexpr void type (Report& report, const char* name)
{
    report.line() << "type " << name << " = " << TypeName<T>::get();
}

template <typename T>
constexpr void function (Report& report, const char* name)
{
    report.line() << "function " << name << " : " << TypeName<T>::get();
}

// Sixteen digits show the sign as well as the bits. A signed 32-bit -1 is widened to
// 0xFFFFFFFFFFFFFFFF, while an unsigned 0xFFFFFFFF stays 0x00000000FFFFFFFF, so two headers that
// agree on the bits but not on the type give different lines.
constexpr void constant (Report& report, const char* name, long long value)
{
    report.line() << "constant " << name << " = 0x" << Text().hex ((unsigned long long) value, 16);
}

// Needs the complete structure. The size also takes in padding and members without a field line,
// so a change in those can still show here.
template <typename Record>
constexpr void record (Report& report, const char* name)
{
    report.line() << "record " << name << " size " << (unsigned long long) sizeof (Record) << " align "
                  << (unsigned long long) alignof (Record);
}

// Records where the member lies as well as its type, because packing can move a member without
// changing its type. A two-byte member right behind two single bytes reads "offset 2 size 2".
template <typename Field>
constexpr void field (Report& report, const char* record, const char* name, size_t offset)
{
    report.line() << "field " << record << "." << name << " offset " << (unsigned long long) offset << " size "
                  << (unsigned long long) sizeof (Field) << " : " << TypeName<Field>::get();
}

// A function table: its size in slots, then each entry with its slot (the
// entries' slots have to run 0, 1, 2, ... without a gap to the table's end).
template <typename Table>
constexpr void table (Report& report, const char* name)
{
    report.line() << "table " << name << " size " << (unsigned long long) sizeof (Table) << " slots "
                  << (unsigned long long) (sizeof (Table) / sizeof (void*));
}

// Turns the byte offset into a slot number: with 8-byte pointers, offset 16 is slot 2.
// expectedSlot is carried from call to call, so the calls for a table have to follow the order of
// its entries.
template <typename Entry>
constexpr void entry (Report& report, const char* table, const char* name, size_t offset, unsigned& expectedSlot)
{
    const size_t slot = offset / sizeof (void*);
    Text& text = report.line() << "entry " << table << "[" << (unsigned long long) slot << "] " << name << " : "
                               << TypeName<Entry>::get();
    // Deviations are noted in the line and do not stop the compile, so the report stays readable
    // and the note itself makes it differ from a report without one.
    if (offset % sizeof (void*) != 0 || sizeof (Entry) != sizeof (void*))
        text << " (not a whole slot)";
    // If the entry of slot 5 is left out, the next one arrives with slot 6 while 5 is expected,
    // and its line ends in "(slot 5 expected)".
    if (slot != expectedSlot)
        text << " (slot " << (unsigned long long) expectedSlot << " expected)";
    // Continues from the slot actually found, not from the one expected, so a single gap is noted
    // once and not again for the entries after it.
    expectedSlot = (unsigned) slot + 1;
}

// Finds entries missing at the end of a table, which entry can't notice because no later call
// follows. nextSlot is one past the last entry: after slot 45 it is 46, and with 8-byte pointers
// the table must then be 368 bytes long.
constexpr void tableEnd (Report& report, const char* table, size_t size, unsigned nextSlot)
{
    report.line() << "end " << table << " at slot " << (unsigned long long) nextSlot
                  << (nextSlot * sizeof (void*) == size ? "" : " (entries missing)");
}

// Expects a variable named report where it is used. decltype names the member without needing an
// object of the structure.
#define PROBE_FIELD(Record, member) \
    field<decltype (Record::member)> (report, #Record, #member, offsetof (Record, member))
// Expects report, tableName and slot where it is used, and advances slot through the reference
// parameter. The table's name comes from tableName because the callers pass a local alias, which
// would be written as "Table".
#define PROBE_ENTRY(Table, member) \
    entry<decltype (Table::member)> (report, tableName, #member, offsetof (Table, member), slot)

// Typedefs that signatures and structures elsewhere in the report resolve away. Listing them here
// shows which of them differs when a signature does not match.
constexpr void describeBasics (Report& report)
{
    type<UInt8> (report, "UInt8");
    type<UInt16> (report, "UInt16");
    type<UInt32> (report, "UInt32");
    type<UInt64> (report, "UInt64");
    type<SInt32> (report, "SInt32");
    type<Boolean> (report, "Boolean");
    type<HRESULT> (report, "HRESULT");
    type<ULONG> (report, "ULONG");
    type<LPVOID> (report, "LPVOID");
    type<REFIID> (report, "REFIID");
    type<kern_return_t> (report, "kern_return_t");
    type<IOReturn> (report, "IOReturn");
    type<mach_port_t> (report, "mach_port_t");
    type<io_object_t> (report, "io_object_t");
    type<io_iterator_t> (report, "io_iterator_t");
    type<io_service_t> (report, "io_service_t");
    type<io_name_t> (report, "io_name_t");
    type<boolean_t> (report, "boolean_t");
    type<CFTypeRef> (report, "CFTypeRef");
    type<CFAllocatorRef> (report, "CFAllocatorRef");
    type<CFStringRef> (report, "CFStringRef");
    type<CFUUIDRef> (report, "CFUUIDRef");
    type<CFDictionaryRef> (report, "CFDictionaryRef");
    type<CFMutableDictionaryRef> (report, "CFMutableDictionaryRef");
    type<CFTimeInterval> (report, "CFTimeInterval");
    type<CFRunLoopRef> (report, "CFRunLoopRef");
    type<CFRunLoopSourceRef> (report, "CFRunLoopSourceRef");
    type<CFRunLoopMode> (report, "CFRunLoopMode");
    type<CFRunLoopRunResult> (report, "CFRunLoopRunResult");
    // CFSTR is a macro, so there is no type name to pass. decltype takes the type of the
    // expression without evaluating it, and no string is created.
    type<decltype (CFSTR ("text"))> (report, "CFSTR (\"text\")");
    type<IOAsyncCallback1> (report, "IOAsyncCallback1");
    type<IOCFPlugInInterface> (report, "IOCFPlugInInterface");
    // The typedef stands for the structure, so the line shows the structure's own name,
    // IOUSBDeviceStruct500, for which there is a rule above.
    type<IOUSBDeviceInterface500> (report, "IOUSBDeviceInterface500");
    type<IOUSBInterfaceInterface500> (report, "IOUSBInterfaceInterface500");
    type<IOUSBConfigurationDescriptorPtr> (report, "IOUSBConfigurationDescriptorPtr");
    type<USBDeviceAddress> (report, "USBDeviceAddress");
    type<AbsoluteTime> (report, "AbsoluteTime");
    type<IOByteCount> (report, "IOByteCount");
    type<mach_timebase_info_data_t> (report, "mach_timebase_info_data_t");
    type<mach_timebase_info_t> (report, "mach_timebase_info_t");
}

// The names are macros that expand here to the replacement defined above and so yield a Uuid. One
// that expanded to something else would not match the parameter and would stop the compile.
constexpr void describeUuids (Report& report)
{
    uuid (report, "kIOCFPlugInInterfaceID", kIOCFPlugInInterfaceID);
    uuid (report, "kIOUSBDeviceUserClientTypeID", kIOUSBDeviceUserClientTypeID);
    uuid (report, "kIOUSBInterfaceUserClientTypeID", kIOUSBInterfaceUserClientTypeID);
    uuid (report, "kIOUSBDeviceInterfaceID500", kIOUSBDeviceInterfaceID500);
    uuid (report, "kIOUSBInterfaceInterfaceID500", kIOUSBInterfaceInterfaceID500);
}

// The calls name the members by hand, and unlike the function tables nothing here notes a member
// that was left out. When a structure gets a new member in use, add its line as well.
constexpr void describeRecords (Report& report)
{
    record<CFUUIDBytes> (report, "CFUUIDBytes");
    PROBE_FIELD (CFUUIDBytes, byte0);
    PROBE_FIELD (CFUUIDBytes, byte1);
    PROBE_FIELD (CFUUIDBytes, byte2);
    PROBE_FIELD (CFUUIDBytes, byte3);
    PROBE_FIELD (CFUUIDBytes, byte4);
    PROBE_FIELD (CFUUIDBytes, byte5);
    PROBE_FIELD (CFUUIDBytes, byte6);
    PROBE_FIELD (CFUUIDBytes, byte7);
    PROBE_FIELD (CFUUIDBytes, byte8);
    PROBE_FIELD (CFUUIDBytes, byte9);
    PROBE_FIELD (CFUUIDBytes, byte10);
    PROBE_FIELD (CFUUIDBytes, byte11);
    PROBE_FIELD (CFUUIDBytes, byte12);
    PROBE_FIELD (CFUUIDBytes, byte13);
    PROBE_FIELD (CFUUIDBytes, byte14);
    PROBE_FIELD (CFUUIDBytes, byte15);

    record<IOUSBDevRequest> (report, "IOUSBDevRequest");
    PROBE_FIELD (IOUSBDevRequest, bmRequestType);
    PROBE_FIELD (IOUSBDevRequest, bRequest);
    PROBE_FIELD (IOUSBDevRequest, wValue);
    PROBE_FIELD (IOUSBDevRequest, wIndex);
    PROBE_FIELD (IOUSBDevRequest, wLength);
    PROBE_FIELD (IOUSBDevRequest, pData);
    PROBE_FIELD (IOUSBDevRequest, wLenDone);

    record<IOUSBFindInterfaceRequest> (report, "IOUSBFindInterfaceRequest");
    PROBE_FIELD (IOUSBFindInterfaceRequest, bInterfaceClass);
    PROBE_FIELD (IOUSBFindInterfaceRequest, bInterfaceSubClass);
    PROBE_FIELD (IOUSBFindInterfaceRequest, bInterfaceProtocol);
    PROBE_FIELD (IOUSBFindInterfaceRequest, bAlternateSetting);

    record<IOUSBConfigurationDescriptor> (report, "IOUSBConfigurationDescriptor");
    PROBE_FIELD (IOUSBConfigurationDescriptor, bLength);
    PROBE_FIELD (IOUSBConfigurationDescriptor, bDescriptorType);
    PROBE_FIELD (IOUSBConfigurationDescriptor, wTotalLength);
    PROBE_FIELD (IOUSBConfigurationDescriptor, bNumInterfaces);
    PROBE_FIELD (IOUSBConfigurationDescriptor, bConfigurationValue);
    PROBE_FIELD (IOUSBConfigurationDescriptor, iConfiguration);
    PROBE_FIELD (IOUSBConfigurationDescriptor, bmAttributes);
    PROBE_FIELD (IOUSBConfigurationDescriptor, MaxPower);

    record<mach_timebase_info_data_t> (report, "mach_timebase_info_data_t");
    PROBE_FIELD (mach_timebase_info_data_t, numer);
    PROBE_FIELD (mach_timebase_info_data_t, denom);
}

// Written as fields and not as a function table, because version and revision are 16-bit numbers
// that share one pointer-sized slot. The slot check in entry would mark them as deviations.
constexpr void describePlugIn (Report& report)
{
    record<IOCFPlugInInterface> (report, "IOCFPlugInInterface");
    PROBE_FIELD (IOCFPlugInInterface, _reserved);
    PROBE_FIELD (IOCFPlugInInterface, QueryInterface);
    PROBE_FIELD (IOCFPlugInInterface, AddRef);
    PROBE_FIELD (IOCFPlugInInterface, Release);
    PROBE_FIELD (IOCFPlugInInterface, version);
    PROBE_FIELD (IOCFPlugInInterface, revision);
    PROBE_FIELD (IOCFPlugInInterface, Probe);
    PROBE_FIELD (IOCFPlugInInterface, Start);
    PROBE_FIELD (IOCFPlugInInterface, Stop);
}

constexpr void describeDeviceInterface (Report& report)
{
    using Table = IOUSBDeviceInterface500;
    const char* const tableName = "IOUSBDeviceInterface500";
    // Starts at 0 for each table, and is passed on from entry to entry up to tableEnd.
    unsigned slot = 0;
    table<Table> (report, tableName);
    // The entries stand in the order of the slots. A call put in the wrong place doesn't change
    // the slot that is written, but it adds a note about the expected slot to the report.
    PROBE_ENTRY (Table, _reserved);
    PROBE_ENTRY (Table, QueryInterface);
    PROBE_ENTRY (Table, AddRef);
    PROBE_ENTRY (Table, Release);
    PROBE_ENTRY (Table, CreateDeviceAsyncEventSource);
    PROBE_ENTRY (Table, GetDeviceAsyncEventSource);
    PROBE_ENTRY (Table, CreateDeviceAsyncPort);
    PROBE_ENTRY (Table, GetDeviceAsyncPort);
    PROBE_ENTRY (Table, USBDeviceOpen);
    PROBE_ENTRY (Table, USBDeviceClose);
    PROBE_ENTRY (Table, GetDeviceClass);
    PROBE_ENTRY (Table, GetDeviceSubClass);
    PROBE_ENTRY (Table, GetDeviceProtocol);
    PROBE_ENTRY (Table, GetDeviceVendor);
    PROBE_ENTRY (Table, GetDeviceProduct);
    PROBE_ENTRY (Table, GetDeviceReleaseNumber);
    PROBE_ENTRY (Table, GetDeviceAddress);
    PROBE_ENTRY (Table, GetDeviceBusPowerAvailable);
    PROBE_ENTRY (Table, GetDeviceSpeed);
    PROBE_ENTRY (Table, GetNumberOfConfigurations);
    PROBE_ENTRY (Table, GetLocationID);
    PROBE_ENTRY (Table, GetConfigurationDescriptorPtr);
    PROBE_ENTRY (Table, GetConfiguration);
    PROBE_ENTRY (Table, SetConfiguration);
    PROBE_ENTRY (Table, GetBusFrameNumber);
    PROBE_ENTRY (Table, ResetDevice);
    PROBE_ENTRY (Table, DeviceRequest);
    PROBE_ENTRY (Table, DeviceRequestAsync);
    PROBE_ENTRY (Table, CreateInterfaceIterator);
    PROBE_ENTRY (Table, USBDeviceOpenSeize);
    PROBE_ENTRY (Table, DeviceRequestTO);
    PROBE_ENTRY (Table, DeviceRequestAsyncTO);
    PROBE_ENTRY (Table, USBDeviceSuspend);
    PROBE_ENTRY (Table, USBDeviceAbortPipeZero);
    PROBE_ENTRY (Table, USBGetManufacturerStringIndex);
    PROBE_ENTRY (Table, USBGetProductStringIndex);
    PROBE_ENTRY (Table, USBGetSerialNumberStringIndex);
    PROBE_ENTRY (Table, USBDeviceReEnumerate);
    PROBE_ENTRY (Table, GetBusMicroFrameNumber);
    PROBE_ENTRY (Table, GetIOUSBLibVersion);
    PROBE_ENTRY (Table, GetBusFrameNumberWithTime);
    PROBE_ENTRY (Table, GetUSBDeviceInformation);
    PROBE_ENTRY (Table, RequestExtraPower);
    PROBE_ENTRY (Table, ReturnExtraPower);
    PROBE_ENTRY (Table, GetExtraPowerAllocated);
    PROBE_ENTRY (Table, GetBandwidthAvailableForDevice);
    // Has to come last, when slot has moved past the final entry. The 46 entries listed here fill
    // slots 0 to 45 if they follow one another without a gap.
    tableEnd (report, tableName, sizeof (Table), slot);
}

// Works like the device table, with a count of its own. Several entry names, such as
// GetDeviceVendor, occur in both tables, so the table's name in the line is what keeps them apart.
// The 60 entries listed fill slots 0 to 59.
constexpr void describeInterfaceInterface (Report& report)
{
    using Table = IOUSBInterfaceInterface500;
    const char* const tableName = "IOUSBInterfaceInterface500";
    unsigned slot = 0;
    table<Table> (report, tableName);
    PROBE_ENTRY (Table, _reserved);
    PROBE_ENTRY (Table, QueryInterface);
    PROBE_ENTRY (Table, AddRef);
    PROBE_ENTRY (Table, Release);
    PROBE_ENTRY (Table, CreateInterfaceAsyncEventSource);
    PROBE_ENTRY (Table, GetInterfaceAsyncEventSource);
    PROBE_ENTRY (Table, CreateInterfaceAsyncPort);
    PROBE_ENTRY (Table, GetInterfaceAsyncPort);
    PROBE_ENTRY (Table, USBInterfaceOpen);
    PROBE_ENTRY (Table, USBInterfaceClose);
    PROBE_ENTRY (Table, GetInterfaceClass);
    PROBE_ENTRY (Table, GetInterfaceSubClass);
    PROBE_ENTRY (Table, GetInterfaceProtocol);
    PROBE_ENTRY (Table, GetDeviceVendor);
    PROBE_ENTRY (Table, GetDeviceProduct);
    PROBE_ENTRY (Table, GetDeviceReleaseNumber);
    PROBE_ENTRY (Table, GetConfigurationValue);
    PROBE_ENTRY (Table, GetInterfaceNumber);
    PROBE_ENTRY (Table, GetAlternateSetting);
    PROBE_ENTRY (Table, GetNumEndpoints);
    PROBE_ENTRY (Table, GetLocationID);
    PROBE_ENTRY (Table, GetDevice);
    PROBE_ENTRY (Table, SetAlternateInterface);
    PROBE_ENTRY (Table, GetBusFrameNumber);
    PROBE_ENTRY (Table, ControlRequest);
    PROBE_ENTRY (Table, ControlRequestAsync);
    PROBE_ENTRY (Table, GetPipeProperties);
    PROBE_ENTRY (Table, GetPipeStatus);
    PROBE_ENTRY (Table, AbortPipe);
    PROBE_ENTRY (Table, ResetPipe);
    PROBE_ENTRY (Table, ClearPipeStall);
    PROBE_ENTRY (Table, ReadPipe);
    PROBE_ENTRY (Table, WritePipe);
    PROBE_ENTRY (Table, ReadPipeAsync);
    PROBE_ENTRY (Table, WritePipeAsync);
    PROBE_ENTRY (Table, ReadIsochPipeAsync);
    PROBE_ENTRY (Table, WriteIsochPipeAsync);
    PROBE_ENTRY (Table, ControlRequestTO);
    PROBE_ENTRY (Table, ControlRequestAsyncTO);
    PROBE_ENTRY (Table, ReadPipeTO);
    PROBE_ENTRY (Table, WritePipeTO);
    PROBE_ENTRY (Table, ReadPipeAsyncTO);
    PROBE_ENTRY (Table, WritePipeAsyncTO);
    PROBE_ENTRY (Table, USBInterfaceGetStringIndex);
    PROBE_ENTRY (Table, USBInterfaceOpenSeize);
    PROBE_ENTRY (Table, ClearPipeStallBothEnds);
    PROBE_ENTRY (Table, SetPipePolicy);
    PROBE_ENTRY (Table, GetBandwidthAvailable);
    PROBE_ENTRY (Table, GetEndpointProperties);
    PROBE_ENTRY (Table, LowLatencyReadIsochPipeAsync);
    PROBE_ENTRY (Table, LowLatencyWriteIsochPipeAsync);
    PROBE_ENTRY (Table, LowLatencyCreateBuffer);
    PROBE_ENTRY (Table, LowLatencyDestroyBuffer);
    PROBE_ENTRY (Table, GetBusMicroFrameNumber);
    PROBE_ENTRY (Table, GetFrameListTime);
    PROBE_ENTRY (Table, GetIOUSBLibVersion);
    PROBE_ENTRY (Table, FindNextAssociatedDescriptor);
    PROBE_ENTRY (Table, FindNextAltInterface);
    PROBE_ENTRY (Table, GetBusFrameNumberWithTime);
    PROBE_ENTRY (Table, GetPipePropertiesV2);
    tableEnd (report, tableName, sizeof (Table), slot);
}

// decltype does not evaluate its operand, so the function is neither called nor needed when the
// program is linked; its declaration is enough.
#define PROBE_FUNCTION(name) function<decltype (name)> (report, #name)

constexpr void describeFunctions (Report& report)
{
    PROBE_FUNCTION (IOServiceMatching);
    PROBE_FUNCTION (IOServiceGetMatchingServices);
    PROBE_FUNCTION (IOIteratorNext);
    PROBE_FUNCTION (IOObjectRelease);
    PROBE_FUNCTION (IOObjectConformsTo);
    PROBE_FUNCTION (IOCreatePlugInInterfaceForService);
    PROBE_FUNCTION (IODestroyPlugInInterface);
    PROBE_FUNCTION (CFUUIDGetUUIDBytes);
    PROBE_FUNCTION (CFRelease);
    PROBE_FUNCTION (CFRunLoopGetCurrent);
    PROBE_FUNCTION (CFRunLoopAddSource);
    PROBE_FUNCTION (CFRunLoopRemoveSource);
    PROBE_FUNCTION (CFRunLoopRunInMode);
    // In an expression this name means the function, which hides the structure of the same name.
    // The rule for the structure therefore has to say struct, and this line does not.
    PROBE_FUNCTION (mach_timebase_info);
    PROBE_FUNCTION (mach_absolute_time);
}

// The # operator keeps the name as it is spelled, while the cast works on its value. Enumerators
// and macros can thus be passed in the same way.
#define PROBE_CONSTANT(name) constant (report, #name, (long long) (name))

// The values are needed while compiling, so a name that is not a constant expression in one of the
// two sets of headers stops the compile there.
constexpr void describeConstants (Report& report)
{
    PROBE_CONSTANT (KERN_SUCCESS);
    PROBE_CONSTANT (MACH_PORT_NULL);
    PROBE_CONSTANT (IO_OBJECT_NULL);
    PROBE_CONSTANT (S_OK);
    PROBE_CONSTANT (E_NOINTERFACE);
    PROBE_CONSTANT (kIOReturnSuccess);
    PROBE_CONSTANT (kIOReturnError);
    PROBE_CONSTANT (kIOReturnNoResources);
    PROBE_CONSTANT (kIOReturnBadArgument);
    PROBE_CONSTANT (kIOReturnExclusiveAccess);
    PROBE_CONSTANT (kIOReturnUnsupported);
    PROBE_CONSTANT (kIOReturnNoDevice);
    PROBE_CONSTANT (kIOReturnNotOpen);
    PROBE_CONSTANT (kIOReturnUnderrun);
    PROBE_CONSTANT (kIOReturnAborted);
    PROBE_CONSTANT (kIOUSBPipeStalled);
    PROBE_CONSTANT (kIOUSBNoAsyncPortErr);
    PROBE_CONSTANT (kIOUSBConfigNotFound);
    PROBE_CONSTANT (kUSBOut);
    PROBE_CONSTANT (kUSBIn);
    PROBE_CONSTANT (kUSBNone);
    PROBE_CONSTANT (kUSBAnyDirn);
    PROBE_CONSTANT (kUSBControl);
    PROBE_CONSTANT (kUSBIsoc);
    PROBE_CONSTANT (kUSBBulk);
    PROBE_CONSTANT (kUSBInterrupt);
    PROBE_CONSTANT (kUSBRqGetDescriptor);
    PROBE_CONSTANT (kUSBStringDesc);
    PROBE_CONSTANT (kUSBConfDesc);
    PROBE_CONSTANT (kIOUSBFindInterfaceDontCare);
    PROBE_CONSTANT (kCFRunLoopRunFinished);
    PROBE_CONSTANT (kCFRunLoopRunStopped);
    PROBE_CONSTANT (kCFRunLoopRunTimedOut);
    PROBE_CONSTANT (kCFRunLoopRunHandledSource);
}

// Builds the lines in a fixed order. Since two reports are compared as text, a section that moves
// or grows changes the expected output for the architectures as well.
constexpr Report makeReport()
{
    Report report;
    // The marker lines have to stay the first and the last line, because a reader of the object
    // file finds the report by them.
    report.line() << "vireo-mac-api-probe begin";
    describeBasics (report);
    describeUuids (report);
    describeRecords (report);
    describePlugIn (report);
    describeDeviceInterface (report);
    describeInterfaceInterface (report);
    describeFunctions (report);
    describeConstants (report);
    report.line() << "vireo-mac-api-probe end";
    return report;
}

// The report as one text, a line after another, behind a line break that
// parts it from whatever the object file holds before it; the rest of the
// buffer stays zero.
struct ReportText
{
    static constexpr unsigned capacity = 48 * 1024;
    char text[capacity] {};
    unsigned length = 0;
};

// Joins the used lines and ends each with a line break; the unused part of a line's buffer is not
// copied.
constexpr ReportText flatten (const Report& report)
{
    ReportText flat;
    flat.text[0] = '\n';
    unsigned at = 1;
    for (unsigned i = 0; i < report.count; ++i)
    {
        const Text& line = report.lines[i];
        for (unsigned c = 0; c < line.length && at + 2 < ReportText::capacity; ++c)
            flat.text[at++] = line.chars[c];
        if (at + 2 < ReportText::capacity)
            flat.text[at++] = '\n';
    }
    // Counts the leading line break too, which is why main takes one off.
    flat.length = at;
    return flat;
}

// Being constexpr, it forces the whole report to be computed by the compiler; anything in it that
// can't be computed then is an error and not work left for the start of the program.
constexpr Report report = makeReport();
// The one place where the overflow flags are looked at. The functions above just set them and
// carry on, so this check must stay for a cut line to be noticed.
static_assert (! report.anyOverflow(), "a line or the report is too long for the probe's buffers");

} // namespace probe

// Kept in the object file whether or not anything reads it.
extern "C" __attribute__ ((used)) constexpr probe::ReportText vireoMacApiReport = probe::flatten (probe::report);
static_assert (vireoMacApiReport.text[probe::ReportText::capacity - 2] == 0, "the report is too long for its text");

int main()
{
    // Leaves out the line break at the front, which is there for the object file, so the output
    // starts directly with the first marker line. The length is given explicitly, and the zeros
    // behind the report are not written.
    std::fwrite (vireoMacApiReport.text + 1, 1, vireoMacApiReport.length - 1, stdout);
    return 0;
}
