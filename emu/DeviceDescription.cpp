// Reading a device description from JSON. Every field is checked; an unknown key
// is an error too, so that a misspelt fault does not silently leave a device
// healthy. Messages name the field by its path, e.g. "usb.vendorID".

#include "DeviceModel.h"
#include "VireoRpcCore.h"

#include <juce_core/juce_core.h>

#include <cstdio>
#include <initializer_list>

namespace emu
{
namespace
{

// Pairs a spelling used in descriptions with the number it stands for. Reading goes from name to
// number and writing from number to name, both over the same tables, so a new entry takes effect
// in both directions.
struct NamedNumber
{
    const char* name;
    uint16_t number;
};

using Commands = VireoRpcCore::VireoProgrammer_Core;
using States = VireoRpc::VireoProgrammer;

// Commands by the names used in descriptions: the host's names without "Cmd".
constexpr NamedNumber commandNames[] = {
    { "Hello", Commands::CmdHello },
    { "Identify", Commands::CmdIdentify },
    { "GetProgrammer", Commands::CmdGetProgrammer },
    { "ProgramBegin", Commands::CmdProgramBegin },
    { "ProgramEnd", Commands::CmdProgramEnd },
    { "ProgramBlock", Commands::CmdProgramBlock },
    { "ProgrammingDone", Commands::CmdProgrammingDone },
    { "ProgrammingFinalize", Commands::CmdProgrammingFinalize },
    { "ProgrammingVerify", Commands::CmdProgrammingVerify },
    { "ProgramState", Commands::CmdProgramState },
};

// Program states by their names in the host's eProgramState.
constexpr NamedNumber stateNames[] = {
    { "RangeCheck", States::RangeCheck }, { "UpdateStart", States::UpdateStart },
    { "FileStart", States::FileStart },   { "FileEnd", States::FileEnd },
    { "UpdateEnd", States::UpdateEnd },   { "RestartQuery", States::RestartQuery },
    { "Restart", States::Restart },
};

// Walks one JSON object, reading its fields and remembering the first error.
class Reader
{
public:
    // The object is held as a var, but the error is only a reference: the top reader and the
    // readers made from it share one string, which has to outlive them all. Something that is not
    // an object is reported here, once; after that has() answers false for every key, so the
    // readers below pass over its fields without checking for themselves.
    Reader (const juce::var& objectToRead, juce::String pathOfObject, juce::String& firstError)
        : object (objectToRead), path (std::move (pathOfObject)), error (firstError)
    {
        // (JUCE counts arrays as objects too.)
        if (object.getDynamicObject() == nullptr)
            fail (path.isEmpty() ? "the description must be a JSON object" : "expected an object");
    }

    // A key whose value is null counts as present. So "vendorID": null is refused as not being a
    // number, where leaving the key out would keep the default.
    bool has (const char* key) const { return object.getDynamicObject() != nullptr && object.hasProperty (key); }

    // For a key that is missing or holds no object the new reader reports "expected an object", so
    // callers ask has() first wherever the object is optional.
    Reader child (const char* key) const { return Reader (object[key], at (key), error); }
    Reader element (const char* listKey, int index) const
    {
        return Reader (object[listKey][index], at (listKey) + "[" + juce::String (index) + "]", error);
    }
    // Does what child() does for a key known only at run time, such as a state's name found while
    // walking the properties.
    Reader member (const juce::Identifier& key) const { return Reader (object[key], at (key.toString()), error); }

    // The reference points into the object this reader holds, so it must not be kept longer than
    // the reader. A missing key gives a void var.
    const juce::var& get (const char* key) const { return object[key]; }
    juce::String at (const juce::String& key) const { return path.isEmpty() ? key : path + "." + key; }

    // Every key of the object must be one of the given ones.
    void allowOnly (std::initializer_list<const char*> keys) const
    {
        // A null here has already been reported by the constructor, so there is nothing left to
        // say about it.
        auto* properties = object.getDynamicObject();
        if (properties == nullptr)
            return;

        for (auto& property : properties->getProperties())
        {
            // The comparison is exact, capitals included: "vendorId" is as unknown as any other
            // misspelling of "vendorID".
            bool known = false;
            for (auto* key : keys)
                known = known || property.name.toString() == key;
            if (! known)
                fail ("unknown key \"" + property.name.toString() + "\"");
        }
    }

    // An absent key leaves out as it was, which is how defaults survive: the caller passes a field
    // that already holds its default. The other field readers follow the same rule.
    template <typename Number>
    void number (const char* key, Number& out, int64_t low, int64_t high) const
    {
        if (has (key))
            readNumber (get (key), at (key), out, low, high, error);
    }

    void flag (const char* key, bool& out) const
    {
        if (! has (key))
            return;
        // Only JSON's true and false will do; 0, 1 or the text "true" are refused instead of being
        // converted.
        if (! get (key).isBool())
            return report (at (key), "expected true or false");
        out = (bool) get (key);
    }

    void text (const char* key, std::string& out, size_t maxLength) const
    {
        if (has (key))
            readText (get (key), at (key), out, maxLength, error);
    }

