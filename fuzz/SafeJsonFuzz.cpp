// The guarded JSON reader: whatever the bytes, reading never fails unsafely, and
// what reads writes back and reads again.
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace dorvel;

    // As the rack reads untrusted bytes.
    const auto text = textFromUntrustedBytes (data, size);
    if (! SafeJson::isWellFormedUtf8 (text.toRawUTF8()))
        std::abort();

    juce::var value;
    // The reader answers an object or an array, or nothing for empty text.
    if (SafeJson::parse (text, value).wasOk() && (value.isArray() || value.getDynamicObject() != nullptr))
    {
        // The framework writes doubles with fewer digits than it reads, so the
        // text may move in its last digits; it must always read again.
        const auto written = juce::JSON::toString (value, true, 15);
        juce::var back;
        if (! SafeJson::parse (written, back).wasOk() || ! SafeJson::parse (juce::JSON::toString (back, false, 15), back).wasOk())
            std::abort();
    }

    // The UTF-8 test on raw bytes. (A framework string must never be made from
    // such bytes directly: its constructor itself reads past a cut sequence.)
    const std::string raw (reinterpret_cast<const char*> (data), size);
    SafeJson::isWellFormedUtf8 (raw.c_str());
    return 0;
}
