/*
 * Gives rack tests access to plug-in parameters by slot and index, and a field-by-field comparison
 * of two chain snapshots. The parameter helpers report a bad slot or index by throwing, while the
 * comparison reports through test expectations and names the slot at fault.
 */
#pragma once

#include "rack/ChainSnapshot.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/rack/ChainTestSupport.h"
#include "tests/support/FixtureBundles.h"

namespace dorvel::testing
{
// The reference belongs to the slot's plug-in instance and is good only while that instance lives;
// setParam() and valueOf() therefore take a SlotUse before calling this.
inline juce::AudioProcessorParameter& paramOf (RackChain& chain, int slot, int index)
{
    auto* instance = chain.instanceAt (slot);
    if (instance == nullptr || ! juce::isPositiveAndBelow (index, instance->getParameters().size()))
        throw std::runtime_error ("no such parameter");
    return *instance->getParameters()[index];
}

inline void setParam (RackChain& chain, int slot, int index, float value)
{
    const RackChain::SlotUse use (chain);
    paramOf (chain, slot, index).setValueNotifyingHost (value);
}

inline float valueOf (RackChain& chain, int slot, int index)
{
    const RackChain::SlotUse use (chain);
    return paramOf (chain, slot, index).getValue();
}

// Sizes are compared first, so memcmp never reads past the shorter block, and two empty blocks are
// equal without touching their data pointers.
inline bool sameBytes (const juce::MemoryBlock& a, const juce::MemoryBlock& b)
{
    return a.getSize() == b.getSize() && (a.getSize() == 0 || std::memcmp (a.getData(), b.getData(), a.getSize()) == 0);
}

// Two snapshots describe the same rack: plug-ins, labels, bypass, state bytes,
// exact values (within `tolerance`), gain and pan; with `sameUids` also the uids.
inline void expectSameRack (const ChainSnapshot& a, const ChainSnapshot& b, bool sameUids, float tolerance = 1e-6f)
{
    EXPECT_EQ (a.outputGainDb, b.outputGainDb);
    EXPECT_EQ (a.pan, b.pan);
    // The loop indexes both lists by the first one's size, so a mismatch has to stop here. An
    // ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ (a.slots.size(), b.slots.size());
    for (size_t i = 0; i < a.slots.size(); ++i)
    {
        const auto& x = a.slots[i];
        const auto& y = b.slots[i];
        SCOPED_TRACE ("slot " + std::to_string (i) + " " + x.description.name.toStdString());
        if (sameUids)
        {
            EXPECT_EQ (x.uid, y.uid);
        }
        EXPECT_EQ (x.description.fileOrIdentifier, y.description.fileOrIdentifier);
        EXPECT_EQ (x.presetName, y.presetName);
        EXPECT_EQ (x.presetEdited, y.presetEdited);
        EXPECT_EQ (x.bypassed, y.bypassed);
        // Both states must be present or both absent before either is dereferenced. The exact
        // values below follow the same rule, and their sizes must match too.
        ASSERT_EQ (x.state == nullptr, y.state == nullptr);
        if (x.state != nullptr)
        {
            EXPECT_TRUE (sameBytes (*x.state, *y.state));
        }
        ASSERT_EQ (x.exact == nullptr, y.exact == nullptr);
        if (x.exact != nullptr)
        {
            ASSERT_EQ (x.exact->size(), y.exact->size());
            for (size_t k = 0; k < x.exact->size(); ++k)
            {
                EXPECT_EQ ((*x.exact)[k].first, (*y.exact)[k].first);
                EXPECT_NEAR ((*x.exact)[k].second, (*y.exact)[k].second, tolerance) << "parameter " << k;
            }
        }
        EXPECT_EQ (x.reason, y.reason);
        EXPECT_EQ (x.crashHeld, y.crashHeld);
    }
}
}