    void command (const char* key, uint16_t& out) const
    {
        if (has (key))
            readNamedNumber (get (key), at (key), commandNames, out, error);
    }

    void fail (const juce::String& message) const { report (path, message); }

    // Keeps the first message and drops later ones. Reading can therefore go on after a failure,
    // and follow-up errors caused by the first one do not hide it. An empty where adds no prefix,
    // for messages that already carry their path.
    void report (const juce::String& where, const juce::String& message) const
    {
        if (error.isEmpty())
            error = where.isEmpty() ? message : where + ": " + message;
    }

    // A whole number given as a JSON number or as a text ("0x1D50", "42").
    template <typename Number>
    static void readNumber (const juce::var& value, const juce::String& where, Number& out, int64_t low, int64_t high,
                            juce::String& error)
    {
        // The limits are tested on the 64-bit value before it is narrowed, so 65536 for a 16-bit
        // field is an error and does not wrap to 0. The cast itself checks nothing: low and high
        // must lie within what Number can hold.
        int64_t parsed = 0;
        if (! toInteger (value, parsed) || parsed < low || parsed > high)
        {
            if (error.isEmpty())
                error = where + ": expected a whole number from " + juce::String (low) + " to " + juce::String (high)
                        + ", got " + juce::JSON::toString (value, true);
            return;
        }
        out = (Number) parsed;
    }

    // Names are tried first and must match exactly. Anything else has to be a number from 1 up, so
    // 0 cannot be given. A misspelt name such as "Helo" ends in readNumber too, and is reported as
    // not being a whole number from 1 to 65535.
    template <size_t count>
    static void readNamedNumber (const juce::var& value, const juce::String& where, const NamedNumber (&names)[count],
                                 uint16_t& out, juce::String& error)
    {
        for (auto& named : names)
        {
            if (value.isString() && value.toString() == named.name)
            {
                out = named.number;
                return;
            }
        }
        readNumber (value, where, out, 1, 0xFFFF, error);
    }

    // Turns each character into the one byte of the same value, so "é" (U+00E9) becomes the byte
    // 0xE9 and not the two bytes of its UTF-8 form. The result is gathered in a local string and
    // handed over only when every check has passed, so out keeps its old text on an error.
    static void readText (const juce::var& value, const juce::String& where, std::string& out, size_t maxLength,
                          juce::String& error)
    {
        if (! value.isString())
        {
            if (error.isEmpty())
                error = where + ": expected a text";
            return;
        }

        std::string bytes;
        for (auto character : value.toString())
        {
            if (character == 0 || character > 0xFF)
            {
                if (error.isEmpty())
                    error = where + ": only characters from U+0001 to U+00FF can be sent as 8-bit text";
                return;
            }
            bytes.push_back ((char) (uint8_t) character);
        }

        // Each character gave one byte, so the byte count compared here is also the character
        // count the message speaks of.
        if (bytes.size() > maxLength)
        {
            if (error.isEmpty())
                error = where + ": at most " + juce::String ((int) maxLength) + " characters";
            return;
        }
        out = bytes;
    }

private:
    // Accepts the forms in which a whole number can arrive and leaves range checks to readNumber.
    // Booleans, null, lists and objects match none of the branches and give false.
    static bool toInteger (const juce::var& value, int64_t& out)
    {
        if (value.isInt() || value.isInt64())
        {
            out = static_cast<juce::int64> (value);
            return true;
        }
        if (value.isDouble())
        {
            // Converting there and back shows whether there was a fraction: 5.0 gives 5 and
            // compares equal, while 5.5 gives 5, which differs from 5.5 and is refused.
            const double number = value;
            out = (int64_t) number;
            return (double) out == number;
        }
        if (! value.isString())
            return false;

        // Spaces around the number are dropped and the prefix may be "0x" or "0X". A minus sign is
        // not among the permitted digits, so a negative number can only be given as a JSON number,
        // not as a text.
        const auto text = value.toString().trim();
        const bool hex = text.startsWithIgnoreCase ("0x");
        const auto digits = hex ? text.substring (2) : text;
        // Twelve digits fit easily into 64 bits, at most 48 bits in hex and less than 10^12 in
        // decimal, so the conversions below cannot overflow. "0x" alone leaves no digits and is
        // refused.
        if (digits.isEmpty() || digits.length() > 12
            || ! digits.containsOnly (hex ? "0123456789abcdefABCDEF" : "0123456789"))
            return false;
        out = hex ? digits.getHexValue64() : digits.getLargeIntValue();
        return true;
    }

