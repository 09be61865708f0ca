/*
 * Drives a chain from the message thread and checks what its preparation leaves behind: settings,
 * negotiated buses, render buffer, latency, tail, offline mode and play head. A test registers a
 * plug-in script, lets the rig build instances from it, and then steers failures or latencies
 * through the script's handle while reading the results from the slots and instances. The state
 * shared by most checks is the generation: a slot is in use when its preparedGeneration equals the
 * chain's currentGeneration, and 0 marks one taken out. Counts are usually compared with an
 * earlier reading, because building an instance already prepares it once.
 */
#include "tests/rack/ChainTestSupport.h"

#include <cmath>
#include <thread>

namespace dorvel::testing
{
namespace
{
    // One discrete main bus each way, with no side chain, so square (32) totals 32 in and 32 out.
    // Discrete sets carry no speaker meaning, which lets a test pick a width freely.
    juce::AudioProcessor::BusesLayout square (int channels)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::discreteChannels (channels));
        layout.outputBuses.add (juce::AudioChannelSet::discreteChannels (channels));
        return layout;
    }

    // Answers a constant position, so a reading of 1000 samples elsewhere can be recognised as
    // having come from this head. No other field of the position is filled in.
    class FixedPlayHead : public juce::AudioPlayHead
    {
    public:
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setTimeInSamples (1000);
            return info;
        }
    };
}

TEST (RackChainPreparation, PrepareOnTheMessageThreadPreparesEveryInstanceBeforeItReturns)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (gain);
    rig.add (gain);
    // The placeholder holds no instance, so the chain has three slots but a preparation adds two
    // to the script's count.
    chain.insertSlot (chain.placeholderSlot (gain.description(), {}, "held", false));
    // Read after the slots are added, since creating them has already counted preparations of its
    // own.
    const auto before = gain->counts().prepares;

    chain.prepare (48000.0, 256, 2);
    const auto s = chain.currentSettings();
    EXPECT_EQ (s.sampleRate, 48000.0);
    EXPECT_EQ (s.blockSize, 256);
    // The chain starts at generation 1 and a prepare moves it on by one, so the first call here
    // gives 2.
    EXPECT_EQ (s.generation, 2u);
    EXPECT_EQ (chain.currentGeneration(), 2u);
    EXPECT_EQ (gain->counts().prepares, before + 2);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ (rig.slot (i)->preparedGeneration.load(), 2u);
        EXPECT_EQ (rig.plugin (i)->getSampleRate(), 48000.0);
        EXPECT_EQ (rig.plugin (i)->getBlockSize(), 256);
    }
    EXPECT_EQ (rig.slot (2)->preparedGeneration.load(), 0u); // a placeholder is never prepared
    EXPECT_EQ (chain.handOffFailures(), 0u);

    // A rate of 0 stays what the host gave.
    chain.prepare (0.0, 128, 2);
    EXPECT_EQ (chain.currentSettings().sampleRate, 0.0);
    // The instance has to see the 0 as well; a default rate put in on the way would show here and
    // not in the chain's settings.
    EXPECT_EQ (rig.plugin (0)->getSampleRate(), 0.0);
}

TEST (RackChainPreparation, ReleaseTakesEverySlotOutAndReleasesEachInstance)
{
    auto a = registerScript (scripts::gain().named ("A"));
    auto b = registerScript (scripts::gain().named ("B"));
    CapturingLogger log;
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (a);
    rig.add (b);
    // A sits in front of B and throws once, so B's release comes after the exception and shows
    // whether the loop survived it.
    a->throwAt (Stage::release, Throw::stdException, 1);

    chain.release();
    // A release takes a generation of its own, from 1 to 2. That is why the prepare at the end of
    // this test lands on 3.
    EXPECT_EQ (chain.currentGeneration(), 2u);
    EXPECT_EQ (rig.slot (0)->preparedGeneration.load(), 0u);
    EXPECT_EQ (rig.slot (1)->preparedGeneration.load(), 0u);
    EXPECT_EQ (b->counts().releases, 1); // the throw before it did not stop the job
    EXPECT_EQ (log.countContaining ("[RackChain] A threw while it was released: " + scriptedFailureText (Stage::release)), 1);

    chain.prepare (44100.0, 512, 2);
    EXPECT_EQ (rig.slot (0)->preparedGeneration.load(), 3u);
}

