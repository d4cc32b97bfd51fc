#include "ToolJson.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>

// Apple's C++ library has to_chars for floating point from macOS 13.3 on only;
// the macOS tools run on older systems too.
#if defined(__ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__) && __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__ < 130300
#define VIREO_JSON_NO_FLOATING_TO_CHARS 1
#endif

namespace
{
void appendUtf8 (std::string& out, uint32_t c)
{
    if (c < 0x80)
        out += (char) c;
    else if (c < 0x800)
    {
        out += (char) (0xC0 | (c >> 6));
        out += (char) (0x80 | (c & 0x3F));
    }
    else if (c < 0x10000)
    {
        out += (char) (0xE0 | (c >> 12));
        out += (char) (0x80 | ((c >> 6) & 0x3F));
        out += (char) (0x80 | (c & 0x3F));
    }
    else
    {
        out += (char) (0xF0 | (c >> 18));
        out += (char) (0x80 | ((c >> 12) & 0x3F));
        out += (char) (0x80 | ((c >> 6) & 0x3F));
        out += (char) (0x80 | (c & 0x3F));
    }
}

void appendEscaped (std::string& out, uint32_t c)
{
    char text[8];
    std::snprintf (text, sizeof (text), "\\u%04X", (unsigned) c);
    out += text;
}

void appendString (std::string& out, const juce::String& text)
{
    out += '"';
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = (uint32_t) p.getAndAdvance();
        switch (c)
        {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                // The other C0 controls must be escaped; DEL and the C1 controls
                // may stand as they are, but escaped they cannot upset a terminal
                // that shows the events. A code point no UTF-8 can carry becomes
                // the replacement character.
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                    appendEscaped (out, c);
                else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
                    appendEscaped (out, 0xFFFD);
                else
                    appendUtf8 (out, c);
        }
    }
    out += '"';
}

void appendNumber (std::string& out, double number)
{
    if (! std::isfinite (number))
    {
        out += "null";
        return;
    }
#if VIREO_JSON_NO_FLOATING_TO_CHARS
    // The fewest significant digits that read back the same, written and read
    // in the classic locale (a point as the decimal point, whatever the
    // user's); the general form ("1.25", "1e+20") is JSON's number syntax.
    // Whole numbers as integers ("100", not "1e+02"), as to_chars writes them.
    if (number == std::trunc (number) && std::abs (number) < 1e15)
    {
        out += std::signbit (number) && number == 0 ? "-0" : std::to_string ((long long) number);
        return;
    }
    std::string text;
    for (int digits = 1; digits <= 17; ++digits)
    {
        std::ostringstream written;
        written.imbue (std::locale::classic());
        written.precision (digits);
        written << number;
        text = written.str();
        std::istringstream read (text);
        read.imbue (std::locale::classic());
        double back = 0;
        if (read >> back && back == number)
            break;
    }
    out += text;
#else
    // to_chars does not follow the locale: the decimal point is always a point,
    // and the shortest form that reads back the same is JSON's number syntax.
    char text[64];
    const auto result = std::to_chars (text, text + sizeof (text), number);
    out.append (text, result.ptr);
#endif
}

void appendValue (std::string& out, const juce::var& v)
{
    if (v.isBool())
        out += (bool) v ? "true" : "false";
    else if (v.isInt() || v.isInt64())
        out += std::to_string ((juce::int64) v);
    else if (v.isDouble())
        appendNumber (out, (double) v);
    else if (v.isString())
        appendString (out, v.toString());
    else if (const auto* array = v.getArray())
    {
        out += '[';
        for (int i = 0; i < array->size(); ++i)
        {
            if (i > 0)
                out += ", ";
            appendValue (out, array->getReference (i));
        }
        out += ']';
    }
    else if (auto* object = v.getDynamicObject())
    {
        out += '{';
        bool first = true;
        for (const auto& property : object->getProperties())
        {
            if (! first)
                out += ", ";
            first = false;
            appendString (out, property.name.toString());
            out += ": ";
            appendValue (out, property.value);
        }
        out += '}';
    }
    else
        out += "null";
}
} // namespace

std::string ToolJson::quoted (const juce::String& text)
{
    std::string out;
    appendString (out, text);
    return out;
}

std::string ToolJson::value (const juce::var& v)
{
    std::string out;
    appendValue (out, v);
    return out;
}

std::string ToolJson::event (const juce::String& name, const juce::String& device, const juce::NamedValueSet& fields)
{
    std::string out = "{\"event\": ";
    appendString (out, name);
    if (device.isNotEmpty())
    {
        out += ", \"device\": ";
        appendString (out, device);
    }
    for (const auto& field : fields)
    {
        // "event" and "device" are the line's own.
        if (field.name == juce::Identifier ("event") || field.name == juce::Identifier ("device"))
            continue;
        out += ", ";
        appendString (out, field.name.toString());
        out += ": ";
        appendValue (out, field.value);
    }
    out += '}';
    return out;
}