    // A var shares the parsed object by reference count, so copying it into each reader does not
    // copy the tree below it.
    juce::var object;
    juce::String path;
    // Being a reference, it can be written from the const methods as well.
    juce::String& error;
};

// Both limits are signed 64-bit values: 0xFFFFFFFF stays positive when compared in readNumber, and
// -maxU16 is a true negative bound for the faults that take one.
constexpr int64_t maxU16 = 0xFFFF;
constexpr int64_t maxU32 = 0xFFFFFFFF;
constexpr size_t maxStatusText = 64;
constexpr size_t maxRangeName = 12;

// Fills the identity over the defaults it already holds. The list of allowed keys and the reads
// below must be kept in step: a key missing from the list is refused, and one that is listed but
// not read would be silently ignored.
void readIdentity (const Reader& usb, UsbIdentity& identity)
{
    usb.allowOnly ({ "vendorID", "productID", "release", "manufacturer", "product", "serial", "languages",
                     "onlyListedLanguages", "silentStrings", "interface" });
    usb.number ("vendorID", identity.vendorID, 0, maxU16);
    usb.number ("productID", identity.productID, 0, maxU16);
    usb.number ("release", identity.releaseNumber, 0, maxU16);
    // USB string descriptors hold at most 126 characters.
    usb.text ("manufacturer", identity.manufacturer, 126);
    usb.text ("product", identity.product, 126);
    usb.text ("serial", identity.serial, 126);
    usb.flag ("onlyListedLanguages", identity.onlyListedLanguages);
    usb.flag ("silentStrings", identity.silentStrings);
    if (usb.has ("languages"))
    {
        // String descriptor 0 holds at most 126 language IDs.
        const auto& list = usb.get ("languages");
        if (! list.isArray() || list.size() > 126)
            return usb.report (usb.at ("languages"), "expected a list of at most 126 language IDs");
        // A given list replaces the default one instead of adding to it, so an empty list leaves
        // the device with no languages.
        identity.languages.clear();
        for (int i = 0; i < list.size(); ++i)
        {
            uint16_t language = 0;
            // Each element gets an error string of its own, which tells whether this very element
            // failed. The message already names "usb.languages[i]", so it is passed on without a
            // further path.
            juce::String languageError;
            Reader::readNumber (list[i], usb.at ("languages[" + juce::String (i) + "]"), language, 0, maxU16,
                                languageError);
            if (languageError.isNotEmpty())
                return usb.report ({}, languageError);
            identity.languages.push_back (language);
        }
    }

    if (! usb.has ("interface"))
        return;

    const auto interface = usb.child ("interface");
    interface.allowOnly ({ "name", "class", "subclass", "protocol", "endpoints" });
    interface.text ("name", identity.interfaceName, 126);
    interface.number ("class", identity.interfaceClass, 0, 0xFF);
    interface.number ("subclass", identity.interfaceSubClass, 0, 0xFF);
    interface.number ("protocol", identity.interfaceProtocol, 0, 0xFF);
    // An interface descriptor has at most 30 endpoints besides endpoint 0.
    interface.number ("endpoints", identity.endpointCount, 0, 30);
}

// A range needs its window; its target type and name may be left out (0 and
// an empty name).
void readRange (const Reader& entry, RangeDescription& range)
{
    entry.allowOnly ({ "start", "end", "target", "name" });
    for (auto* key : { "start", "end" })
        if (! entry.has (key))
            entry.fail (juce::String ("\"") + key + "\" is missing");

    entry.number ("start", range.start, 0, maxU16);
    entry.number ("end", range.end, 0, maxU16);
    entry.number ("target", range.targetType, 0, maxU16);
    entry.text ("name", range.name, maxRangeName);

    // An empty window is refused too: start and end both 0x0100 is an error. If one of the two
    // keys was missing, that message came first and is the one that stays.
    if (range.end <= range.start)
        entry.fail ("\"end\" must lie above \"start\"");
}

void readProgrammer (const Reader& programmer, DeviceDescription& out)
{
    programmer.allowOnly ({ "layout", "fragmentWords", "ranges" });
    programmer.number ("layout", out.descriptionLayout, 0, maxU16);
    programmer.number ("fragmentWords", out.fragmentWordSize, 0, maxU16);

    if (! programmer.has ("ranges"))
        return;

    const auto& list = programmer.get ("ranges");
    if (! list.isArray())
        return programmer.report (programmer.at ("ranges"), "expected a list");

    // The listed ranges take the place of the default ones, in the order given; an empty list
    // leaves none.
    out.ranges.clear();
    for (int i = 0; i < list.size(); ++i)
    {
        // A fresh range for each entry, so that an entry without a target or name gets the
        // defaults and not what the entry before it said.
        RangeDescription range;
        readRange (programmer.element ("ranges", i), range);
        out.ranges.push_back (range);
    }
}

// Reads one polled behaviour; "finalize", "verify" and each entry of "states" share this form.
void readBusy (const Reader& polled, BusyBehaviour& behaviour)
{
    polled.allowOnly ({ "polls", "progress", "waitMs", "text", "never", "completeWithStatusZero", "value" });
    polled.number ("polls", behaviour.polls, 0, 1000000);
    polled.number ("waitMs", behaviour.waitMs, 0, maxU16);
    polled.text ("text", behaviour.text, maxStatusText);
    polled.flag ("never", behaviour.never);
    polled.flag ("completeWithStatusZero", behaviour.completeWithStatusZero);

    if (polled.has ("value"))
    {
        // The key's presence is recorded separately because 0 is a permitted value: "value": 0 is
        // not the same as giving no value.
        behaviour.hasValue = true;
        polled.number ("value", behaviour.value, 0, maxU32);
    }

    if (polled.has ("progress"))
    {
        const auto& list = polled.get ("progress");
        // Unlike the lists of languages and ranges, this one may not be empty. Leaving the key out
        // is the way to say there is no progress list.
        if (! list.isArray() || list.size() == 0)
            return polled.report (polled.at ("progress"), "expected a list of progress values");

        behaviour.progress.clear();
        for (int i = 0; i < list.size(); ++i)
        {
            uint16_t step = 0;
            juce::String stepError;
            Reader::readNumber (list[i], polled.at ("progress[" + juce::String (i) + "]"), step, 0, 0xFFFE, stepError);
            if (stepError.isNotEmpty())
                return polled.report ({}, stepError);
            behaviour.progress.push_back (step);
        }
        // The two are compared only when both are written: "polls": 3 beside "progress": [10, 50]
        // is refused, since two steps cannot account for three polls.
        if (polled.has ("polls") && behaviour.polls != behaviour.progress.size())
            polled.fail ("\"polls\" and the length of \"progress\" disagree");
    }
}

// States are keyed by their names ("UpdateStart") or numbers ("2").
void readStates (const Reader& states, const juce::var& object, std::map<uint16_t, BusyBehaviour>& out)
{
    auto* properties = object.getDynamicObject();
    if (properties == nullptr)
        return;

    for (auto& property : properties->getProperties())
    {
        uint16_t state = 0;
        juce::String keyError;
        // A key is always a text in JSON, so a numeric one goes through the text form of
        // readNumber: "2" and "0x2" name the same state.
        Reader::readNamedNumber (property.name.toString(), states.at (property.name.toString()), stateNames, state,
                                 keyError);
        // keyError serves only as a sign of failure. Its own wording speaks of whole numbers
        // alone, so a message that also mentions names is reported in its place.
        if (keyError.isNotEmpty())
            return states.report (states.at (property.name.toString()), "not a program state name or number");

        // Indexing the map creates the entry with default behaviour, so a state given as an empty
        // object is still listed in the result.
        readBusy (states.member (property.name), out[state]);
    }
}

// A fault that strikes the replies to one command: { "command": ..., valueKey: n }.
template <typename Number>
void readCommandFault (const Reader& faults, const char* key, const char* valueKey, uint16_t& command, Number& value,
                       int64_t low, int64_t high)
{
    if (! faults.has (key))
        return;

    // The command may be left out, even though the object is there: it then keeps its default and
    // only the value is read. writeCommandFault relies on this to carry a value without a command.
    const auto fault = faults.child (key);
    fault.allowOnly ({ "command", valueKey });
    fault.command ("command", command);
    fault.number (valueKey, value, low, high);
}

// Every fault is optional and keeps its default when absent. The simple ones are plain fields;
// those that need both a command and a value are objects, read by readCommandFault.
void readFaults (const Reader& faults, FaultDescription& out)
{
    faults.allowOnly ({ "failAtTransaction", "failAtBlock", "unplugDuringTransaction", "silentFromTransaction",
                        "lateTransaction", "lateByMs", "shortWriteAtBlock", "stallAtBlock", "wrongStatus",
                        "wrongLength", "wrongDeclaredLength", "silent", "cutReply", "untagged", "shortForm" });
    faults.number ("failAtTransaction", out.failAtTransaction, 0, maxU32);
    faults.number ("failAtBlock", out.failAtBlock, 0, maxU32);
    faults.number ("unplugDuringTransaction", out.unplugDuringTransaction, 0, maxU32);
    faults.number ("silentFromTransaction", out.silentFromTransaction, 0, maxU32);
    faults.number ("lateTransaction", out.lateTransaction, 0, maxU32);
    faults.number ("lateByMs", out.lateByMs, 0, maxU32);
    faults.number ("shortWriteAtBlock", out.shortWriteAtBlock, 0, maxU32);
    faults.number ("stallAtBlock", out.stallAtBlock, 0, maxU32);
    faults.command ("silent", out.silentCommand);
    faults.command ("untagged", out.untaggedCommand);
    faults.flag ("shortForm", out.shortForm);

    readCommandFault (faults, "wrongStatus", "status", out.wrongStatusCommand, out.wrongStatus, 0, maxU16);
    // These words and the delta below may be negative, so the reply's length can be falsified in
    // both directions.
    readCommandFault (faults, "wrongLength", "extraWords", out.wrongLengthCommand, out.extraDataWords, -maxU16, maxU16);
    readCommandFault (faults, "wrongDeclaredLength", "delta", out.wrongDeclaredCommand, out.declaredWordsDelta, -maxU16,
                      maxU16);
    readCommandFault (faults, "cutReply", "bytes", out.cutReplyCommand, out.cutReplyBytes, 0, maxU16);
}

// JUCE's parser keeps the last of two equal keys in an object; a description
// that says one thing twice is refused instead. This walks the text (already
// parsed, so well-formed) and names the first key that an object repeats,
// with the object's path as the fields are named elsewhere ("usb.interface").
class DuplicateKeyFinder
{
public:
    // Only a pointer into the string's characters is kept, so jsonText must outlive the finder.
    explicit DuplicateKeyFinder (const juce::String& jsonText) : text (jsonText.getCharPointer()) {}

