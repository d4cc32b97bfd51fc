// The udev rule shipped for Linux must open to the user exactly the devices the
// program may take for its own: it asks the probe about every device with an
// interface class, subclass and protocol that the interface rule accepts,
// about no other, tags a device only on the probe's yes, and never grants a
// device by its vendor and product ID (those belong to their makers, not to
// this project).

#include "VireoRpcMatch.h"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace
{

// One rule: its keys (with their operators) and values, in order.
using Rule = std::vector<std::pair<std::string, std::string>>;

// Splits the rules file into rules; comments and empty lines are skipped.
// A value is the text between the double quotes after the operator.
std::vector<Rule> readRules (const char* path)
{
    std::vector<Rule> rules;
    std::ifstream in (path);
    std::string line;
    while (std::getline (in, line))
    {
        const auto first = line.find_first_not_of (" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;

        Rule rule;
        size_t at = first;
        while (at < line.size())
        {
            const auto open = line.find ('"', at);
            const auto close = open == std::string::npos ? open : line.find ('"', open + 1);
            if (close == std::string::npos)
                break;
            auto key = line.substr (at, open - at);
            key.erase (0, key.find_first_not_of (" \t,"));
            rule.emplace_back (key, line.substr (open + 1, close - open - 1));
            at = close + 1;
        }
        rules.push_back (rule);
    }
    return rules;
}

// udev's match: shell patterns, alternatives separated by "|".
bool udevMatches (const std::string& patterns, const std::string& value)
{
    size_t start = 0;
    while (true)
    {
        const auto bar = patterns.find ('|', start);
        const auto pattern = patterns.substr (start, bar == std::string::npos ? std::string::npos : bar - start);
        if (fnmatch (pattern.c_str(), value.c_str(), 0) == 0)
            return true;
        if (bar == std::string::npos)
            return false;
        start = bar + 1;
    }
}

// What udev's usb_id gives a device in ID_USB_INTERFACES: ":ccsspp" for each
// interface (class, subclass, protocol in hex), and a closing ":".
std::string interfaceList (const std::vector<std::string>& interfaces)
{
    std::string list;
    for (const auto& interface : interfaces)
        list += ":" + interface;
    return list + ":";
}

std::string hexTriple (unsigned interfaceClass, unsigned subClass, unsigned protocol)
{
    char text[8];
    std::snprintf (text, sizeof (text), "%02x%02x%02x", interfaceClass, subClass, protocol);
    return text;
}

// The probe, by the path the package installs it at, on the kernel's path of
// the device.
const std::string probeCommand = "/usr/lib/udev/vireo-udev-probe %p";

// True when some rule grants the user access to a device with these
// interfaces on this event once the probe says yes: every match before the
// tag holds, the probe was run and its answer was "1".
bool grantsAccess (const std::vector<Rule>& rules, const std::string& interfaces, const std::string& action = "add")
{
    for (const auto& rule : rules)
    {
        bool matches = true, probed = false, answered = false;
        for (const auto& [key, value] : rule)
        {
            if (key == "TAG+=" && value == "uaccess" && matches && answered)
                return true;
            if (key == "SUBSYSTEM==")
                matches = matches && value == "usb";
            else if (key == "ENV{DEVTYPE}==")
                matches = matches && value == "usb_device";
            else if (key == "ACTION==")
                matches = matches && udevMatches (value, action);
            else if (key == "ENV{ID_USB_INTERFACES}==")
                matches = matches && udevMatches (value, interfaces);
            else if (key == "PROGRAM=")
                probed = matches && value == probeCommand;
            else if (key == "RESULT==")
                answered = probed && value == "1";
        }
    }
    return false;
}

} // namespace

TEST (RpcMatch, UdevRuleGrantsExactlyTheAcceptedInterfaces)
{
    const auto rules = readRules (VIREO_UDEV_RULES);
    ASSERT_FALSE (rules.empty());

    for (const auto& rule : rules)
    {
        bool byInterfaces = false;
        for (const auto& [key, value] : rule)
        {
            SCOPED_TRACE (key + "\"" + value + "\"");
            // Every key this test understands; a rule keyed on anything else
            // (ATTR{idVendor}, ATTR{idProduct}, ...) could grant what the
            // table below does not see.
            EXPECT_TRUE (key == "SUBSYSTEM==" || key == "ENV{DEVTYPE}==" || key == "ACTION=="
                         || key == "ENV{ID_USB_INTERFACES}==" || key == "PROGRAM=" || key == "RESULT=="
                         || key == "TAG+=");
            EXPECT_EQ (key.find ("idVendor"), std::string::npos);
            EXPECT_EQ (key.find ("idProduct"), std::string::npos);
            byInterfaces = byInterfaces || key == "ENV{ID_USB_INTERFACES}==";
        }
        EXPECT_TRUE (byInterfaces) << "a rule that grants whatever the interfaces are";
    }

    // Every class, subclass and protocol: alone, and among other interfaces.
    unsigned granted = 0;
    for (unsigned interfaceClass = 0; interfaceClass < 256; ++interfaceClass)
        for (unsigned subClass = 0; subClass < 256; ++subClass)
            for (unsigned protocol = 0; protocol < 256; ++protocol)
            {
                // Only class 0xFF can match; elsewhere the values that matter
                // in class 0xFF stand for the rest.
                const bool special = (subClass == 0x44 || subClass == 0xFF || subClass == 0x45)
                                     && (protocol == 0x00 || protocol == 0xFF || protocol == 0x01);
                if (interfaceClass != 0xFF && ! special)
                    continue;

                const bool accepted = isRpcInterface ((uint8_t) interfaceClass, (uint8_t) subClass, (uint8_t) protocol,
                                                      2, "Vireo Update (RPC)");
                const auto triple = hexTriple (interfaceClass, subClass, protocol);
                SCOPED_TRACE (triple);
                ASSERT_EQ (grantsAccess (rules, interfaceList ({ triple })), accepted);
                ASSERT_EQ (grantsAccess (rules, interfaceList ({ "030101", triple, "080650" })), accepted);
                granted += accepted ? 1 : 0;
            }
    EXPECT_EQ (granted, 4u);

    // On the device's arrival and when rules are applied again (udevadm
    // trigger sends "change"); not on its removal.
    const auto updateInterface = interfaceList ({ "ff4400" });
    EXPECT_TRUE (grantsAccess (rules, updateInterface, "add"));
    EXPECT_TRUE (grantsAccess (rules, updateInterface, "change"));
    EXPECT_FALSE (grantsAccess (rules, updateInterface, "remove"));
}

// The probe the rule runs is the one the package installs, beside the rules
// folder; it takes the device's kernel path, nothing a user could choose.
TEST (RpcMatch, UdevRuleRunsTheInstalledProbeOnTheKernelPath)
{
    const auto rules = readRules (VIREO_UDEV_RULES);
    unsigned probing = 0;
    for (const auto& rule : rules)
        for (const auto& [key, value] : rule)
            if (key == "PROGRAM=" || key.rfind ("IMPORT", 0) == 0 || key.rfind ("RUN", 0) == 0)
            {
                EXPECT_EQ (key, "PROGRAM=");
                EXPECT_EQ (value, probeCommand);
                ++probing;
            }
    EXPECT_EQ (probing, 1u);
}

// Someone who got only the program file writes the rule from the README: its
// lines there are those of the shipped file, word for word.
TEST (RpcMatch, TheReadmeCarriesTheUdevRuleAsShipped)
{
    std::ifstream readmeFile (VIREO_README);
    const std::string readme ((std::istreambuf_iterator<char> (readmeFile)), std::istreambuf_iterator<char>());
    ASSERT_FALSE (readme.empty());

    std::ifstream rulesFile (VIREO_UDEV_RULES);
    int ruleLines = 0;
    for (std::string line; std::getline (rulesFile, line);)
    {
        if (line.empty() || line[0] == '#')
            continue;
        ++ruleLines;
        EXPECT_NE (readme.find (line), std::string::npos) << line;
    }
    EXPECT_GT (ruleLines, 0);
}
