// Lists the stream kinds: name, size, CRC-32 of the content and what it is, so
// that two machines can tell whether they measure the same bytes.

#include "Crc32.h"
#include "StreamKinds.h"

#include <cstdio>

int main()
{
    int missing = 0;
    for (const auto& kind : StreamKinds::allKinds())
    {
        if (kind.content.empty())
        {
            std::printf ("%-12s missing: needs %s\n", kind.name.c_str(), StreamKinds::sourceOf (kind.name));
            ++missing;
            continue;
        }
        std::printf ("%-12s %9zu bytes  crc32 %08x  %s\n", kind.name.c_str(), kind.content.size(),
                     (unsigned) Crc32::of (kind.content.data(), kind.content.size()), kind.description.c_str());
    }
    return missing == 0 ? 0 : 1;
}