    // False with the message when some object holds a key twice.
    bool check (juce::String& error)
    {
        // The walk uses up the text: the pointer ends where the document does, so a finder serves
        // for one check only.
        value ({});
        error = duplicate;
        return duplicate.isEmpty();
    }

private:
    static juce::String join (const juce::String& path, const juce::String& key)
    {
        return path.isEmpty() ? key : path + "." + key;
    }

    void skipSpace()
    {
        while (! text.isEmpty() && text.isWhitespace())
            ++text;
    }

    // A string token, decoded; text is left after its closing quote.
    juce::String string()
    {
        const auto start = text;
        for (++text; ! text.isEmpty() && *text != '"'; ++text)
            if (*text == '\\' && ! (text + 1).isEmpty())
                ++text;
        if (! text.isEmpty())
            ++text;
        return juce::JSON::fromString (juce::String (start, text)).toString();
    }

    // Steps over one value of any kind and leaves text behind it. Objects and lists come back here
    // for what they hold, so the recursion is as deep as the nesting, which nestsTooDeep has
    // bounded beforehand.
    void value (const juce::String& path)
    {
        skipSpace();
        if (text.isEmpty())
            return;
        if (*text == '{')
            return object (path);
        if (*text == '[')
            return array (path);
        if (*text == '"')
        {
            // Called only to move past the token; the decoded text is not needed for a value.
            string();
            return;
        }
        // A number, true, false or null; always at least one character, so
        // that text that is not JSON cannot hold the walk in place.
        do
            ++text;
        while (! text.isEmpty() && *text != ',' && *text != '}' && *text != ']' && ! text.isWhitespace());
    }