TEST (RackChainPreparation, InsertionCatchesUpWithSettingsThatCameMeanwhile)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    auto& chain = *rig.chain;
    // Creating the slot prepares its instance at generation 1 but leaves it outside the chain,
    // where a later prepare does not reach it.
    auto slot = rig.create (gain);
    EXPECT_EQ (slot->preparedGeneration.load(), 1u);

    chain.prepare (96000.0, 64, 2);
    EXPECT_EQ (gain->counts().prepares, 1); // the slot outside the chain is not the job's
    // The slot still carries generation 1 while the chain is at 2, so insertion prepares it again
    // first. Without that it would enter the chain at the old rate and block size.
    chain.insertSlot (std::move (slot));
    EXPECT_EQ (gain->counts().prepares, 2);
    EXPECT_EQ (rig.slot (0)->preparedGeneration.load(), chain.currentGeneration());
    EXPECT_EQ (rig.plugin (0)->getSampleRate(), 96000.0);

    // An exception while catching up reaches the caller before the chain is touched.
    auto failing = rig.create (gain);
    // Makes the waiting slot stale again, so that inserting it has to prepare it and can run into
    // the exception.
    chain.prepare (48000.0, 64, 2);
    // Armed after the chain's own prepare, because the slot already in the chain shares this
    // script and would otherwise use up the single throw.
    gain->throwAt (Stage::prepare, Throw::stdException, 1);
    EXPECT_THROW (chain.insertSlot (std::move (failing)), std::runtime_error);
    // Still the one slot from before: the failed slot was not added.
    EXPECT_EQ (chain.numSlots(), 1);
}

TEST (RackChainPreparation, BusesAreNegotiatedTowardsTheRackWidth)
{
    // The four numbers in expected are main in, main out, total in and total out. The side chain
    // case reads { 2, 2, 4, 2 }: its two extra inputs appear in the total alone. A case with an
    // error leaves expected empty, as there is no slot to compare.
    struct Case
    {
        const char* what;
        PluginScript script;
        int rackChannels;
        SlotChannels expected;
        juce::String error;
    };
    // The plain gain script settles on stereo in a rack of 6, so this one swaps in a rule that
    // accepts equal widths and can follow the rack to 6.
    auto quad = scripts::gain().named ("Quad");
    quad.acceptsLayout = layouts::anyMatching();
    const std::vector<Case> cases {
        { "stereo in stereo", scripts::gain(), 2, { 2, 2, 2, 2 }, "" },
        { "mono in stereo keeps its own", scripts::mono(), 2, { 1, 1, 1, 1 }, "" },
        { "stereo in mono", scripts::gain(), 1, { 1, 1, 1, 1 }, "" },
        { "any width follows the rack", quad, 6, { 6, 6, 6, 6 }, "" },
        { "falls back to stereo", scripts::gain(), 6, { 2, 2, 2, 2 }, "" },
        { "side chain stays", scripts::sidechain(), 2, { 2, 2, 4, 2 }, "" },
        { "31 channels pass", scripts::wide (31), 2, { 31, 31, 31, 31 }, "" },
        { "32 channels refused", scripts::wide (32), 2, {},
          "plugin needs 32 channels to render, more than the 31 this rack hosts "
          "(main 32 in / 32 out, total 32 in / 32 out)" },
        { "no input refused", scripts::noLayout(), 6, {},
          "plugin cannot be configured for 6-channel audio (ended up with main 0 in / 2 out, total 0 in / 2 out)" },
    };
    for (auto& c : cases)
    {
        auto script = registerScript (c.script);
        ChainRig rig;
        // The width must be set before the slot is created, since creation negotiates towards the
        // rack width in force at that moment.
        rig.chain->prepare (48000.0, 128, c.rackChannels);
        juce::String error;
        auto slot = rig.chain->createSlot (script.description(), error);
        EXPECT_EQ (error, c.error) << c.what;
        // A refused plug-in has no channels to compare, and the null check keeps an unexpected
        // refusal from being dereferenced after the error comparison has reported it.
        if (c.error.isEmpty() && slot != nullptr)
        {
            EXPECT_EQ (slot->channels, c.expected) << c.what << ": " << slot->channels.describe();
        }
    }
}

