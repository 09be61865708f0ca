#pragma once

#include "discovery/PluginScanner.h"
#include "dispatch/ToolDispatcher.h"

#include <atomic>

namespace dorvel
{
// One background scan of the rack's plug-ins on the thread "Dorvel scan": the
// whole-format listings are pruned first (cached types no longer installed go),
// then the Audio Unit ids and the VST3 ids are handed to the out-of-process
// scanner, Audio Units first, and the cache is saved.
//
// The claim on the scanner's cache folder is taken at construction (so that
// only one rack of this process scans that folder at a time) and given back at
// the end of `run`, on every way out, or by the claim's own destructor when the
// thread never ran. The lists are set on the message thread before the start;
// `total` and `doneBefore` are read from any thread.
class ToolDispatcher::ScanJob : public juce::Thread
{
public:
    ScanJob (const RackContext& context, juce::StringArray auIds, juce::StringArray vst3Ids, bool prune,
             juce::StringArray auListing, juce::StringArray vst3Listing);
    ~ScanJob() override;

    // Narrows the ids to scan; before the thread starts.
    void probeOnly (juce::StringArray auIdsToScan, juce::StringArray vst3IdsToScan);

    bool claimed() const noexcept { return claim.held(); }

    void run() override;

    // Plug-ins this job hands to the scanner, and those finished in formats already scanned.
    std::atomic<int> total { 0 };
    std::atomic<int> doneBefore { 0 };
    // Whether the scanner's own count is this job's: it belongs to the previous
    // scan until this job's first pass starts.
    std::atomic<bool> counting { false };

private:
    const RackContext& context;
    PluginScanner::ScanClaim claim;
    juce::StringArray auIds, vst3Ids;
    juce::StringArray auListing, vst3Listing;
    bool prune = false;

    JUCE_DECLARE_NON_COPYABLE (ScanJob)
};
}