    // Walks the members of an object or the elements of an array (text on its
    // opening bracket) and leaves text after its closing one.
    template <typename Each>
    void eachMember (juce::juce_wchar closing, Each each)
    {
        // Commas are merely skipped, since the parser has already checked the grammar. each() must
        // move text forward, or the loop would not end; every test also stops at the end of the
        // text.
        for (++text;;)
        {
            skipSpace();
            if (text.isEmpty() || *text == closing)
                break;
            if (*text == ',')
                ++text;
            else
                each();
        }
        if (! text.isEmpty())
            ++text;
    }

    void object (const juce::String& path)
    {
        // One list for each object, so the same key in two different objects, such as "name" in
        // two ranges, is no repetition.
        juce::StringArray keys;
        eachMember ('}', [&] {
            const auto key = string();
            // Only the first repetition in text order is kept, though the walk goes on to the end.
            // At the top level the path is empty and the message starts with the key; deeper down
            // it reads like: usb.interface: the key "name" appears twice.
            if (keys.contains (key) && duplicate.isEmpty())
                duplicate = (path.isEmpty() ? juce::String() : path + ": ") + "the key \"" + key + "\" appears twice";
            keys.add (key);
            skipSpace();
            if (! text.isEmpty() && *text == ':')
                ++text;
            value (join (path, key));
        });
    }

    void array (const juce::String& path)
    {
        int index = 0;
        // The index counts from 0 and rises once for each element, giving paths such as
        // "programmer.ranges[1]", the form Reader::element uses.
        eachMember (']', [&] { value (path + "[" + juce::String (index++) + "]"); });
    }

