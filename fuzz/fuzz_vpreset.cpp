// "vpreset" documents: the root element's numeric attributes, through the
// framework's XML parser.
#include "discovery/PresetLibrary.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    juce::String error;
    const auto values = dorvel::PresetLibrary::parseVpresetData (data, size, error);
    for (auto& [name, value] : values)
        if (! (value >= 0.0f && value <= 1.0f))
            __builtin_trap();
    return 0;
}
