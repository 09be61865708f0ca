#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace dorvel::web
{
// The options a web view takes in newer versions of the framework: native
// functions that the page calls and a resource provider that serves the page from
// memory. This framework's web view has neither; the editor hands these options
// to its `PageServer`, which offers the same contract to the page over loopback.

// Hands a native function's answer to the page, once.
using Completion = std::function<void (const juce::var& result)>;

// A native function: the page's argument list and the completion.
using NativeFunction = std::function<void (const juce::Array<juce::var>& arguments, Completion)>;

struct Resource
{
    std::vector<std::byte> data;
    juce::String mimeType;
};

// Takes the path the page asks for ("/", "/index.html"...).
using ResourceProvider = std::function<std::optional<Resource> (const juce::String& path)>;

struct Options
{
    bool nativeIntegration = false;
    ResourceProvider resources;
    std::vector<std::pair<juce::String, NativeFunction>> natives; // in registration order

    Options withNativeIntegrationEnabled() const
    {
        auto copy = *this;
        copy.nativeIntegration = true;
        return copy;
    }

    Options withResourceProvider (ResourceProvider provider) const
    {
        auto copy = *this;
        copy.resources = std::move (provider);
        return copy;
    }

    Options withNativeFunction (const juce::String& name, NativeFunction function) const
    {
        auto copy = *this;
        copy.natives.emplace_back (name, std::move (function));
        return copy;
    }
};
}