    juce::String::CharPointerType text;
    juce::String duplicate;
};

// JUCE's JSON parser and the key check above descend once per level of
// objects and lists, on the stack: a description nested thousands deep would
// overflow it. No description needs more than a few levels.
constexpr int maxNesting = 64;

// Whether the text opens objects and lists more than maxNesting deep, brackets
// inside strings aside. Brackets are ASCII, which no byte of a longer UTF-8
// character is.
bool nestsTooDeep (const std::string& json)
{
    // Counts open brackets of both kinds together. With the limit at 64, the 64th level is
    // accepted and the opening bracket of the 65th returns true at once. A closing bracket too
    // many does not take the count below 0; such text is left for the parser to refuse.
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i)
    {
        const char c = json[i];
        if (inString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if ((c == '{' || c == '[') && ++depth > maxNesting)
            return true;
        else if ((c == '}' || c == ']') && depth > 0)
            --depth;
    }
    return false;
}

} // namespace

// The checks build on each other: valid UTF-8 before any walk by characters, bounded nesting
// before anything recursive, a successful parse before the search for repeated keys, which assumes
// correct JSON. out is assigned only at the very end, so after a failure it still holds what the
// caller had in it, and error is set only on failure.
bool parseDeviceDescription (const std::string& json, DeviceDescription& out, std::string& error)
{
    // The walks over the text step a character at a time: a sequence that
    // breaks off would step them past its end.
    if (! juce::CharPointer_UTF8::isValidString (json.data(), (int) json.size()))
    {
        error = "not valid UTF-8";
        return false;
    }
    if (nestsTooDeep (json))
    {
        error = "objects and lists nested more than " + std::to_string (maxNesting) + " deep";
        return false;
    }

    juce::var root;
    const auto jsonText = juce::String::fromUTF8 (json.data(), (int) json.size());
    const auto parsed = juce::JSON::parse (jsonText, root);
    if (parsed.failed())
    {
        error = "not valid JSON: " + parsed.getErrorMessage().toStdString();
        return false;
    }

    juce::String duplicateError;
    // This has to look at the text and not at root, where a repeated key has already collapsed
    // into one.
    if (! DuplicateKeyFinder (jsonText).check (duplicateError))
    {
        error = duplicateError.toStdString();
        return false;
    }

    juce::String firstError;
    // Starts from the type's defaults and not from what out holds, so the result depends on the
    // JSON alone.
    DeviceDescription description;
    const Reader top (root, {}, firstError);
    // The sections below are read one after the other even if an earlier one failed; firstError
    // decides at the end. A new top-level key needs an entry here as well as its own read.
    top.allowOnly ({ "usb", "programmer", "finalize", "verify", "states", "restartQueryValue", "extraReplyWords",
                     "faults" });

    if (top.has ("usb"))
        readIdentity (top.child ("usb"), description.usb);
    if (top.has ("programmer"))
        readProgrammer (top.child ("programmer"), description);
    if (top.has ("finalize"))
        readBusy (top.child ("finalize"), description.finalize);
    if (top.has ("verify"))
        readBusy (top.child ("verify"), description.verify);
    if (top.has ("states"))
        readStates (top.child ("states"), top.get ("states"), description.states);
    top.number ("restartQueryValue", description.restartQueryValue, 0, maxU32);
    top.number ("extraReplyWords", description.extraReplyWords, 0, 65535);
    if (top.has ("faults"))
        readFaults (top.child ("faults"), description.faults);

    // Values read so far may be a mixture of new ones and defaults, so the whole description is
    // dropped on any error.
    if (firstError.isNotEmpty())
    {
        error = firstError.toStdString();
        return false;
    }
    out = std::move (description);
    return true;
}

bool loadDeviceDescription (const std::string& path, DeviceDescription& out, std::string& error)
{
    const juce::File file (juce::String::fromUTF8 (path.c_str()));
    // The file is loaded as raw bytes, without conversion to a string, so that the UTF-8 check in
    // parseDeviceDescription sees exactly what is on disk.
    juce::MemoryBlock bytes;
    if (! file.existsAsFile() || ! file.loadFileAsData (bytes))
    {
        error = path + ": cannot read the file";
        return false;
    }

    const std::string json (static_cast<const char*> (bytes.getData()), bytes.getSize());
    if (! parseDeviceDescription (json, out, error))
    {
        // Puts the file in front of the field's own path, giving messages such as "device.json:
        // usb.vendorID: expected ...".
        error = path + ": " + error;
        return false;
    }
    return true;
}

//==============================================================================
// Writing a description. Texts go out as JSON strings of U+0001 to U+00FF,
// everything past ASCII's printable characters escaped, so that the text is
// the same whatever encoding a reader assumes; commands and states by their
// names where they have one, as a person would write them.

namespace
{

// Builds the JSON text piece by piece. It does not check the order of calls: each open() needs its
// close() and each openList() its closeList(), and inside an object every member needs a key.
class Writer
{
public:
    // Moves the text out, so this is the last call on a writer, made after the outermost object
    // has been closed.
    std::string take() { return std::move (json); }

    void open (const char* key = nullptr)
    {
        begin (key);
        json += '{';
        // One flag is enough for all levels. Opening sets it, since nothing precedes the first
        // member, and closing clears it, since the object just closed is itself a member of the
        // one around it and the next member there needs a comma.
        first = true;
        ++depth;
    }
    void close()
    {
        // The depth drops before the line break, so the closing brace lines up with the line on
        // which its object was opened.
        --depth;
        newline();
        json += '}';
        first = false;
    }
    void openList (const char* key)
    {
        // A list does not change the depth: numbers stay on the line of their key, and objects in
        // a list are indented as if they stood directly in the object that holds the list.
        begin (key);
        json += '[';
        first = true;
    }
    void closeList()
    {
        json += ']';
        first = false;
    }
    void item (int64_t value)
    {
        json += first ? "" : ", ";
        json += std::to_string (value);
        first = false;
    }

    void number (const char* key, int64_t value)
    {
        begin (key);
        json += std::to_string (value);
    }
    void flag (const char* key, bool value)
    {
        begin (key);
        json += value ? "true" : "false";
    }
    void text (const char* key, const std::string& value)
    {
        begin (key);
        quoted (value);
    }

