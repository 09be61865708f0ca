/*
 * Keeps a process-wide table from identifier to shared script control and lets plug-in formats
 * answer scans, lookups and creation from it instead of from files. Registering a script yields a
 * move-only handle whose lifetime bounds the table entry. Both formats added at the end read the
 * same table, so one script can be found as a VST3 and as an Audio Unit, differing in the format
 * name put into its description. Instances share the control with the table, so they can outlive
 * their registration.
 */
#include "tests/support/TestPluginFormat.h"

#include <map>

namespace dorvel::testing
{
namespace
{
    struct Registry
    {
        std::mutex mutex;
        std::map<juce::String, std::shared_ptr<PluginControl>> scripts;

        static Registry& get()
        {
            static Registry registry;
            return registry;
        }

        // Returns a shared copy, so the control stays valid after the lock is released even if its
        // handle goes away meanwhile. Null means nothing is registered under that identifier.
        std::shared_ptr<PluginControl> find (const juce::String& identifier)
        {
            std::lock_guard<std::mutex> l (mutex);
            auto it = scripts.find (identifier);
            return it != scripts.end() ? it->second : nullptr;
        }
    };
}

juce::PluginDescription describe (const PluginScript& s, const juce::String& formatName)
{
    juce::PluginDescription d;
    d.name = s.name;
    d.descriptiveName = s.name;
    d.pluginFormatName = formatName;
    d.category = s.category;
    d.manufacturerName = s.manufacturer;
    d.version = s.version;
    d.fileOrIdentifier = s.effectiveIdentifier();
    // Both ids derive from the identifier alone, so the same script gets equal ids in every
    // format.
    d.uniqueId = d.deprecatedUid = d.fileOrIdentifier.hashCode();
    d.isInstrument = false;
    // Side-chain channels count as inputs: a main input of 2 with a side chain of 1 reports 3.
    d.numInputChannels = s.mainIn + s.sideChainIn;
    d.numOutputChannels = s.mainOut;
    d.hasSharedContainer = false;
    d.hasARAExtension = false;
    return d;
}

//==============================================================================
ScriptHandle::ScriptHandle (ScriptHandle&& other) noexcept : controlPtr (std::move (other.controlPtr)) {}

ScriptHandle& ScriptHandle::operator= (ScriptHandle&& other) noexcept
{
    // Without this guard, self-assignment would move the control into `old` and unregister the
    // script.
    if (this != &other)
    {
        // Takes over the current registration, and its destructor ends that at the close of this
        // block, after the new control is in place.
        ScriptHandle old (std::move (*this));
        controlPtr = std::move (other.controlPtr);
    }
    return *this;
}

ScriptHandle::~ScriptHandle()
{
    if (controlPtr == nullptr)
        return;
    auto& registry = Registry::get();
    std::lock_guard<std::mutex> l (registry.mutex);
    auto it = registry.scripts.find (identifier());
    // A later registration under the same identifier replaces the entry, so the older handle must
    // erase only its own control. This handle still holds a reference here, so the erase never
    // destroys the control under the lock.
    if (it != registry.scripts.end() && it->second == controlPtr)
        registry.scripts.erase (it);
}

juce::PluginDescription ScriptHandle::description (const juce::String& formatName) const
{
    return describe (controlPtr->script(), formatName);
}

ScriptHandle registerScript (PluginScript script)
{
    ScriptHandle handle;
    handle.controlPtr = std::make_shared<PluginControl> (std::move (script));
    auto& registry = Registry::get();
    std::lock_guard<std::mutex> l (registry.mutex);
    registry.scripts[handle.identifier()] = handle.controlPtr;
    return handle;
}

//==============================================================================
TestPluginFormat::TestPluginFormat (juce::String formatName) : name (std::move (formatName)) {}

void TestPluginFormat::findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results,
                                            const juce::String& fileOrIdentifier)
{
    if (auto control = Registry::get().find (fileOrIdentifier))
        results.add (new juce::PluginDescription (describe (control->script(), name)));
}

bool TestPluginFormat::fileMightContainThisPluginType (const juce::String& fileOrIdentifier)
{
    return Registry::get().find (fileOrIdentifier) != nullptr;
}

juce::String TestPluginFormat::getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier)
{
    auto control = Registry::get().find (fileOrIdentifier);
    return control != nullptr ? control->script().name : fileOrIdentifier;
}

bool TestPluginFormat::requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription& d) const
{
    auto control = Registry::get().find (d.fileOrIdentifier);
    return control != nullptr && control->script().needsUnblockedMessageThread;
}

bool TestPluginFormat::doesPluginStillExist (const juce::PluginDescription& d)
{
    return fileMightContainThisPluginType (d.fileOrIdentifier);
}

// Ignores the paths and flags and lists every registered identifier, in the map's sorted order.
juce::StringArray TestPluginFormat::searchPathsForPlugins (const juce::FileSearchPath&, bool, bool)
{
    auto& registry = Registry::get();
    std::lock_guard<std::mutex> l (registry.mutex);
    juce::StringArray identifiers;
    for (auto& entry : registry.scripts)
        identifiers.add (entry.first);
    return identifiers;
}

void TestPluginFormat::createPluginInstance (const juce::PluginDescription& d, double initialSampleRate,
                                             int initialBufferSize, PluginCreationCallback callback)
{
    auto control = Registry::get().find (d.fileOrIdentifier);
    if (control == nullptr)
    {
        callback (nullptr, "no test plug-in is registered as " + d.fileOrIdentifier);
        return;
    }

    // A scripted throw leaves this method before the callback has been called.
    control->maybeThrow (Stage::create);
    if (control->script().duringCreation != nullptr)
        control->script().duringCreation();

    // Read after the hook, so a refusal set by `duringCreation` already applies to this creation.
    // The optional decides, not the text: an empty message still refuses.
    if (auto refusal = control->creationRefusal())
    {
        callback (nullptr, *refusal);
        return;
    }

    auto instance = std::make_unique<ScriptedPlugin> (control, describe (control->script(), name));
    instance->setRateAndBufferSizeDetails (initialSampleRate, initialBufferSize);
    callback (std::move (instance), {});
}

void addTestFormats (juce::AudioPluginFormatManager& manager)
{
    // The manager takes ownership of each format.
    manager.addFormat (new TestPluginFormat ("VST3"));
    manager.addFormat (new TestPluginFormat ("AudioUnit"));
}
}
