/*
 * Turns the visitor-style access to an instance's VST3 client into one plain call, with the
 * callback run synchronously inside the visit.
 */
#include "discovery/Vst3ClientAdapter.h"

namespace dorvel
{
bool withVst3Client (juce::AudioPluginInstance& instance,
                     const std::function<void (const juce::ExtensionsVisitor::VST3Client&)>& use)
{
    struct Visitor : juce::ExtensionsVisitor
    {
        explicit Visitor (const std::function<void (const VST3Client&)>& f) : fn (f) {}

        void visitVST3Client (const VST3Client& client) override
        {
            if (! visited)
            {
                visited = true;
                fn (client);
            }
        }

        // Holding a reference is enough because the visitor lives only within this call.
        const std::function<void (const VST3Client&)>& fn;
        bool visited = false;
    };

    Visitor visitor (use);
    instance.getExtensions (visitor);
    return visitor.visited;
}
}