    // A command by its name, or its number when it has none.
    void command (const char* key, uint16_t value)
    {
        // Uses the parser's own table, so whatever name is written here can be read back. The
        // number is the fallback for a command outside the table, which readNamedNumber accepts as
        // well.
        for (auto& named : commandNames)
            if (named.number == value)
                return text (key, named.name);
        number (key, value);
    }

private:
    void newline()
    {
        json += '\n';
        json.append ((size_t) depth * 2, ' ');
    }

    // Everything that opens or names a member passes through here, which keeps the commas right.
    // Without a key, as for the outermost object and the ranges in their list, only the comma is
    // written, with neither a line break nor a name.
    void begin (const char* key)
    {
        if (! first)
            json += ',';
        first = false;
        if (key == nullptr)
            return;
        newline();
        quoted (key);
        json += ": ";
    }

    void quoted (const std::string& value)
    {
        json += '"';
        for (const auto c : value)
        {
            // A char may be signed. Without this cast 0xE9 would be negative, fail the comparison
            // with 0x20 for the wrong reason and be printed as ffffffe9.
            const auto byte = (uint8_t) c;
            if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\')
            {
                json += c;
                continue;
            }
            char escaped[8];
            std::snprintf (escaped, sizeof (escaped), "\\u%04x", byte);
            json += escaped;
        }
        json += '"';
    }