TEST (RackChainPreparation, UnusableLayoutsPassDryAndAreLoggedOnce)
{
    auto gain = registerScript (scripts::gain());
    CapturingLogger log;
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (gain);
    rig.add (gain);

    // Forced after the slot was accepted, because creation would have refused 32 channels. The
    // next preparation is then what discovers the width.
    rig.plugin (0)->forceBusesLayout (square (32));
    chain.prepare (48000.0, 256, 2);
    // Fails for the same reason at another rate. The reason stays in the status but must not be
    // logged a second time.
    chain.prepare (44100.0, 256, 2);
    const auto reason = "passes audio through dry: plugin needs 32 channels to render, more than the 31 this rack "
                        "hosts (main 32 in / 32 out, total 32 in / 32 out)";
    EXPECT_EQ (chain.slots()[0].status, reason);
    EXPECT_TRUE (rig.slot (0)->passesDry.load());
    // A slot that passes dry is left behind the chain's generation, which is what keeps its
    // instance out of the audio path.
    EXPECT_NE (rig.slot (0)->preparedGeneration.load(), chain.currentGeneration());
    EXPECT_EQ (rig.slot (1)->preparedGeneration.load(), chain.currentGeneration()); // the others go on
    EXPECT_EQ (log.countContaining ("[RackChain] Gain " + juce::String (reason)), 1);

    // A throw while prepared is a dry reason too.
    gain->throwAt (Stage::prepare, Throw::nonStd, 1);
    // Back to a width the rack can host, so the armed throw is the one reason left to pass dry.
    // Slot 0 is prepared first and takes it; slot 1 is unaffected.
    rig.plugin (0)->forceBusesLayout (square (2));
    chain.prepare (48000.0, 256, 2);
    EXPECT_EQ (chain.slots()[0].status, "passes audio through dry: plugin threw while it was prepared");

    // The throw is spent, so an ordinary preparation clears the status and the dry flag without
    // any separate recovery call.
    chain.prepare (48000.0, 256, 2);
    EXPECT_EQ (chain.slots()[0].status, "");
    EXPECT_FALSE (rig.slot (0)->passesDry.load());
    EXPECT_EQ (rig.slot (0)->preparedGeneration.load(), chain.currentGeneration());
}

TEST (RackChainPreparation, TheRenderBufferFitsTheWidestSlotAndTheBlock)
{
    auto gain = registerScript (scripts::gain());
    auto side = registerScript (scripts::sidechain());
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (gain);
    EXPECT_EQ (chain.renderBufferChannels(), 2);
    EXPECT_EQ (chain.renderBufferSamples(), 512);

    // The side chain script needs 4 channels in total, so the buffer grows from 2 to max (2, 4) =
    // 4 on insertion, without a new prepare.
    rig.add (side);
    EXPECT_EQ (chain.renderBufferChannels(), 4);
    chain.prepare (48000.0, 1024, 1);
    EXPECT_EQ (chain.renderBufferChannels(), 4);
    EXPECT_EQ (chain.renderBufferSamples(), 1024);
    // With the 4-channel slot gone the buffer is measured again. The rack is mono by now, so 2
    // comes from the remaining slot and not from the rack width.
    chain.unloadPlugin (1);
    EXPECT_EQ (chain.renderBufferChannels(), 2); // the stereo slot keeps its buses in a mono rack
}

TEST (RackChainPreparation, LatencyIsTheSumOfEveryLiveSlot)
{
    auto first = registerScript (scripts::latent (64).named ("First"));
    auto second = registerScript (scripts::latent (128).named ("Second"));
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (first);
    rig.add (second);
    EXPECT_EQ (chain.latencyForHost(), 192);
    // The rack's own dry path must be delayed by the same 64 + 128 = 192 samples, or dry and
    // processed sound would no longer line up.
    EXPECT_EQ (chain.rackDryPath().delay(), 192);

    // If bypassing dropped the 64 samples, the total reported to the host would change with each
    // toggle.
    chain.setBypassed (0, true); // a bypassed slot still delays by its own latency
    EXPECT_EQ (chain.latencyForHost(), 192);

    // The uid names the slot to be replaced. Second leaves with its 128 samples and the
    // placeholder adds none, so 192 becomes 64.
    chain.insertSlot (chain.placeholderSlot (second.description(), {}, "held", false), chain.uidAt (1));
    EXPECT_EQ (chain.latencyForHost(), 64);
    EXPECT_EQ (chain.latencySamples(), 64);
    EXPECT_EQ (chain.rackDryPath().delay(), 64);

    // Off the message thread the last total is answered, nothing is recomputed.
    first->setLatency (300);
    int offThread = -1;
    std::thread host ([&] { offThread = chain.latencyForHost(); });
    host.join();
    EXPECT_EQ (offThread, 64);
    // Asking on the message thread reads the instances again. First is the one live slot left, so
    // its new 300 is the whole total.
    EXPECT_EQ (chain.latencyForHost(), 300);
}

