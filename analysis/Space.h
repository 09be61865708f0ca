#pragma once

#include "analysis/LevelWindow.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace dorvel
{
// How much room or reverb follows the notes of a signal. Note ends are found once,
// on a reference signal, from a 10 ms level envelope built out of level frames; any
// signal on the same frame grid is then read at those ends for its tail level and
// decay time.
namespace Space
{
    struct End
    {
        juce::int64 start = 0;  // the 10 ms step at which the note ends
        juce::int64 length = 0; // steps the level kept falling, at least 20
    };

    struct Reading
    {
        std::optional<double> tailDb;
        std::optional<double> decaySeconds;
        juce::int32 noteEnds = 0;
    };

    std::vector<End> endsOf (const std::vector<LevelFrame>& frames);
    Reading read (const std::vector<LevelFrame>& frames, const std::vector<End>& ends);

    // {"tail_db", "decay_s", "note_ends"}, rounded to 0.1 dB and 0.01 s.
    juce::var toVar (const Reading& reading);

    // {"tail_db", "decay_s"}: after minus before; the tail change is null when both
    // tails sit at the -60 dB floor.
    juce::var changeVar (const Reading& before, const Reading& after);
}
}