    std::string json;
    bool first = true;
    int depth = 0;
};

void writeBusy (Writer& out, const char* key, const BusyBehaviour& behaviour)
{
    out.open (key);
    // With a progress list the parser takes polls from its length: polls are
    // written only where they agree with it.
    if (behaviour.progress.empty() || behaviour.polls == behaviour.progress.size())
        out.number ("polls", behaviour.polls);
    if (! behaviour.progress.empty())
    {
        out.openList ("progress");
        for (const auto step : behaviour.progress)
            out.item (step);
        out.closeList();
    }
    out.number ("waitMs", behaviour.waitMs);
    out.text ("text", behaviour.text);
    out.flag ("never", behaviour.never);
    out.flag ("completeWithStatusZero", behaviour.completeWithStatusZero);
    // The parser sets hasValue whenever the key is there, so writing a 0 for a missing value would
    // turn it into a given one.
    if (behaviour.hasValue)
        out.number ("value", behaviour.value);
    out.close();
}

// { "command": ..., valueKey: n }, the command left out when there is none
// (the parser then leaves it 0).
void writeCommandFault (Writer& out, const char* key, uint16_t command, const char* valueKey, int64_t value)
{
    // The object is written even without a command, so that a value set on its own is not lost
    // when the text is read back.
    out.open (key);
    if (command != 0)
        out.command ("command", command);
    out.number (valueKey, value);
    out.close();
}

} // namespace

// Writes fields out even where they equal their defaults, so the text keeps its meaning if a
// default changes. The keys must be the ones the readers above allow, since an unknown key makes
// the whole text unreadable. A new field therefore needs its read, its entry in allowOnly, its
// line here and its place in operator==.
std::string writeDeviceDescription (const DeviceDescription& description)
{
    Writer out;
    out.open();

    const auto& usb = description.usb;
    out.open ("usb");
    out.number ("vendorID", usb.vendorID);
    out.number ("productID", usb.productID);
    out.number ("release", usb.releaseNumber);
    // An empty text is a string the device does not have: left out, as the
    // parser then leaves it empty.
    if (! usb.manufacturer.empty())
        out.text ("manufacturer", usb.manufacturer);
    if (! usb.product.empty())
        out.text ("product", usb.product);
    if (! usb.serial.empty())
        out.text ("serial", usb.serial);
    // Written even when empty: the parser replaces its default languages only if the key is
    // present, so leaving out an empty list would bring the defaults back. The same holds for the
    // list of ranges below.
    out.openList ("languages");
    for (const auto language : usb.languages)
        out.item (language);
    out.closeList();
    out.flag ("onlyListedLanguages", usb.onlyListedLanguages);
    out.flag ("silentStrings", usb.silentStrings);
    out.open ("interface");
    // Unlike the three texts above, this one is written even when it is empty.
    out.text ("name", usb.interfaceName);
    out.number ("class", usb.interfaceClass);
    out.number ("subclass", usb.interfaceSubClass);
    out.number ("protocol", usb.interfaceProtocol);
    out.number ("endpoints", usb.endpointCount);
    out.close();
    out.close();

    out.open ("programmer");
    out.number ("layout", description.descriptionLayout);
    out.number ("fragmentWords", description.fragmentWordSize);
    out.openList ("ranges");
    for (const auto& range : description.ranges)
    {
        out.open();
        out.number ("start", range.start);
        out.number ("end", range.end);
        out.number ("target", range.targetType);
        out.text ("name", range.name);
        out.close();
    }
    out.closeList();
    out.close();

    writeBusy (out, "finalize", description.finalize);
    writeBusy (out, "verify", description.verify);
    out.open ("states");
    // The map is walked in ascending order of state number, so equal descriptions give the same
    // text whatever order their states were added in.
    for (const auto& [state, behaviour] : description.states)
    {
        // The number is the fallback key and is replaced if the table has a name for the state.
        // The string is declared here because writeBusy takes only a pointer to its characters.
        std::string key = std::to_string (state);
        for (auto& named : stateNames)
            if (named.number == state)
                key = named.name;
        writeBusy (out, key.c_str(), behaviour);
    }
    out.close();
    out.number ("restartQueryValue", description.restartQueryValue);
    out.number ("extraReplyWords", description.extraReplyWords);

    const auto& faults = description.faults;
    out.open ("faults");
    out.number ("failAtTransaction", faults.failAtTransaction);
    out.number ("failAtBlock", faults.failAtBlock);
    out.number ("unplugDuringTransaction", faults.unplugDuringTransaction);
    out.number ("silentFromTransaction", faults.silentFromTransaction);
    out.number ("lateTransaction", faults.lateTransaction);
    out.number ("lateByMs", faults.lateByMs);
    out.number ("shortWriteAtBlock", faults.shortWriteAtBlock);
    out.number ("stallAtBlock", faults.stallAtBlock);
    // A command of 0 is no command; the parser takes none from 1 up.
    if (faults.silentCommand != 0)
        out.command ("silent", faults.silentCommand);
    if (faults.untaggedCommand != 0)
        out.command ("untagged", faults.untaggedCommand);
    out.flag ("shortForm", faults.shortForm);
    writeCommandFault (out, "wrongStatus", faults.wrongStatusCommand, "status", faults.wrongStatus);
    writeCommandFault (out, "wrongLength", faults.wrongLengthCommand, "extraWords", faults.extraDataWords);
    writeCommandFault (out, "wrongDeclaredLength", faults.wrongDeclaredCommand, "delta", faults.declaredWordsDelta);
    writeCommandFault (out, "cutReply", faults.cutReplyCommand, "bytes", faults.cutReplyBytes);
    out.close();

    out.close();
    auto json = out.take();
    json += '\n';
    return json;
}

// The comparison operators from here on list their fields by hand. A field that is not added to
// them could differ without two descriptions being found unequal.
bool operator== (const RangeDescription& a, const RangeDescription& b)
{
    return a.start == b.start && a.end == b.end && a.targetType == b.targetType && a.name == b.name;
}

bool operator== (const BusyBehaviour& a, const BusyBehaviour& b)
{
    return a.polls == b.polls && a.progress == b.progress && a.waitMs == b.waitMs && a.text == b.text
           && a.never == b.never && a.completeWithStatusZero == b.completeWithStatusZero && a.hasValue == b.hasValue
           && a.value == b.value;
}

bool operator== (const UsbIdentity& a, const UsbIdentity& b)
{
    return a.vendorID == b.vendorID && a.productID == b.productID && a.releaseNumber == b.releaseNumber
           && a.manufacturer == b.manufacturer && a.product == b.product && a.serial == b.serial
           && a.interfaceName == b.interfaceName && a.interfaceClass == b.interfaceClass
           && a.interfaceSubClass == b.interfaceSubClass && a.interfaceProtocol == b.interfaceProtocol
           && a.endpointCount == b.endpointCount && a.languages == b.languages
           && a.onlyListedLanguages == b.onlyListedLanguages && a.silentStrings == b.silentStrings;
}

// Values count even where their command is 0, so two descriptions may differ in a fault that names
// no command. This matches the writer, which keeps such values.
bool operator== (const FaultDescription& a, const FaultDescription& b)
{
    return a.failAtTransaction == b.failAtTransaction && a.failAtBlock == b.failAtBlock
           && a.unplugDuringTransaction == b.unplugDuringTransaction
           && a.silentFromTransaction == b.silentFromTransaction && a.lateTransaction == b.lateTransaction
           && a.lateByMs == b.lateByMs && a.shortWriteAtBlock == b.shortWriteAtBlock && a.stallAtBlock == b.stallAtBlock
           && a.wrongStatusCommand == b.wrongStatusCommand && a.wrongStatus == b.wrongStatus
           && a.wrongLengthCommand == b.wrongLengthCommand && a.extraDataWords == b.extraDataWords
           && a.wrongDeclaredCommand == b.wrongDeclaredCommand && a.declaredWordsDelta == b.declaredWordsDelta
           && a.silentCommand == b.silentCommand && a.cutReplyCommand == b.cutReplyCommand
           && a.cutReplyBytes == b.cutReplyBytes && a.untaggedCommand == b.untaggedCommand
           && a.shortForm == b.shortForm;
}

bool operator== (const DeviceDescription& a, const DeviceDescription& b)
{
    // Relies on the operators above for the nested types, also for the elements of the containers.
    // Ranges must agree in order as well as in content, while states are matched by their number.
    return a.usb == b.usb && a.descriptionLayout == b.descriptionLayout && a.fragmentWordSize == b.fragmentWordSize
           && a.ranges == b.ranges && a.finalize == b.finalize && a.verify == b.verify && a.states == b.states
           && a.restartQueryValue == b.restartQueryValue && a.extraReplyWords == b.extraReplyWords
           && a.faults == b.faults;
}

} // namespace emu