// Shows how a slot's dry line is kept in step with the latency its plug-in reports. The calls to
// latencyForHost are made for their effect: they read the new latency and adjust the line.
TEST (RackChainPreparation, SlotDryLinesFollowTheirLatency)
{
    auto latent = registerScript (scripts::latent (512));
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (latent);
    auto* slot = rig.slot (0);
    EXPECT_TRUE (slot->dryDelay.hasStorage());
    EXPECT_EQ (slot->dryDelay.delay(), 512);
    // The line must hold the delay plus a whole block: 512 samples of latency and the starting
    // block of 512 make at least 1024.
    EXPECT_GE (slot->dryDelay.size(), 512 + 512);

    latent->setLatency (100); // shrinks within the line: only the delay changes
    const auto size = slot->dryDelay.size();
    chain.latencyForHost();
    EXPECT_EQ (slot->dryDelay.delay(), 100);
    EXPECT_EQ (slot->dryDelay.size(), size);

    latent->setLatency (4096); // beyond the line: a new one
    chain.latencyForHost();
    EXPECT_EQ (slot->dryDelay.delay(), 4096);
    // A latency of 4096 with a block of 512 needs at least 4608 samples, more than the line made
    // for 512 was required to have.
    EXPECT_GE (slot->dryDelay.size(), 4096 + 512);

    latent->setLatency (0); // no latency, no storage
    chain.latencyForHost();
    EXPECT_FALSE (slot->dryDelay.hasStorage());
    EXPECT_EQ (chain.latencySamples(), 0);
}

// Tails are limited slot by slot before they are added, and the sum is limited again. With { -inf,
// -2, 3 } the answer is 3, where a plain sum would be -inf; with { 12, 25 } the sum of 37 is cut
// to 30.
TEST (RackChainPreparation, TheTailSumsPreparedUnbypassedSlotsUpToThirtySeconds)
{
    struct Case
    {
        const char* what;
        std::vector<double> tails;
        double expected;
    };
    const auto inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases {
        { "plain", { 0.5, 0.25 }, 0.75 },
        { "infinity counts 30", { inf }, 30.0 },
        { "nan counts 0", { std::nan (""), 1.0 }, 1.0 },
        { "negative counts 0", { -inf, -2.0, 3.0 }, 3.0 },
        { "at most 30 in all", { 12.0, 25.0 }, 30.0 },
        { "each at most 30", { 45.0 }, 30.0 },
    };
    for (auto& c : cases)
    {
        // Declared before the rig and therefore destroyed after it, so the handles outlive the
        // instances built from them.
        std::vector<ScriptHandle> handles;
        ChainRig rig;
        for (size_t i = 0; i < c.tails.size(); ++i)
        {
            handles.push_back (registerScript (scripts::latent (0, c.tails[i]).named ("T" + juce::String ((int) i))));
            rig.add (handles.back());
        }
        EXPECT_DOUBLE_EQ (rig.chain->tailLengthSeconds(), c.expected) << c.what;
    }

    auto a = registerScript (scripts::latent (0, 2.0).named ("A"));
    auto b = registerScript (scripts::latent (0, 3.0).named ("B"));
    ChainRig rig;
    rig.add (a);
    rig.add (b);
    // Unlike latency, the tail of a bypassed slot does not count: of 2 + 3 seconds, B's 3 remain.
    rig.chain->setBypassed (0, true);
    EXPECT_DOUBLE_EQ (rig.chain->tailLengthSeconds(), 3.0);
    rig.chain->release();
    // Works the total out again after the release. No slot is prepared any more, so none
    // contributes and the sum is 0.
    rig.chain->updateTailSeconds();
    EXPECT_DOUBLE_EQ (rig.chain->tailLengthSeconds(), 0.0);
}

