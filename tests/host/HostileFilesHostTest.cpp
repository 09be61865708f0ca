#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/host/HeldHost.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

// The rack in a real host, among files that are not what the rack wrote and with
// parameter calls no plug-in asks for: each is refused with a clear text and the
// host goes on.
namespace dorvel::testing
{
namespace
{
    namespace fx = dorvel::fixtures;

    bool makeFifo (const juce::File& file)
    {
        file.getParentDirectory().createDirectory();
        return ::mkfifo (file.getFullPathName().toRawUTF8(), 0600) == 0;
    }
}

// chat.json as a FIFO does not hold the rack's construction; rack presets that link
// to an endless device, are FIFOs or are far larger than the rack writes are refused
// without being read; set_params refuses a name far past any parameter's and values
// whose numbers are not finite, leaving the parameter as it was; and a discovery
// file swapped for a FIFO is left alone when the host ends, which it does at once.
TEST (HostileFilesInHost, AreRefusedWithAClearTextAndTheHostGoesOn)
{
    ScratchFolder scratch;
    const auto data = scratch / "data";
    const auto presets = data.getChildFile ("RackPresets");
    ASSERT_TRUE (presets.createDirectory());
    ASSERT_TRUE (makeFifo (data.getChildFile ("chat.json")));
    ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (presets.getChildFile ("Zero.dorvel.json"), true));
    ASSERT_TRUE (makeFifo (presets.getChildFile ("Pipe.dorvel.json")));
    {
        // 300 MB that take no room: a sparse file.
        juce::FileOutputStream out (presets.getChildFile ("Huge.dorvel.json"));
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (out.setPosition (300 * 1024 * 1024));
        out.writeByte (' ');
    }
    const auto hubFile = scratch / "hub.json";

    HeldHost host (scratch.file(),
                   { { "DORVEL_DATA_DIR", data.getFullPathName().toStdString() },
                     { "DORVEL_HUB_FILE", hubFile.getFullPathName().toStdString() },
                     { "DORVEL_CHAT_CONFIG", "" },
                     { "DORVEL_RACK_PRESET_DIR", "" } },
                   { "--chain", fixtureBundle (fx::gainBundle).getFullPathName().toStdString() });
    ASSERT_GT (host.pid, 0);
    HeldRack rack;
    ASSERT_TRUE (findHeldRack (host, hubFile, rack)) << host.said();

    const struct
    {
        const char* name;
        const char* reason;
    } refusedPresets[] = {
        { "Zero", "is a symbolic link" },
        { "Pipe", "is not a regular file" },
        { "Huge", "is larger than" },
    };
    for (const auto& c : refusedPresets)
    {
        const auto answer = rack.call ("load_rack_preset", jsonObject ({ { "name", c.name } }));
        EXPECT_FALSE ((bool) answer["ok"]) << oneLineJson (answer);
        const auto error = answer["error"].toString();
        EXPECT_TRUE (error.startsWith ("rack preset \"" + juce::String (c.name) + "\" could not be read: ")
                     && error.contains (c.reason))
            << error;
    }

    const auto gainText = [&] {
        const auto got = rack.call ("get_params", jsonObject ({ { "slot", 0 }, { "names", juce::Array<juce::var> { "Gain" } } }));
        return got["result"]["params"][0]["text"].toString();
    };
    const auto before = gainText();
    ASSERT_TRUE (before.isNotEmpty());
    const auto longName = juce::String::repeatedString ("Gain ", 180000);
    juce::DynamicObject::Ptr params = new juce::DynamicObject();
    params->setProperty (longName, "-6 dB");
    params->setProperty ("Gain", "1e999");
    const auto set = rack.call ("set_params", jsonObject ({ { "slot", 0 }, { "params", params.get() } }));
    ASSERT_TRUE ((bool) set["ok"]) << oneLineJson (set).substring (0, 2000);
    EXPECT_EQ (set["result"]["applied"].size(), 0) << oneLineJson (set).substring (0, 2000);
    const auto rejected = oneLineJson (set["result"]["rejected"]);
    EXPECT_TRUE (rejected.contains ("parameter name too long (900000 characters; at most 1024)")) << rejected.substring (0, 2000);
    EXPECT_LT (rejected.length(), 2000) << "the long name came back whole";
    EXPECT_TRUE (rejected.contains ("Gain: ")) << rejected;
    const auto setLow = rack.call ("set_params", jsonObject ({ { "slot", 0 }, { "params", jsonObject ({ { "Gain", "-1e999 dB" } }) } }));
    EXPECT_EQ (setLow["result"]["applied"].size(), 0) << oneLineJson (setLow);
    EXPECT_EQ (gainText(), before);

    // The discovery file is now a FIFO nobody writes to.
    ASSERT_TRUE (hubFile.deleteFile());
    ASSERT_TRUE (makeFifo (hubFile));
    EXPECT_EQ (host.stop(), 0) << host.said();
    struct stat status {};
    EXPECT_TRUE (::lstat (hubFile.getFullPathName().toRawUTF8(), &status) == 0 && S_ISFIFO (status.st_mode));
}
}