TEST (RackChainPreparation, OfflineRenderingReachesAudioUnitsThroughTheirProperty)
{
    auto taking = registerScript (scripts::gain().named ("Taking"));
    auto refusing = registerScript (scripts::gain().named ("Refusing"));
    CapturingLogger log;
    ChainRig rig;
    auto& chain = *rig.chain;
    // Slot 0 is a unit that takes the property, 1 and 2 are units that refuse it, and 3 shares
    // slot 0's script but is a VST3 and hears of offline mode through JUCE alone.
    rig.add (taking, "AudioUnit");
    rig.add (refusing, "AudioUnit");
    rig.add (refusing, "AudioUnit");
    rig.add (taking, "VST3");
    refusing->setOfflineRenderAnswer (AudioToolboxStandIn::invalidPropertyError);

    // In real time a unit that never took 1 is not asked.
    EXPECT_TRUE (rig.plugin (0)->audioUnit()->propertySets().empty());

    // The mode is set first because the preparation is what passes it on to the instances.
    chain.setNonRealtime (true);
    chain.prepare (48000.0, 512, 2);
    chain.prepare (48000.0, 512, 2);
    EXPECT_EQ (rig.plugin (0)->audioUnit()->offlineRender(), std::optional<juce::uint32> (1));
    EXPECT_TRUE (rig.plugin (0)->isNonRealtime());
    EXPECT_TRUE (rig.plugin (3)->isNonRealtime());
    // A refusal is not remembered as final: both preparations asked again, giving two attempts,
    // although the log has one line for the slot.
    EXPECT_EQ (rig.plugin (1)->audioUnit()->propertySets().size(), 2u);
    EXPECT_EQ (log.countContaining ("[RackChain] Refusing did not take kAudioUnitProperty_OfflineRender = 1 (OSStatus -10879)"),
               2); // once per slot, not once per preparation
    EXPECT_EQ (rig.slot (1)->preparedGeneration.load(), chain.currentGeneration()); // prepared anyway

    chain.setNonRealtime (false);
    chain.prepare (48000.0, 512, 2);
    // A unit that took 1 has to be told 0 explicitly, or it would stay in offline mode after the
    // host returned to real time.
    EXPECT_EQ (rig.plugin (0)->audioUnit()->offlineRender(), std::optional<juce::uint32> (0));
    EXPECT_FALSE (rig.plugin (0)->isNonRealtime());
    EXPECT_EQ (rig.plugin (1)->audioUnit()->propertySets().size(), 2u); // it never took 1

    const auto sets = rig.plugin (0)->audioUnit()->propertySets();
    ASSERT_FALSE (sets.empty());
    // The first recorded set is the 1 from the first offline preparation. Its data is 4 bytes, the
    // size of one 32-bit unsigned value.
    const auto& set = sets.front();
    EXPECT_EQ (set.property, AudioToolboxStandIn::offlineRenderProperty);
    EXPECT_EQ (set.scope, AudioToolboxStandIn::globalScope);
    EXPECT_EQ (set.element, 0u);
    EXPECT_EQ (set.data.getSize(), 4u);
}

TEST (RackChainPreparation, InstancesSeeThePieceHeadOnlyWhileTheHostHasOne)
{
    auto gain = registerScript (scripts::gain());
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (gain);
    EXPECT_EQ (rig.plugin (0)->getPlayHead(), nullptr);

    FixedPlayHead host;
    // The instance is given the chain's own head, which passes the host's position through, so the
    // pointers differ while the 1000 samples agree.
    chain.setPlayHead (&host);
    auto* head = rig.plugin (0)->getPlayHead();
    ASSERT_NE (head, nullptr);
    EXPECT_NE (head, &host);
    EXPECT_EQ (*head->getPosition()->getTimeInSamples(), 1000);

    rig.add (gain); // prepared later: gets the piece head in its preparation
    EXPECT_EQ (rig.plugin (1)->getPlayHead(), head);

    // Detaches the host's head before it goes out of scope; it was declared after the rig and is
    // destroyed first. The chain's head stays valid, so a plug-in that kept the pointer gets an
    // empty position.
    chain.setPlayHead (nullptr);
    EXPECT_EQ (rig.plugin (0)->getPlayHead(), nullptr);
    EXPECT_FALSE (head->getPosition().hasValue());
}
}
